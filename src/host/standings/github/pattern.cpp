#include "host/standings/github/pattern.hpp"

#include <fmt/format.h>

#include "text/quote.hpp"
#include "utf8/utf8.hpp"

namespace korvel::host::standings::github::pattern {
namespace {

using Kind = PatternToken::Kind;

std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) out.push_back(utf8::next(text, i));
  return out;
}

PatternRefusal refuse(std::string_view pattern, std::string_view reason) {
  return {fmt::format("the branch pattern {} {}, which this build cannot evaluate", text::quoted(pattern), reason)};
}

PatternToken token(Kind kind) {
  PatternToken t;
  t.kind = kind;
  return t;
}

// One character against a single-character token (literal, any one, class).
bool accepts(const PatternToken& t, char32_t c) {
  switch (t.kind) {
    case Kind::Literal:
      return c == t.literal;
    case Kind::AnyOne:
      return c != U'/';
    case Kind::Class: {
      if (c == U'/') return false;
      bool in = false;
      for (const auto& r : t.ranges) {
        if (r.low <= c && c <= r.high) {
          in = true;
          break;
        }
      }
      return in != t.negated;
    }
    default:
      return false;
  }
}

}  // namespace

CheckedPattern check_ref_pattern(std::string_view pattern) {
  const std::vector<char32_t> p = decode(pattern);
  std::vector<PatternToken> tokens;
  std::size_t i = 0;
  while (i < p.size()) {
    const char32_t c = p[i];
    if (c == U'[') {
      PatternToken cls = token(Kind::Class);
      std::size_t start = i + 1;
      if (start < p.size() && (p[start] == U'!' || p[start] == U'^')) {
        cls.negated = true;
        ++start;
      }
      if (start >= p.size()) return refuse(pattern, "opens a class it never closes");
      std::size_t close = start;
      while (close < p.size() && p[close] != U']') ++close;
      if (close >= p.size()) return refuse(pattern, "opens a class it never closes");
      if (close == start) return refuse(pattern, "holds an empty class");
      for (std::size_t k = start; k < close;) {
        if (k + 2 < close && p[k + 1] == U'-') {
          cls.ranges.push_back({p[k], p[k + 2]});
          k += 3;
        } else {
          cls.ranges.push_back({p[k], p[k]});
          k += 1;
        }
      }
      tokens.push_back(std::move(cls));
      i = close + 1;
    } else if (c == U'\\') {
      return refuse(pattern, "holds an escape");
    } else if (c == U'{' || c == U'}') {
      return refuse(pattern, "holds a brace");
    } else if (c == U'*') {
      if (i + 1 < p.size() && p[i + 1] == U'*') {
        if (i + 2 < p.size() && p[i + 2] == U'/') {
          tokens.push_back(token(Kind::DoubleStarSlash));
          i += 3;
        } else {
          tokens.push_back(token(Kind::DoubleStar));
          i += 2;
        }
      } else {
        tokens.push_back(token(Kind::Star));
        i += 1;
      }
    } else if (c == U'?') {
      tokens.push_back(token(Kind::AnyOne));
      i += 1;
    } else {
      PatternToken lit = token(Kind::Literal);
      lit.literal = c;
      tokens.push_back(std::move(lit));
      i += 1;
    }
  }
  return RefPattern(std::move(tokens));
}

bool RefPattern::literal_only() const {
  for (const auto& t : tokens_) {
    if (t.kind != Kind::Literal) return false;
  }
  return true;
}

bool RefPattern::matches(std::string_view subject) const {
  MatchSteps ignored;
  return matches(subject, ignored);
}

// Bottom-up over the recursive definition: row i answers "tokens i.. against subject j.."
// for every j, built from row i+1 and from itself at j+1. Star, double star and double star
// and slash become one-step recurrences, so no state is visited twice.
bool RefPattern::matches(std::string_view subject, MatchSteps& steps) const {
  const std::vector<char32_t> s = decode(subject);
  const std::size_t m = s.size();
  std::vector<char> next(m + 1, 0);  // row i+1
  std::vector<char> row(m + 1, 0);   // row i
  next[m] = 1;                       // no tokens: only the empty rest matches
  for (std::size_t i = tokens_.size(); i-- > 0;) {
    const PatternToken& t = tokens_[i];
    switch (t.kind) {
      case Kind::Literal:
      case Kind::AnyOne:
      case Kind::Class:
        row[m] = 0;
        for (std::size_t j = 0; j < m; ++j) row[j] = accepts(t, s[j]) && next[j + 1];
        break;
      case Kind::Star:
        row[m] = next[m];
        for (std::size_t j = m; j-- > 0;) row[j] = next[j] || (s[j] != U'/' && row[j + 1]);
        break;
      case Kind::DoubleStar:
        row[m] = next[m];
        for (std::size_t j = m; j-- > 0;) row[j] = next[j] || row[j + 1];
        break;
      case Kind::DoubleStarSlash: {
        // after_slash: some "/" at or after j whose remainder matches the rest.
        bool after_slash = false;
        row[m] = next[m];
        for (std::size_t j = m; j-- > 0;) {
          if (s[j] == U'/' && next[j + 1]) after_slash = true;
          row[j] = next[j] || after_slash;
        }
        break;
      }
    }
    steps.states += m + 1;
    std::swap(row, next);
  }
  steps.states += 1;
  return next[0] != 0;
}

}  // namespace korvel::host::standings::github::pattern
