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
  // The nodes nearest the root, where a search mostly is, get a row of every transition, as many
  // rows as this many entries hold (16 MB); deeper nodes keep their edges and failure link.
  static constexpr std::size_t kDenseEntries = std::size_t{1} << 22;
  // Patterns must be distinct and non-empty. With `fold_ascii`, the patterns hold no capital A to
  // Z and a capital in the text steps as its small letter does, so that ASCII text is searched
  // as its folded form would be without being copied.
  explicit Automaton(const std::vector<std::string>& patterns, std::size_t dense_entries = kDenseEntries,
                     bool fold_ascii = false);
  // Every occurrence of every pattern, by end position, then longest first.
  template <class F>
  void scan(std::string_view text, F&& each) const;
  std::size_t pattern_count() const { return lengths_.size(); }
  std::size_t shortest_pattern() const { return shortest_pattern_; }

 private:
  // A state is a dense node's row offset into the table, or, from dense_span_ on, a deeper node
  // counted from the first of them. A transition's entry is the next state, with kOutput set when
  // an occurrence ends there. Nodes are numbered breadth first (the root is 0), so the dense
  // rows are those of the shallowest nodes and share the cache.
  static constexpr std::uint32_t kOutput = 0x80000000u;
  std::uint32_t state_of(std::uint32_t node) const {
    return node < dense_rows_ ? node * columns_ : dense_span_ + (node - dense_rows_);
  }
  std::uint32_t node_of(std::uint32_t state) const {
    return state < dense_span_ ? state / columns_ : state - dense_span_ + dense_rows_;
  }
  // The entry for byte b from a state past the dense rows: its edges, else its failure node's.
  std::uint32_t deep_step(std::uint32_t state, unsigned char b) const;
  void build_filters(const std::vector<std::string>& patterns);

  std::vector<std::size_t> lengths_;
  std::size_t shortest_pattern_ = SIZE_MAX;  // asked for every text searched: kept, not counted again
  std::uint32_t columns_ = 1;  // one per byte some pattern uses; column 0: every other byte (to the root)
  std::uint32_t dense_rows_ = 1, dense_span_ = 1;
  std::uint16_t column_[256] = {};
  std::vector<std::uint32_t> table_;  // dense_rows_ rows of columns_ entries
  // By node: the pattern ending there (-1: none) and the nearest proper suffix node where one does
  // (0: none).
  std::vector<std::int32_t> pattern_;
  std::vector<std::uint32_t> output_;
  // By deep node (its number less dense_rows_): failure state, and edges sorted by byte (with
  // their entries) from edge_begin_[k] to edge_begin_[k + 1].
  std::vector<std::uint32_t> fail_state_, edge_begin_, edge_entry_;
  std::vector<unsigned char> edge_byte_;

  bool starts_[256] = {};  // whether the byte leaves the root
  int sole_start_ = -1;    // the one byte that does, when there is only one
  // With folding: the small letter that, with its capital, are the only bytes that do.
  int sole_letter_ = -1;
  unsigned char fold_[256] = {};  // each byte as the patterns spell it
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
  std::uint64_t gram_at(const unsigned char* at, std::size_t available) const {
    std::uint64_t g = 0;
    for (std::size_t k = 0; k < 8 && k < available; ++k) g |= std::uint64_t{fold_[at[k]]} << (8 * k);
    return g;
  }
  // The first position from `i` holding byte `b`; `size` when none does.
  static std::size_t find_byte(const unsigned char* bytes, std::size_t i, std::size_t size, int b) {
    const void* next = i < size ? std::memchr(bytes + i, b, size - i) : nullptr;
    return next ? static_cast<std::size_t>(static_cast<const unsigned char*>(next) - bytes) : size;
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
  // The fewest bytes a text's searched form must have to hold a term (none can be found in less).
  std::size_t shortest() const;

 private:
  struct Side {
    Automaton automaton;
    std::vector<std::vector<std::uint64_t>> term_indexes;  // per pattern, ascending
  };
  // `folded`: the side's patterns are folded and `s` may hold ASCII capitals, which compare as
  // their small letters.
  void occurrences(const Side& side, std::string_view s, bool folded, std::vector<std::uint64_t>& found) const;
  std::vector<DerivedTerm> terms_;
  std::optional<Side> sensitive_, insensitive_;
};

template <class F>
void Automaton::scan(std::string_view text, F&& each) const {
  auto report = [&](std::uint32_t node, std::size_t i) {
    if (pattern_[node] < 0) node = output_[node];
    while (node != 0) {
      const auto pattern = static_cast<std::uint32_t>(pattern_[node]);
      each(Occurrence{i + 1 - lengths_[pattern], i + 1, pattern});
      node = output_[node];
    }
  };
  const std::uint32_t* table = table_.data();
  const std::uint16_t* column = column_;
  const std::uint32_t dense_span = dense_span_;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  const bool pairs = !pairs_.empty();
  // No occurrence begins in the last bytes, too few for the shortest pattern.
  const std::size_t shortest = shortest_;
  std::uint32_t state = 0;
  // With a sole first letter in either case: the next position of each, each found by memchr and
  // kept until the search passes it (none: size; not yet looked for: SIZE_MAX).
  std::size_t small_at = SIZE_MAX, capital_at = SIZE_MAX;
  for (std::size_t i = 0; i < size; ++i) {
    if (state == 0) {
      // At the root, a position where no pattern begins can be stepped over: every occurrence
      // begins at or after the next one where a pattern may, and the search begins anew there.
      if (sole_start_ >= 0 || sole_letter_ >= 0) {
        if (sole_start_ >= 0) {
          const void* next = std::memchr(bytes + i, sole_start_, size - i);
          if (!next) break;
          i = static_cast<std::size_t>(static_cast<const unsigned char*>(next) - bytes);
        } else {
          if (small_at == SIZE_MAX || small_at < i) small_at = find_byte(bytes, i, size, sole_letter_);
          if (capital_at == SIZE_MAX || capital_at < i) capital_at = find_byte(bytes, i, size, sole_letter_ - 0x20);
          i = std::min(small_at, capital_at);
          if (i == size) break;
        }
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
    const std::uint32_t entry = state < dense_span ? table[state + column[bytes[i]]] : deep_step(state, bytes[i]);
    state = entry & ~kOutput;
    if (entry & kOutput) report(node_of(state), i);
  }
}

}  // namespace korvel::boundary
