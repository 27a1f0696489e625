#pragma once
// Branch patterns of rulesets and protection rules: a path glob where "/" separates
// components, "*" and "?" stay inside one, "**" crosses them. Escapes and braces are refused,
// not guessed. Everything works on Unicode characters, not bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvel::host::standings::github::pattern {

struct ClassRange {
  char32_t low = 0;
  char32_t high = 0;  // a range with low above high is kept and holds nothing
  friend bool operator==(const ClassRange&, const ClassRange&) = default;
};

struct PatternToken {
  enum class Kind : std::uint8_t { Literal, AnyOne, Star, DoubleStar, DoubleStarSlash, Class };
  Kind kind = Kind::Literal;
  char32_t literal = 0;             // Literal only
  std::vector<ClassRange> ranges;   // Class only
  bool negated = false;             // Class only
  friend bool operator==(const PatternToken&, const PatternToken&) = default;
};

// How much work one match did: the (token, subject position) states it decided.
struct MatchSteps {
  std::uint64_t states = 0;
};

class RefPattern {
 public:
  RefPattern() = default;
  explicit RefPattern(std::vector<PatternToken> tokens) : tokens_(std::move(tokens)) {}

  const std::vector<PatternToken>& tokens() const { return tokens_; }
  // True when the whole subject matches the whole pattern. Each (token, position) state is
  // decided once, so a pattern full of stars stays polynomial in its length and the subject's.
  bool matches(std::string_view subject) const;
  bool matches(std::string_view subject, MatchSteps& steps) const;
  // Every token a literal character (the empty pattern included).
  bool literal_only() const;

  friend bool operator==(const RefPattern&, const RefPattern&) = default;

 private:
  std::vector<PatternToken> tokens_;
};

// Why a pattern cannot be evaluated: "the branch pattern {pattern} {reason}, which this build
// cannot evaluate". A plain text; the caller decides what it means for its answer.
struct PatternRefusal {
  std::string text;
  friend bool operator==(const PatternRefusal&, const PatternRefusal&) = default;
};

using CheckedPattern = std::variant<RefPattern, PatternRefusal>;

CheckedPattern check_ref_pattern(std::string_view pattern);

}  // namespace korvel::host::standings::github::pattern
