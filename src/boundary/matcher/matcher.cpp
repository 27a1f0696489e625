#include "boundary/matcher/matcher.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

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

bool owner_name_boundary_ok(std::string_view s, std::size_t start, std::size_t end) {
  if (auto b = char_before(s, start); b && (is_alphanumeric(*b) || *b == U'-' || *b == U'.' || *b == U'_'))
    return false;
  std::size_t i = end;
  auto after = char_at(s, i);
  if (!after) return true;
  if (*after == U'.') {
    std::string_view rest = s.substr(i);
    if (rest.substr(0, 3) == "git") {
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

// Whether every byte is ASCII and none is a capital A to Z; 32 bytes a test (no byte with its
// high bit clear carries into the next when 0x3F or 0x25 is added to it).
bool lower_ascii(std::string_view text) {
  constexpr std::uint64_t high = 0x8080808080808080ull;
  auto flagged = [&](std::uint64_t w) {
    return (w & high) | ((w + 0x3F3F3F3F3F3F3F3Full) & ~(w + 0x2525252525252525ull) & high);
  };
  const char* p = text.data();
  std::size_t i = 0, n = text.size();
  for (; i + 32 <= n; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, p + i, 32);
    if (flagged(w[0]) | flagged(w[1]) | flagged(w[2]) | flagged(w[3])) return false;
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) >= 0x80 || (p[i] >= 'A' && p[i] <= 'Z')) return false;
  return true;
}

bool whole_word_ok(std::string_view s, std::size_t start, std::size_t end) {
  if (auto b = char_before(s, start); b && is_word_character(*b)) return false;
  std::size_t i = end;
  if (auto a = char_at(s, i); a && is_word_character(*a)) return false;
  return true;
}

}  // namespace

Automaton::Automaton(const std::vector<std::string>& patterns, std::size_t max_table_entries) {
  nodes_.emplace_back();
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    std::uint32_t node = 0;
    for (unsigned char b : patterns[p]) {
      auto& edges = nodes_[node].edges;
      auto it = std::lower_bound(edges.begin(), edges.end(), b,
                                 [](const auto& e, unsigned char v) { return e.first < v; });
      if (it != edges.end() && it->first == b) {
        node = it->second;
        continue;
      }
      auto next = static_cast<std::uint32_t>(nodes_.size());
      edges.insert(it, {b, next});
      nodes_.emplace_back();
      node = next;
    }
    nodes_[node].pattern = static_cast<std::int32_t>(p);
    lengths_.push_back(patterns[p].size());
  }
  for (int b = 0; b < 256; ++b) root_next_[b] = 0;
  for (const auto& [b, c] : nodes_[0].edges) root_next_[b] = c;
  // Breadth first: failure links and the nearest suffix that ends a pattern.
  std::deque<std::uint32_t> queue;
  std::vector<std::uint32_t> order;  // breadth first, the root left out
  for (const auto& e : nodes_[0].edges) queue.push_back(e.second);
  while (!queue.empty()) {
    std::uint32_t n = queue.front();
    queue.pop_front();
    order.push_back(n);
    for (const auto& [b, c] : nodes_[n].edges) {
      std::uint32_t f = nodes_[n].fail;
      std::uint32_t target = 0;
      while (true) {
        std::uint32_t k = f == 0 ? root_next_[b] : child(f, b);
        if (k != 0 && k != c) {
          target = k;
          break;
        }
        if (f == 0) break;
        f = nodes_[f].fail;
      }
      nodes_[c].fail = target;
      nodes_[c].output_link = nodes_[target].pattern >= 0 ? target : nodes_[target].output_link;
      queue.push_back(c);
    }
  }
  build_table(patterns, order, max_table_entries);
}

