#pragma once
// Which private terms occur in a text. Built once per check; each text is searched in one pass
// per automaton (a case-sensitive one over the normalised text, a case-insensitive one over the
// normalised and folded text), every occurrence reported, overlapping ones included, and each
// occurrence judged by the characters around it under the term's match mode.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "boundary/derive/terms.hpp"
#include "boundary/verdict.hpp"

namespace korvel::boundary {

// Multi-pattern automaton over bytes (Aho–Corasick).
class Automaton {
 public:
  struct Occurrence {
    std::size_t start, end;  // byte positions, end exclusive
    std::uint32_t pattern;
  };
  // Past this many entries the transition table would cost more memory than it saves time, and
  // the automaton steps through each node's edges instead.
  static constexpr std::size_t kMaxTableEntries = std::size_t{1} << 25;
  // Patterns must be distinct and non-empty.
  explicit Automaton(const std::vector<std::string>& patterns, std::size_t max_table_entries = kMaxTableEntries);
  // Every occurrence of every pattern, by end position, then longest first.
  template <class F>
  void scan(std::string_view text, F&& each) const;
  std::size_t pattern_count() const { return lengths_.size(); }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, std::uint32_t>> edges;  // sorted by byte
    std::uint32_t fail = 0;
    std::uint32_t output_link = 0;     // nearest proper suffix node with a pattern (0: none)
    std::int32_t pattern = -1;         // the pattern ending here
  };
  std::uint32_t child(std::uint32_t node, unsigned char b) const;  // 0 when absent (also for the root)
  std::uint32_t step(std::uint32_t node, unsigned char b) const;
  void build_table(const std::vector<std::string>& patterns, const std::vector<std::uint32_t>& order,
                   std::size_t max_entries);
  std::vector<Node> nodes_;
  std::uint32_t root_next_[256];
  std::vector<std::size_t> lengths_;
  // The same automaton as a table of every transition, when it fits: one row per node, one
  // column per byte some pattern uses (column 0: every other byte, which always leads to the
  // root). An entry is the next node's row offset, with kOutput set when an occurrence ends there.
  static constexpr std::uint32_t kOutput = 0x80000000u;
  std::uint16_t column_[256] = {};
  bool starts_[256] = {};  // whether the byte leaves the root
  int sole_start_ = -1;    // the one byte that does, when there is only one
  std::size_t columns_ = 0;
  std::vector<std::uint32_t> table_;
  // Rows are laid out breadth first, so the nodes near the root, where a text mostly is, share
  // the cache; the node each row stands for.
  std::vector<std::uint32_t> node_of_row_;
  // When no pattern is shorter than two bytes: one bit per byte pair that begins a pattern. At
  // the root, a position whose pair begins none cannot begin an occurrence, and stepping over
  // it leads back to the root.
  std::vector<std::uint8_t> pairs_;
  bool starts_pair(const unsigned char* at) const {
    const unsigned pair = at[0] | (unsigned{at[1]} << 8);
    return (pairs_[pair >> 3] >> (pair & 7)) & 1;
  }
  // When no pattern is shorter than two bytes, a second test at such a position: each pattern's
  // first bytes (all of them up to eight), hashed into one set of bits with their count. A clear
  // bit for every length some pattern has means no pattern begins there; a set one may be shared.
  static constexpr unsigned kGramBits = 19;
  std::size_t shortest_ = 1;
  unsigned lengths_seen_ = 0;  // bit n: some pattern's first min(length, 8) bytes are n bytes
  std::vector<std::uint8_t> grams_;
  static std::uint64_t gram_at(const unsigned char* at, std::size_t available) {
    std::uint64_t g = 0;
    for (std::size_t k = 0; k < 8 && k < available; ++k) g |= std::uint64_t{at[k]} << (8 * k);
    return g;
  }
  static unsigned gram_slot(std::uint64_t gram, unsigned length) {
    if (length < 8) gram &= (std::uint64_t{1} << (8 * length)) - 1;
    return static_cast<unsigned>(((gram ^ length) * 0x9E3779B97F4A7C15ull) >> (64 - kGramBits));
  }
  bool may_begin(const unsigned char* at, std::size_t available) const {
    if (grams_.empty()) return true;
    const std::uint64_t gram = gram_at(at, available);
    for (unsigned length = 2; length <= 8 && length <= available; ++length) {
      if (!((lengths_seen_ >> length) & 1)) continue;
      const unsigned slot = gram_slot(gram, length);
      if ((grams_[slot >> 3] >> (slot & 7)) & 1) return true;
    }
    return false;
  }
};

