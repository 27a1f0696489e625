/*
 * Tests the compiler and matcher for branch patterns. check_ref_pattern turns a text into either a
 * RefPattern holding tokens or a refusal with a message, and compiled() unwraps the former. Tables
 * pin matches, token shapes and refusal texts; random patterns are then compared with a plain
 * recursive matcher, and costly patterns are held to a bound on visited states. Matching is over
 * whole subjects, counts code points and not bytes, and is case-sensitive.
 */
#include "host/standings/github/pattern.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utf8/utf8.hpp"

namespace korvel::host::standings::github::pattern {
namespace {

using Kind = PatternToken::Kind;

// For patterns meant to compile. ADD_FAILURE works in a function with a result, and the empty
// pattern returned afterwards lets the test run on.
RefPattern compiled(std::string_view text) {
  CheckedPattern c = check_ref_pattern(text);
  if (auto* r = std::get_if<PatternRefusal>(&c)) {
    ADD_FAILURE() << text << " refused: " << r->text;
    return {};
  }
  return std::get<RefPattern>(c);
}

TEST(RefPatternMatch, EdgeCases) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool want;
  } cases[] = {
      {"", "", true},
      {"", "a", false},
      {"release/*", "release/1.0", true},
      {"release/*", "release/1.0/hotfix", false},
      {"release/*", "release", false},
      {"release/**", "release/1.0", true},
      {"release/**", "release/1.0/hotfix", true},
      {"**/main", "main", true},
      {"**/main", "a/b/main", true},
      {"**/main", "amain", false},
      {"refs/heads/**", "refs/heads/", true},
      {"refs/heads/**", "refs/heads/x/y", true},
      {"*", "", true},
      {"*", "main", true},
      {"*", "a/b", false},
      {"**", "a/b", true},
      {"feature-?", "feature-a", true},
      {"feature-?", "feature-", false},
      {"feature-?", "feature-ab", false},
      {"feature-?", "feature-/", false},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "bx", false},
      {"[!a-c]x", "/x", false},
      {"[^a]", "b", true},
      {"[^a]", "a", false},
      {"[/]", "/", false},
      {"[!a]", "/", false},
      {"[z-a]", "a", false},
      {"[z-a]", "m", false},
      {"[z-a]", "z", false},
      {"[a-]", "a", true},
      {"[a-]", "-", true},
      {"[a-]", "b", false},
      {"[[]", "[", true},
      {"[\\]", "\\", true},
      {"a-b-c", "a-b-c", true},
      {"[a-b-c]", "b", true},
      {"[a-b-c]", "-", true},
      {"[a-b-c]", "c", true},
      {"[a-b-c]", "d", false},
      {"***", "", true},
      {"***", "a/b/c", true},
      {"**/", "", true},
      {"**/", "a/", true},
      {"**/", "a", false},
      {"Main", "main", false},
      {"?", "\xC3\xA9", true},
      {"??", "\xC3\xA9", false},
      {"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", true},
      {"]!^-", "]!^-", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compiled(c.pattern).matches(c.subject), c.want) << c.pattern << " ~ " << c.subject;
  }
}

TEST(RefPatternCompile, Tokens) {
  EXPECT_TRUE(compiled("").tokens().empty());
  auto kinds = [](std::string_view text) {
    std::vector<Kind> out;
    const RefPattern p = compiled(text);
    for (const auto& t : p.tokens()) out.push_back(t.kind);
    return out;
  };
  // Stars pair up from the left, so three give ** and then *, and a slash right after a pair
  // belongs to the same token.
  EXPECT_EQ(kinds("***"), (std::vector<Kind>{Kind::DoubleStar, Kind::Star}));
  EXPECT_EQ(kinds("a**/b**"), (std::vector<Kind>{Kind::Literal, Kind::DoubleStarSlash, Kind::Literal, Kind::DoubleStar}));
  EXPECT_EQ(kinds("**/"), (std::vector<Kind>{Kind::DoubleStarSlash}));

  const RefPattern negated = compiled("[!a-b-c]");
  const auto& cls = negated.tokens();
  ASSERT_EQ(cls.size(), 1u);
  EXPECT_TRUE(cls[0].negated);
  EXPECT_EQ(cls[0].ranges, (std::vector<ClassRange>{{U'a', U'b'}, {U'-', U'-'}, {U'c', U'c'}}));
  // Inside a class nothing but "]" is special.
  const RefPattern specials = compiled("[{*?/\\]");
  const auto& plain = specials.tokens();
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].ranges.size(), 5u);

  EXPECT_TRUE(compiled("release-1.0").literal_only());
  EXPECT_TRUE(compiled("").literal_only());
  EXPECT_FALSE(compiled("release-?").literal_only());
  EXPECT_FALSE(compiled("[a]").literal_only());
}

TEST(RefPatternCompile, Refusals) {
  struct Case {
    const char* pattern;
    // A closing bracket straight after [, [! or [^ ends the class, so []abc] holds an empty class
    // and not one that contains a bracket. Without any closing bracket the complaint is the
    // unclosed class.
    const char* text;
  } cases[] = {
      {"[]abc]", "the branch pattern \"[]abc]\" holds an empty class, which this build cannot evaluate"},
      {"[!]", "the branch pattern \"[!]\" holds an empty class, which this build cannot evaluate"},
      {"[^]", "the branch pattern \"[^]\" holds an empty class, which this build cannot evaluate"},
      {"[", "the branch pattern \"[\" opens a class it never closes, which this build cannot evaluate"},
      {"[!", "the branch pattern \"[!\" opens a class it never closes, which this build cannot evaluate"},
      {"a[b", "the branch pattern \"a[b\" opens a class it never closes, which this build cannot evaluate"},
      {"x\\y", "the branch pattern \"x\\\\y\" holds an escape, which this build cannot evaluate"},
      {"a}", "the branch pattern \"a}\" holds a brace, which this build cannot evaluate"},
      {"feature/{a,b}", "the branch pattern \"feature/{a,b}\" holds a brace, which this build cannot evaluate"},
      // The first fault ends the scan; the pattern is shown whole, escaped.
      {"a\"{\\", "the branch pattern \"a\\\"{\\\\\" holds a brace, which this build cannot evaluate"},
      {"\t[", "the branch pattern \"\\t[\" opens a class it never closes, which this build cannot evaluate"},
  };
  for (const auto& c : cases) {
    CheckedPattern got = check_ref_pattern(c.pattern);
    ASSERT_TRUE(std::holds_alternative<PatternRefusal>(got)) << c.pattern;
    EXPECT_EQ(std::get<PatternRefusal>(got).text, c.text);
  }
}