void Automaton::build_table(const std::vector<std::string>& patterns, const std::vector<std::uint32_t>& order,
                            std::size_t max_entries) {
  std::vector<unsigned char> byte_of{0};
  for (const Node& n : nodes_)
    for (const auto& [b, c] : n.edges)
      if (column_[b] == 0) {
        column_[b] = static_cast<std::uint16_t>(byte_of.size());
        byte_of.push_back(b);
      }
  columns_ = byte_of.size();
  if (nodes_.size() >= kOutput || nodes_.size() * columns_ > max_entries) {
    columns_ = 0;
    return;
  }
  table_.assign(nodes_.size() * columns_, 0);
  std::vector<std::uint32_t> row_of(nodes_.size(), 0);
  node_of_row_.assign(nodes_.size(), 0);
  for (std::size_t r = 0; r < order.size(); ++r) {
    row_of[order[r]] = static_cast<std::uint32_t>(r + 1);
    node_of_row_[r + 1] = order[r];
  }
  auto entry = [&](std::uint32_t target) {
    const Node& t = nodes_[target];
    return static_cast<std::uint32_t>(row_of[target] * columns_) |
           ((t.pattern >= 0 || t.output_link != 0) ? kOutput : 0u);
  };
  for (std::size_t col = 1; col < columns_; ++col) table_[col] = entry(root_next_[byte_of[col]]);
  int starting = 0;
  for (int b = 0; b < 256; ++b)
    if ((starts_[b] = table_[column_[b]] != 0)) {
      ++starting;
      sole_start_ = b;
    }
  if (starting != 1) sole_start_ = -1;
  // A node's missing transition is its failure node's, which breadth-first order has filled in.
  for (std::uint32_t n : order) {
    std::uint32_t* row = &table_[std::size_t{row_of[n]} * columns_];
    const std::uint32_t* fail_row = &table_[std::size_t{row_of[nodes_[n].fail]} * columns_];
    for (std::size_t col = 1; col < columns_; ++col) row[col] = fail_row[col];
    for (const auto& [b, c] : nodes_[n].edges) row[column_[b]] = entry(c);
  }
  if (lengths_.empty() || *std::min_element(lengths_.begin(), lengths_.end()) < 2) return;
  pairs_.assign(65536 / 8, 0);
  for (const auto& [first, a] : nodes_[0].edges)
    for (const auto& [second, b] : nodes_[a].edges) {
      const unsigned pair = first | (unsigned{second} << 8);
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

std::uint32_t Automaton::child(std::uint32_t node, unsigned char b) const {
  if (node == 0) return root_next_[b];
  const auto& edges = nodes_[node].edges;
  if (edges.size() < 8) {
    for (const auto& e : edges)
      if (e.first == b) return e.second;
    return 0;
  }
  auto it = std::lower_bound(edges.begin(), edges.end(), b, [](const auto& e, unsigned char v) { return e.first < v; });
  return it != edges.end() && it->first == b ? it->second : 0;
}

std::uint32_t Automaton::step(std::uint32_t node, unsigned char b) const {
  while (true) {
    std::uint32_t k = child(node, b);
    if (k != 0 || node == 0) return k;
    node = nodes_[node].fail;
  }
}

std::variant<TermMatcher, UnavailableEntry> TermMatcher::build(const DerivedTerms& terms) {
  TermMatcher m;
  m.terms_ = terms.terms;
  struct List {
    std::vector<std::string> patterns;
    std::vector<std::vector<std::uint64_t>> indexes;
    std::map<std::string, std::size_t, std::less<>> seen;
  } insensitive, sensitive;
  for (std::size_t i = 0; i < m.terms_.size(); ++i) {
    const DerivedTerm& t = m.terms_[i];
    std::string storage, folded;
    std::string_view n = normalize_text(t.term, storage);
    if (n.empty()) continue;
    List& list = t.case_sensitive ? sensitive : insensitive;
    std::string pattern = t.case_sensitive ? std::string(n) : std::string(fold_case(n, folded));
    auto [it, fresh] = list.seen.emplace(pattern, list.patterns.size());
    if (fresh) {
      list.patterns.push_back(pattern);
      list.indexes.emplace_back();
    }
    list.indexes[it->second].push_back(i);
  }
  if (!insensitive.patterns.empty())
    m.insensitive_.emplace(Side{Automaton(insensitive.patterns), std::move(insensitive.indexes)});
  if (!sensitive.patterns.empty())
    m.sensitive_.emplace(Side{Automaton(sensitive.patterns), std::move(sensitive.indexes)});
  return m;
}

void TermMatcher::occurrences(const Side& side, std::string_view s, std::vector<std::uint64_t>& found) const {
  side.automaton.scan(s, [&](const Automaton::Occurrence& o) {
    for (std::uint64_t index : side.term_indexes[o.pattern]) {
      if (std::find(found.begin(), found.end(), index) != found.end()) continue;
      bool ok = false;
      switch (terms_[index].mode) {
        case MatchMode::Substring: ok = true; break;
        case MatchMode::WholeWord: ok = whole_word_ok(s, o.start, o.end); break;
        case MatchMode::OwnerNameOnly: ok = owner_name_boundary_ok(s, o.start, o.end); break;
      }
      if (ok) found.push_back(index);
    }
  });
}

std::vector<std::uint64_t> TermMatcher::search(std::string_view text) const {
  std::vector<std::uint64_t> found;
  if (empty()) return found;
  // ASCII without capitals is its own normal and folded form: one look at the text says so.
  if (lower_ascii(text)) {
    if (sensitive_) occurrences(*sensitive_, text, found);
    if (insensitive_) occurrences(*insensitive_, text, found);
  } else {
    std::string storage;
    std::string_view t = normalize_text(text, storage);
    if (sensitive_) occurrences(*sensitive_, t, found);
    if (insensitive_) {
      std::string folded;
      occurrences(*insensitive_, fold_case(t, folded), found);
    }
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

}  // namespace korvel::boundary