class TermMatcher {
 public:
  // Never fails with automata built here; the form keeps the caller's unavailable path.
  static std::variant<TermMatcher, UnavailableEntry> build(const DerivedTerms& terms);
  // Term indexes found in the text, ascending, without repeats.
  std::vector<std::uint64_t> search(std::string_view text) const;
  // Whether any term can be found at all.
  bool empty() const { return !sensitive_ && !insensitive_; }

 private:
  struct Side {
    Automaton automaton;
    std::vector<std::vector<std::uint64_t>> term_indexes;  // per pattern, ascending
  };
  void occurrences(const Side& side, std::string_view s, std::vector<std::uint64_t>& found) const;
  std::vector<DerivedTerm> terms_;
  std::optional<Side> sensitive_, insensitive_;
};

template <class F>
void Automaton::scan(std::string_view text, F&& each) const {
  auto report = [&](std::uint32_t out, std::size_t i) {
    while (out != 0) {
      const Node& n = nodes_[out];
      std::size_t len = lengths_[static_cast<std::size_t>(n.pattern)];
      each(Occurrence{i + 1 - len, i + 1, static_cast<std::uint32_t>(n.pattern)});
      out = n.output_link;
    }
  };
  if (!table_.empty()) {
    const std::uint32_t* table = table_.data();
    const std::uint16_t* column = column_;
    const auto columns = static_cast<std::uint32_t>(columns_);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    const bool pairs = !pairs_.empty();
    // No occurrence begins in the last bytes, too few for the shortest pattern.
    const std::size_t shortest = shortest_;
    std::uint32_t row = 0;  // the current node's row, as an offset into the table
    for (std::size_t i = 0; i < size; ++i) {
      if (row == 0) {
        // At the root, a position where no pattern begins can be stepped over: every occurrence
        // begins at or after the next one where a pattern may, and the search begins anew there.
        if (sole_start_ >= 0) {
          const void* next = std::memchr(bytes + i, sole_start_, size - i);
          if (!next) break;
          i = static_cast<std::size_t>(static_cast<const unsigned char*>(next) - bytes);
          if (pairs) {
            if (i + shortest > size) break;
            if (!starts_pair(bytes + i) || !may_begin(bytes + i, size - i)) continue;
          }
        } else if (pairs) {
          // Eight positions a test, then the one that begins a pair.
          while (true) {
            while (i + 9 <= size) {
              unsigned any = 0;
              for (std::size_t k = 0; k < 8; ++k) any |= starts_pair(bytes + i + k);
              if (any) break;
              i += 8;
            }
            while (i + 1 < size && !starts_pair(bytes + i)) ++i;
            if (i + shortest > size || may_begin(bytes + i, size - i)) break;
            ++i;
          }
          if (i + shortest > size) break;
        } else {
          while (i < size && !starts_[bytes[i]]) ++i;
          if (i == size) break;
        }
      }
      std::uint32_t entry = table[row + column[bytes[i]]];
      row = entry & ~kOutput;
      if (entry & kOutput) {
        std::uint32_t node = node_of_row_[row / columns];
        report(nodes_[node].pattern >= 0 ? node : nodes_[node].output_link, i);
      }
    }
    return;
  }
  std::uint32_t node = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    node = step(node, static_cast<unsigned char>(text[i]));
    std::uint32_t out = nodes_[node].pattern >= 0 ? node : nodes_[node].output_link;
    while (out != 0) {
      const Node& n = nodes_[out];
      std::size_t len = lengths_[static_cast<std::size_t>(n.pattern)];
      each(Occurrence{i + 1 - len, i + 1, static_cast<std::uint32_t>(n.pattern)});
      out = n.output_link;
    }
  }
}

}  // namespace korvel::boundary
