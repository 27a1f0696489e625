#include "boundary/matcher/matcher.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "boundary/normal_form.hpp"
#include "utf8/utf8.hpp"

namespace korvel::boundary {
namespace {

// The character that ends just before byte `pos`, if any.
std::optional<char32_t> char_before(std::string_view s, std::size_t pos) {
  if (pos == 0) return std::nullopt;
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t i = start;
  char32_t c = utf8::next(s, i);
  if (i != pos) return utf8::kReplacement;  // ill-formed bytes before the occurrence
  return c;
}

std::optional<char32_t> char_at(std::string_view s, std::size_t& pos) {
  if (pos >= s.size()) return std::nullopt;
  return utf8::next(s, pos);
}

bool owner_name_boundary_ok(std::string_view s, std::size_t start, std::size_t end, bool folded) {
  if (auto b = char_before(s, start); b && (is_alphanumeric(*b) || *b == U'-' || *b == U'.' || *b == U'_'))
    return false;
  std::size_t i = end;
  auto after = char_at(s, i);
  if (!after) return true;
  if (*after == U'.') {
    std::string_view rest = s.substr(i);
    auto is_git = [&](std::string_view r) {
      if (r.size() < 3) return false;
      if (!folded) return r.substr(0, 3) == "git";
      return (r[0] | 0x20) == 'g' && (r[1] | 0x20) == 'i' && (r[2] | 0x20) == 't';
    };
    if (is_git(rest)) {
      std::size_t j = i + 3;
      auto next = char_at(s, j);
      if (!next) return true;
      return !(is_alphanumeric(*next) || *next == U'-' || *next == U'.' || *next == U'_');
    }
    auto next = char_at(s, i);
    if (!next) return true;
    return !(is_alphanumeric(*next) || *next == U'_');
  }
  return !(is_alphanumeric(*after) || *after == U'-' || *after == U'_');
}

// Whether every byte is ASCII, 32 bytes a test. ASCII is its own normal form, and its folded
// form differs only in capitals, which the folding automaton steps over as small letters.
bool all_ascii(std::string_view text) {
  constexpr std::uint64_t high = 0x8080808080808080ull;
  const char* p = text.data();
  std::size_t i = 0, n = text.size();
  for (; i + 32 <= n; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, p + i, 32);
    if ((w[0] | w[1] | w[2] | w[3]) & high) return false;
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
  return true;
}

bool whole_word_ok(std::string_view s, std::size_t start, std::size_t end) {
  if (auto b = char_before(s, start); b && is_word_character(*b)) return false;
  std::size_t i = end;
  if (auto a = char_at(s, i); a && is_word_character(*a)) return false;
  return true;
}

}  // namespace

Automaton::Automaton(const std::vector<std::string>& patterns, std::size_t dense_entries, bool fold_ascii) {
  for (int b = 0; b < 256; ++b)
    fold_[b] = static_cast<unsigned char>(fold_ascii && b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
  for (const std::string& p : patterns) lengths_.push_back(p.size());
  if (!lengths_.empty()) shortest_pattern_ = *std::min_element(lengths_.begin(), lengths_.end());
  // The trie, numbered breadth first, made level by level from the patterns in byte order: the
  // nodes at depth d stand for the patterns' distinct first d bytes, each for a run of the sorted
  // patterns, which its children split by their next byte. A node's children get consecutive
  // numbers, and every node a shallower one's number is lower than its own.
  std::vector<std::uint32_t> sorted(patterns.size());
  for (std::uint32_t i = 0; i < sorted.size(); ++i) sorted[i] = i;
  std::sort(sorted.begin(), sorted.end(), [&](std::uint32_t a, std::uint32_t b) { return patterns[a] < patterns[b]; });
  std::vector<unsigned char> byte{0};                  // by node: the byte that leads to it
  std::vector<std::uint32_t> first{0}, run_begin{0}, run_end{static_cast<std::uint32_t>(sorted.size())};
  pattern_.assign(1, -1);
  for (std::size_t depth = 0, level = 0, level_end = 1; level < level_end; ++depth) {
    for (std::size_t n = level; n < level_end; ++n) {
      first[n] = static_cast<std::uint32_t>(byte.size());
      std::uint32_t i = run_begin[n];
      const std::uint32_t end = run_end[n];
      // The one pattern that ends here sorts first in the run.
      if (i < end && patterns[sorted[i]].size() == depth) pattern_[n] = static_cast<std::int32_t>(sorted[i++]);
      while (i < end) {
        const unsigned char b = static_cast<unsigned char>(patterns[sorted[i]][depth]);
        const std::uint32_t from = i;
        while (i < end && static_cast<unsigned char>(patterns[sorted[i]][depth]) == b) ++i;
        byte.push_back(b);
        first.push_back(0);
        run_begin.push_back(from);
        run_end.push_back(i);
        pattern_.push_back(-1);
      }
    }
    level = level_end;
    level_end = byte.size();
  }
  const auto nodes = static_cast<std::uint32_t>(byte.size());
  first.push_back(nodes);  // the children of node n are first[n] to first[n + 1]
  run_begin = {};
  run_end = {};

  std::vector<unsigned char> byte_of{0};
  for (std::uint32_t n = 1; n < nodes; ++n)
    if (column_[byte[n]] == 0) {
      column_[byte[n]] = static_cast<std::uint16_t>(byte_of.size());
      byte_of.push_back(byte[n]);
    }
  // A capital takes its small letter's column (the patterns hold no capital to have one of its own).
  if (fold_ascii)
    for (int b = 'A'; b <= 'Z'; ++b) column_[b] = column_[fold_[b]];
  columns_ = static_cast<std::uint32_t>(byte_of.size());
  dense_rows_ = static_cast<std::uint32_t>(std::clamp<std::size_t>(dense_entries / columns_, 1, nodes));
  if (std::size_t{dense_rows_} * columns_ + (nodes - dense_rows_) >= kOutput) std::abort();  // 2^31 states
  dense_span_ = dense_rows_ * columns_;
  table_.assign(std::size_t{dense_span_}, 0);
  output_.assign(nodes, 0);
  std::vector<std::uint32_t> fail(nodes, 0);
  const std::uint32_t deep = nodes - dense_rows_;
  fail_state_.assign(deep, 0);
  edge_begin_.assign(std::size_t{deep} + 1, 0);
  edge_entry_.reserve(deep);
  edge_byte_.reserve(deep);

  // The transition from a node already complete, as a node number.
  auto go = [&](std::uint32_t node, unsigned char b) {
    const std::uint32_t s = state_of(node);
    return node_of((s < dense_span_ ? table_[s + column_[b]] : deep_step(s, b)) & ~kOutput);
  };
  for (std::uint32_t n = 0; n < nodes; ++n) {
    const bool dense = n < dense_rows_;
    std::uint32_t* row = dense ? &table_[std::size_t{n} * columns_] : nullptr;
    // A missing transition is the failure node's, whose row is complete (it is numbered before).
    if (dense && n != 0) std::copy_n(&table_[std::size_t{fail[n]} * columns_], columns_, row);
    for (std::uint32_t child = first[n]; child < first[n + 1]; ++child) {
      const unsigned char b = byte[child];
      fail[child] = n == 0 ? 0 : go(fail[n], b);
      output_[child] = pattern_[fail[child]] >= 0 ? fail[child] : output_[fail[child]];
      const std::uint32_t entry =
          state_of(child) | ((pattern_[child] >= 0 || output_[child] != 0) ? kOutput : 0u);
      if (dense) {
        row[column_[b]] = entry;
      } else {
        edge_byte_.push_back(b);
        edge_entry_.push_back(entry);
      }
    }
    if (!dense) {
      fail_state_[n - dense_rows_] = state_of(fail[n]);
      edge_begin_[n - dense_rows_ + 1] = static_cast<std::uint32_t>(edge_byte_.size());
    }
  }

  int starting = 0;
  for (int b = 0; b < 256; ++b)
    if ((starts_[b] = table_[column_[b]] != 0)) {
      ++starting;
      sole_start_ = b;
    }
  if (starting == 2 && fold_ascii && sole_start_ >= 'a' && sole_start_ <= 'z' && starts_[sole_start_ - 0x20])
    sole_letter_ = sole_start_;
  if (starting != 1) sole_start_ = -1;
  build_filters(patterns);
}

std::uint32_t Automaton::deep_step(std::uint32_t state, unsigned char b) const {
  if (column_[b] == 0) return 0;  // a byte no pattern has leads back to the root
  b = fold_[b];
  while (state >= dense_span_) {
    const std::uint32_t k = state - dense_span_;
    for (std::uint32_t e = edge_begin_[k], end = edge_begin_[k + 1]; e < end; ++e)
      if (edge_byte_[e] == b) return edge_entry_[e];
    state = fail_state_[k];
  }
  return table_[state + column_[b]];
}

void Automaton::build_filters(const std::vector<std::string>& patterns) {
  if (lengths_.empty() || *std::min_element(lengths_.begin(), lengths_.end()) < 2) return;
  pairs_.assign(65536 / 8, 0);
  // Every pair that steps as a pattern's first two bytes do, capitals included when folding.
  std::vector<std::vector<unsigned char>> spelled(256);
  for (int b = 0; b < 256; ++b) spelled[fold_[b]].push_back(static_cast<unsigned char>(b));
  for (const std::string& p : patterns)
    for (unsigned char a : spelled[static_cast<unsigned char>(p[0])])
      for (unsigned char b : spelled[static_cast<unsigned char>(p[1])]) {
        const unsigned pair = a | (unsigned{b} << 8);
        pairs_[pair >> 3] |= static_cast<std::uint8_t>(1u << (pair & 7));
      }
  shortest_ = *std::min_element(lengths_.begin(), lengths_.end());
  if (shortest_ < 3) return;
  grams_.assign((std::size_t{1} << kGramBits) / 8, 0);
  for (const std::string& p : patterns) {
    const auto length = static_cast<unsigned>(std::min<std::size_t>(p.size(), 8));
    lengths_seen_ |= 1u << length;
    const unsigned slot = gram_slot(gram_at(reinterpret_cast<const unsigned char*>(p.data()), p.size()), length);
    grams_[slot >> 3] |= static_cast<std::uint8_t>(1u << (slot & 7));
  }
}

std::variant<TermMatcher, UnavailableEntry> TermMatcher::build(const DerivedTerms& terms) {
  TermMatcher m;
  m.terms_ = terms.terms;
  struct List {
    std::vector<std::string> patterns;
    std::vector<std::vector<std::uint64_t>> indexes;
    std::unordered_map<std::string_view, std::size_t> seen;  // into `patterns`, whose texts stay put
  } insensitive, sensitive;
  for (List* list : {&insensitive, &sensitive}) list->patterns.reserve(m.terms_.size());
  std::string storage, folded;
  for (std::size_t i = 0; i < m.terms_.size(); ++i) {
    const DerivedTerm& t = m.terms_[i];
    std::string_view n = normalize_text(t.term, storage);
    if (n.empty()) continue;
    List& list = t.case_sensitive ? sensitive : insensitive;
    const std::string_view pattern = t.case_sensitive ? n : fold_case(n, folded);
    if (auto it = list.seen.find(pattern); it != list.seen.end()) {
      list.indexes[it->second].push_back(i);
      continue;
    }
    list.patterns.emplace_back(pattern);
    list.indexes.push_back({i});
    list.seen.emplace(list.patterns.back(), list.patterns.size() - 1);
  }
  if (!insensitive.patterns.empty())
    m.insensitive_.emplace(
        Side{Automaton(insensitive.patterns, Automaton::kDenseEntries, true), std::move(insensitive.indexes)});
  if (!sensitive.patterns.empty())
    m.sensitive_.emplace(Side{Automaton(sensitive.patterns), std::move(sensitive.indexes)});
  return m;
}

std::size_t TermMatcher::shortest() const {
  std::size_t n = SIZE_MAX;
  for (const std::optional<Side>* side : {&sensitive_, &insensitive_})
    if (*side) n = std::min(n, (*side)->automaton.shortest_pattern());
  return n;
}

void TermMatcher::occurrences(const Side& side, std::string_view s, bool folded,
                              std::vector<std::uint64_t>& found) const {
  side.automaton.scan(s, [&](const Automaton::Occurrence& o) {
    for (std::uint64_t index : side.term_indexes[o.pattern]) {
      if (std::find(found.begin(), found.end(), index) != found.end()) continue;
      bool ok = false;
      switch (terms_[index].mode) {
        case MatchMode::Substring: ok = true; break;
        case MatchMode::WholeWord: ok = whole_word_ok(s, o.start, o.end); break;
        case MatchMode::OwnerNameOnly: ok = owner_name_boundary_ok(s, o.start, o.end, folded); break;
      }
      if (ok) found.push_back(index);
    }
  });
}

std::vector<std::uint64_t> TermMatcher::search(std::string_view text) const {
  std::vector<std::uint64_t> found;
  if (empty()) return found;
  // ASCII is its own normal form and is searched where it lies: the folding automaton reads a
  // capital as its small letter. Other text is normalised, and folded into a copy.
  if (all_ascii(text)) {
    if (sensitive_) occurrences(*sensitive_, text, false, found);
    if (insensitive_) occurrences(*insensitive_, text, true, found);
  } else {
    std::string storage;
    std::string_view t = normalize_text(text, storage);
    if (sensitive_) occurrences(*sensitive_, t, false, found);
    if (insensitive_) {
      std::string folded;
      occurrences(*insensitive_, fold_case(t, folded), false, found);
    }
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

}  // namespace korvel::boundary