// The matching rules written down directly, as plain backtracking: the reference the fast
// matcher must agree with.
bool reference_match(const std::vector<PatternToken>& t, std::size_t i, const std::vector<char32_t>& s, std::size_t j) {
  // i indexes tokens and j characters; success needs both to run out together, which makes the
  // match cover the whole subject.
  if (i == t.size()) return j == s.size();
  const PatternToken& tok = t[i];
  switch (tok.kind) {
    case Kind::Literal:
      return j < s.size() && s[j] == tok.literal && reference_match(t, i + 1, s, j + 1);
    case Kind::AnyOne:
      return j < s.size() && s[j] != U'/' && reference_match(t, i + 1, s, j + 1);
    case Kind::Class: {
      // The slash is ruled out before negation is applied; otherwise [!a] would accept it.
      if (j >= s.size() || s[j] == U'/') return false;
      bool in = false;
      for (const auto& r : tok.ranges) in = in || (r.low <= s[j] && s[j] <= r.high);
      return (tok.negated ? !in : in) && reference_match(t, i + 1, s, j + 1);
    }
    case Kind::Star:
      // Tries the shortest run first, starting with an empty one. The end test comes before s[k]
      // is read, so k stays in range.
      for (std::size_t k = j;; ++k) {
        if (reference_match(t, i + 1, s, k)) return true;
        if (k == s.size() || s[k] == U'/') return false;
      }
    case Kind::DoubleStar:
      // k may equal s.size(), which lets a trailing ** take the whole rest; unlike a single star
      // it also crosses slashes.
      for (std::size_t k = j; k <= s.size(); ++k) {
        if (reference_match(t, i + 1, s, k)) return true;
      }
      return false;
    case Kind::DoubleStarSlash:
      if (reference_match(t, i + 1, s, j)) return true;
      for (std::size_t k = j; k < s.size(); ++k) {
        if (s[k] == U'/' && reference_match(t, i + 1, s, k + 1)) return true;
      }
      return false;
  }
  return false;
}

TEST(RefPatternMatch, AgreesWithTheRecursiveRules) {
  const std::vector<std::string> pattern_pieces = {"a", "b", "/", "*", "**", "**/", "?", "[ab]", "[!a]", "[a-b]", "-", "\xC3\xA9"};
  const std::vector<std::string> subject_pieces = {"a", "b", "/", "-", "\xC3\xA9"};
  // A fixed seed gives the same cases on each run with the same standard library. Neighbouring
  // pieces can fuse, so * beside * also yields **.
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<std::size_t> pattern_len(0, 6), subject_len(0, 8);
  for (int round = 0; round < 20000; ++round) {
    std::string p, s;
    for (std::size_t n = pattern_len(rng); n > 0; --n) p += pattern_pieces[rng() % pattern_pieces.size()];
    for (std::size_t n = subject_len(rng); n > 0; --n) s += subject_pieces[rng() % subject_pieces.size()];
    const RefPattern compiled_pattern = compiled(p);
    std::vector<char32_t> chars;
    // utf8::next moves i forward itself, hence the loop without an increment.
    for (std::size_t i = 0; i < s.size();) chars.push_back(utf8::next(s, i));
    // The reference runs on the tokens made by the compiler, so this compares matching alone; how
    // text becomes tokens is pinned by the token test.
    ASSERT_EQ(compiled_pattern.matches(s), reference_match(compiled_pattern.tokens(), 0, chars, 0))
        << "pattern " << p << " subject " << s;
  }
}

TEST(RefPatternMatch, HostilePatternsStayPolynomial) {
  struct Case {
    std::string pattern;
    std::string subject;
    bool want;
  } cases[] = {
      {"**a**a**a**a**a**a**a**a**b", std::string(300, 'a'), false},
      {[] { std::string p; for (int i = 0; i < 40; ++i) p += "*a"; return p + "b"; }(), std::string(250, 'a'), false},
      {[] { std::string p; for (int i = 0; i < 40; ++i) p += "**/a"; return p; }(), [] { std::string s; for (int i = 0; i < 60; ++i) s += "a/"; return s + "a"; }(), true},
      {"*?*?*?*?*?*?*?*?*?*?!", std::string(200, 'x'), false},
  };
  for (const auto& c : cases) {
    const RefPattern p = compiled(c.pattern);
    // Counts the states the matcher decides. For example, 40 times *a and then b give 81 tokens,
    // and with 250 characters the bound is 82 * 251 = 20582.
    MatchSteps steps;
    EXPECT_EQ(p.matches(c.subject, steps), c.want) << c.pattern;
    // One decision per (token, position) state, however many stars there are.
    EXPECT_LE(steps.states, (p.tokens().size() + 1) * (c.subject.size() + 1)) << c.pattern;
  }
}

}  // namespace
}  // namespace korvel::host::standings::github::pattern
