/*
 * Tests the path from a GitHub answer to the checks a merge into a base requires. String builders
 * assemble the JSON reply, read_rulesets fills a RepositoryDeclarations from it, and
 * required_checks_for_base then evaluates rulesets and protection rules for one base name.
 * Declarations carry a state and a memo across calls, so a read has to come before the questions,
 * and a later change to the lists does not reach a base already answered. Malformed replies are
 * errors of the read, while replies longer than one page read successfully and leave an unreadable
 * state.
 */
#include "host/standings/github/declarations.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvel::host::standings::github {
namespace {

Value json(std::string_view text) {
  auto v = records::parse_json(text);
  EXPECT_TRUE(v.ok()) << text << ": " << (v.ok() ? "" : v.error().display());
  return v.ok() ? *v : Value();
}

// Yields a bare object member without enclosing braces, so callers must splice it inside an
// object, as in {"pageInfo":{"hasNextPage":false},"nodes":[]}.
std::string page(bool more) { return std::string(R"("pageInfo":{"hasNextPage":)") + (more ? "true" : "false") + "}"; }

// An active branch ruleset requiring the contexts, over the include and exclude JSON values.
std::string ruleset(std::string include, std::string exclude, std::vector<std::string> contexts,
                    std::string target = "BRANCH", std::string enforcement = "ACTIVE") {
  // include and exclude are raw JSON, which lets a case pass null or a plain string where a list
  // belongs. The contexts become objects joined by commas; with none, the status check rule is
  // still written but holds an empty list. A pull request rule with null parameters comes first,
  // so these cases also read past a rule of another type.
  std::string checks;
  for (const auto& c : contexts) checks += (checks.empty() ? "" : ",") + std::string(R"({"context":")") + c + "\"}";
  return R"({"target":")" + target + R"(","enforcement":")" + enforcement + R"(","conditions":{"refName":{"include":)" +
         include + R"(,"exclude":)" + exclude + "}},\"rules\":{" + page(false) +
         R"(,"nodes":[{"type":"PULL_REQUEST","parameters":null},{"type":"REQUIRED_STATUS_CHECKS","parameters":{"requiredStatusChecks":[)" +
         checks + "]}}]}}";
}

// The id is spliced in unquoted, so a case can pass a fraction, a quoted number or one that is too
// large. The pattern goes between quotes unescaped, so one holding a quote or backslash would need
// escaping by the caller.
std::string rule(std::string pattern, std::vector<std::string> contexts, std::string id) {
  std::string list;
  for (const auto& c : contexts) list += (list.empty() ? "\"" : ",\"") + c + "\"";
  return R"({"databaseId":)" + id + R"(,"pattern":")" + pattern + R"(","requiredStatusCheckContexts":[)" + list + "]}";
}

// default_branch is raw JSON too: a name must bring its own quotes, and null stands for a default
// branch that was not read. The two flags set hasNextPage separately for each list.
std::string data(std::vector<std::string> rulesets, std::vector<std::string> rules, std::string default_branch = "\"main\"",
                 bool more_rulesets = false, bool more_rules = false) {
  std::string rs, pr;
  for (const auto& r : rulesets) rs += (rs.empty() ? "" : ",") + r;
  for (const auto& r : rules) pr += (pr.empty() ? "" : ",") + r;
  return R"({"rateLimit":{"cost":1},"repository":{"defaultBranchRef":{"name":)" + default_branch + "},\"rulesets\":{" +
         page(more_rulesets) + ",\"nodes\":[" + rs + "]},\"branchProtectionRules\":{" + page(more_rules) + ",\"nodes\":[" +
         pr + "]}}}";
}

// EXPECT is used because ASSERT cannot return from a function with a result; after a failed read
// the declarations still come back to the caller.
RepositoryDeclarations read(const std::string& text) {
  RepositoryDeclarations d;
  auto r = read_rulesets(json(text), d);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return d;
}

RequiredChecks declared(std::set<std::string> names) { return RequiredChecks::declared(names); }

TEST(RequiredChecksForBase, RulesetsAndProtection) {
  const std::string brace =
      "the branch pattern \"feature/{a,b}\" holds a brace, which this build cannot evaluate";
  const std::string open_class = "the branch pattern \"[\" opens a class it never closes, which this build cannot evaluate";
  // In a ruleset, a matching include pattern wins over one that cannot be evaluated, as
  // ["feature/{a,b}","~ALL"] shows. With no match, a refused include makes the answer unreadable
  // unless an exclude pattern matches, since then the ruleset does not apply either way. If both
  // sides are refused, the include reason is reported. A ruleset with no required checks cannot
  // make the answer unreadable, so its patterns do not matter.
  struct Case {
    const char* what;
    std::string answer;
    std::string base;
    // For protection rules, a rule naming the base exactly wins whatever its id. Otherwise
    // wildcard rules are walked by ascending databaseId, and the walk ends at the first that
    // matches or cannot be evaluated. With ids 4, -2 and -2 for m*, * and ma*, base main gets the
    // * rule: -2 precedes 4, and of the two equal ids the one read first wins. Names from the
    // chosen rule are merged with those of the matching rulesets, duplicates dropped.
    RequiredChecks want;
  } cases[] = {
      {"nothing declared", data({}, {}), "main", RequiredChecks::none()},
      {"default branch", data({ruleset(R"(["~DEFAULT_BRANCH"])", "[]", {"build"})}, {}), "main", declared({"build"})},
      {"default branch elsewhere", data({ruleset(R"(["~DEFAULT_BRANCH"])", "[]", {"build"})}, {}), "dev", RequiredChecks::none()},
      {"no default branch read", data({ruleset(R"(["~DEFAULT_BRANCH"])", "[]", {"build"})}, {}, "null"), "main",
       RequiredChecks::none()},
      {"all", data({ruleset(R"(["~ALL"])", "null", {"build"})}, {}), "anything/at/all", declared({"build"})},
      {"full ref pattern", data({ruleset(R"(["refs/heads/release/*"])", "[]", {"rel"})}, {}), "release/1", declared({"rel"})},
      {"full ref pattern, deeper base", data({ruleset(R"(["refs/heads/release/*"])", "[]", {"rel"})}, {}), "release/1/x",
       RequiredChecks::none()},
      {"bare pattern never matches a ref", data({ruleset(R"(["release/*"])", "[]", {"rel"})}, {}), "release/1",
       RequiredChecks::none()},
      {"excluded", data({ruleset(R"(["~ALL"])", R"(["refs/heads/main"])", {"build"})}, {}), "main", RequiredChecks::none()},
      {"evaluate-only ignored even when malformed",
       data({ruleset("\"oops\"", "[]", {"build"}, "BRANCH", "EVALUATE")}, {}), "main", RequiredChecks::none()},
      {"tag ruleset ignored", data({ruleset(R"(["~ALL"])", "[]", {"build"}, "TAG")}, {}), "main", RequiredChecks::none()},
      {"a match wins over a refusal", data({ruleset(R"(["feature/{a,b}","~ALL"])", "[]", {"build"})}, {}), "main",
       declared({"build"})},
      {"include refused", data({ruleset(R"(["feature/{a,b}"])", R"(["refs/heads/x"])", {"build"})}, {}), "main",
       RequiredChecks::unreadable(brace)},
      {"include refused, exclude matched", data({ruleset(R"(["feature/{a,b}"])", R"(["~ALL"])", {"build"})}, {}), "main",
       RequiredChecks::none()},
      {"include refused, exclude refused", data({ruleset(R"(["feature/{a,b}"])", R"(["["])", {"build"})}, {}), "main",
       RequiredChecks::unreadable(brace)},
      {"exclude refused", data({ruleset(R"(["~ALL"])", R"(["["])", {"build"})}, {}), "main",
       RequiredChecks::unreadable(open_class)},
      {"refusals in a ruleset without checks are never looked at",
       data({ruleset(R"(["feature/{a,b}"])", R"(["["])", {}), ruleset(R"(["~ALL"])", "[]", {"lint"})}, {}), "main",
       declared({"lint"})},
      {"two rulesets", data({ruleset(R"(["~ALL"])", "[]", {"build"}), ruleset(R"(["~ALL"])", "[]", {"lint", "build"})}, {}),
       "main", declared({"build", "lint"})},
      {"exact rule first", data({}, {rule("main", {"m"}, "9"), rule("*", {"star"}, "3")}), "main", declared({"m"})},
      {"wildcard rule", data({}, {rule("main", {"m"}, "9"), rule("*", {"star"}, "3")}), "dev", declared({"star"})},
      {"refused rule reached first", data({}, {rule("[", {"x"}, "1"), rule("*", {"star"}, "3")}), "dev",
       RequiredChecks::unreadable(open_class)},
      {"refused rule with exact rule", data({}, {rule("[", {"x"}, "1"), rule("main", {"m"}, "9")}), "main", declared({"m"})},
      {"refused rule after a match", data({}, {rule("[", {"x"}, "5"), rule("*", {"star"}, "3")}), "dev", declared({"star"})},
      {"refused rule reached after no match", data({}, {rule("[", {"x"}, "5"), rule("d*", {"star"}, "3")}), "main",
       RequiredChecks::unreadable(open_class)},
      {"literal rules are passed over in the walk", data({}, {rule("dev", {"d"}, "1"), rule("m*", {"m"}, "2")}), "main",
       declared({"m"})},
      {"database id decides, read order breaks ties",
       data({}, {rule("m*", {"second"}, "4"), rule("*", {"first"}, "-2"), rule("ma*", {"third"}, "-2")}), "main",
       declared({"first"})},
      {"protection pattern, one level", data({}, {rule("release/*", {"r"}, "1")}), "release/a/b", RequiredChecks::none()},
      {"protection pattern, any depth", data({}, {rule("release/**", {"r"}, "1")}), "release/a/b", declared({"r"})},
      {"rulesets and protection together",
       data({ruleset(R"(["~ALL"])", "[]", {"build"})}, {rule("main", {"review", "build"}, "1")}), "main",
       declared({"build", "review"})},
      {"too many rulesets", data({ruleset(R"(["~ALL"])", "[]", {"build"})}, {}, "\"main\"", true), "main",
       RequiredChecks::unreadable("the repository holds more rulesets or protection rules than one page of the read, so "
                                  "what a merge into a base requires cannot be read whole")},
      {"too many protection rules", data({}, {rule("main", {"m"}, "1")}, "\"main\"", false, true), "main",
       RequiredChecks::unreadable("the repository holds more rulesets or protection rules than one page of the read, so "
                                  "what a merge into a base requires cannot be read whole")},
  };
  // Every case reads its own declarations, so no memo or state passes from one to the next.
  for (const auto& c : cases) {
    RepositoryDeclarations d = read(c.answer);
    EXPECT_EQ(required_checks_for_base(d, c.base), c.want) << c.what;
  }
}

TEST(RequiredChecksForBase, MemoAndStates) {
  // A default-constructed value has not been read. It answers unreadable instead of none, so a
  // skipped read cannot pass for a repository that requires nothing.
  RepositoryDeclarations none;
  EXPECT_EQ(required_checks_for_base(none, "main"),
            RequiredChecks::unreadable("the repository's declarations were not read on this call"));

  RepositoryDeclarations d = read(data({ruleset(R"(["~ALL"])", "[]", {"build"})}, {}));
  EXPECT_EQ(required_checks_for_base(d, "main"), declared({"build"}));
  // A repeated base is answered from the memo, not evaluated again.
  d.rulesets.clear();
  EXPECT_EQ(required_checks_for_base(d, "main"), declared({"build"}));
  // This base was not asked about before the list was emptied, so it is evaluated now and finds
  // nothing.
  EXPECT_EQ(required_checks_for_base(d, "dev"), RequiredChecks::none());
}

TEST(ReadRulesets, RuleAndPageStates) {
  // An active ruleset whose rules run past one page drops everything read.
  const std::string long_rules = R"({"target":"BRANCH","enforcement":"ACTIVE","rules":{"pageInfo":{"hasNextPage":true},"nodes":[]}})";
  RepositoryDeclarations d = read(data({ruleset(R"(["~ALL"])", "[]", {"build"}), long_rules}, {rule("main", {"m"}, "1")}));
  // Overrunning a page is not an error of read_rulesets: read() expects success, and the reason
  // surfaces when a base is asked about. The complete first ruleset and the rule for main, which
  // would both match, do not count.
  EXPECT_EQ(d.state, RepositoryDeclarations::State::Unreadable);
  EXPECT_EQ(required_checks_for_base(d, "main"),
            RequiredChecks::unreadable("a ruleset holds more rules than one page of the read, so what a merge into a base "
                                       "requires cannot be read whole"));
  // Null rulesets (no page information at all) read as more than one page.
  RepositoryDeclarations null_rulesets =
      read(R"({"repository":{"rulesets":null,"branchProtectionRules":{"pageInfo":{"hasNextPage":false},"nodes":[]}}})");
  EXPECT_EQ(null_rulesets.state, RepositoryDeclarations::State::Unreadable);

  RepositoryDeclarations full = read(data({ruleset(R"(["a","b"])", "null", {"x", "y", "x"})},
                                          {rule("main", {}, "-7"), R"({"databaseId":3,"pattern":"p"})"}, "\"\""));
  ASSERT_EQ(full.state, RepositoryDeclarations::State::Read);
  EXPECT_EQ(full.default_branch, std::string());
  ASSERT_EQ(full.rulesets.size(), 1u);
  // Null excludes read as an empty list, and contexts keep their order and repeats; the declared
  // answer is built from a set of names, where repeats no longer show.
  EXPECT_EQ(full.rulesets[0], (BranchRuleset{{"a", "b"}, {}, {"x", "y", "x"}}));
  // A protection rule without requiredStatusCheckContexts is kept with no contexts, and a negative
  // databaseId is valid.
  EXPECT_EQ(full.protection_rules,
            (std::vector<ProtectionRule>{{"main", {}, -7}, {"p", {}, 3}}));
}

TEST(ReadRulesets, Refusals) {
  const std::string ruleset_no_rules = R"({"target":"BRANCH","enforcement":"ACTIVE"})";
  const std::string rules_no_nodes =
      R"({"target":"BRANCH","enforcement":"ACTIVE","rules":{"pageInfo":{"hasNextPage":false}}})";
  const std::string checks_unnamed =
      R"({"target":"BRANCH","enforcement":"ACTIVE","rules":{"pageInfo":{"hasNextPage":false},"nodes":[{"type":"REQUIRED_STATUS_CHECKS","parameters":{"requiredStatusChecks":[{"context":"a"},{"integrationId":5}]}}]}})";
  const std::string checks_unsaid =
      R"({"target":"BRANCH","enforcement":"ACTIVE","rules":{"pageInfo":{"hasNextPage":false},"nodes":[{"type":"REQUIRED_STATUS_CHECKS","parameters":{}}]}})";
  struct Case {
    // The databaseId must be an integer that fits 64 signed bits. 7.5, the string "7" and
    // 9223372036854775808, one above the largest such value, are each refused as if the id were
    // missing, since the order of the rules depends on it.
    std::string answer;
    std::string want;
  } cases[] = {
      {"{}", "GitHub answered the standings read without its repository"},
      {"[]", "GitHub answered the standings read without its repository"},
      {R"({"repository":null})", "GitHub answered the standings read without the repository's rulesets"},
      {R"({"repository":{"branchProtectionRules":{}}})", "GitHub answered the standings read without the repository's rulesets"},
      {R"({"repository":{"rulesets":{}}})", "GitHub answered the standings read without its branch protection rules"},
      {R"({"repository":{"rulesets":{"pageInfo":{"hasNextPage":false}},"branchProtectionRules":{"pageInfo":{"hasNextPage":false},"nodes":[]}}})",
       "GitHub answered the repository's rulesets without its nodes"},
      {R"({"repository":{"rulesets":{"pageInfo":{"hasNextPage":false},"nodes":[]},"branchProtectionRules":{"pageInfo":{"hasNextPage":false}}}})",
       "GitHub answered the repository's branch protection rules without its nodes"},
      {data({ruleset_no_rules}, {}), "GitHub answered a ruleset without its rules"},
      {data({rules_no_nodes}, {}), "GitHub answered the repository's rules without its nodes"},
      {data({checks_unsaid}, {}), "a ruleset requires status checks and does not say which"},
      {data({checks_unnamed}, {}), "a ruleset requires a status check GitHub did not name: {\"integrationId\":5}"},
      {data({ruleset("\"refs/heads/main\"", "[]", {"b"})}, {}),
       "GitHub answered a ruleset's include ref patterns as \"refs/heads/main\", which is not a list"},
      {data({ruleset("[]", "[1]", {"b"})}, {}), "GitHub answered a ruleset's exclude ref patterns with 1, which is not a name"},
      {data({}, {R"({"databaseId":1})"}), "GitHub answered a protection rule without its pattern"},
      {data({}, {R"({"databaseId":1,"pattern":"m","requiredStatusCheckContexts":"ci"})"}),
       "GitHub answered the contexts the protection rule for \"m\" requires as \"ci\", which is not a list"},
      {data({}, {R"({"pattern":"m\"x"})"}),
       "GitHub answered the protection rule for \"m\\\"x\" without its databaseId, so which of several rules applies cannot be told"},
      {data({}, {rule("m", {}, "7.5")}),
       "GitHub answered the protection rule for \"m\" without its databaseId, so which of several rules applies cannot be told"},
      {data({}, {rule("m", {}, "9223372036854775808")}),
       "GitHub answered the protection rule for \"m\" without its databaseId, so which of several rules applies cannot be told"},
      {data({}, {rule("m", {}, "\"7\"")}),
       "GitHub answered the protection rule for \"m\" without its databaseId, so which of several rules applies cannot be told"},
  };
  for (const auto& c : cases) {
    RepositoryDeclarations d;
    auto r = read_rulesets(json(c.answer), d);
    ASSERT_FALSE(r.ok()) << c.answer;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message(), c.want);
    // A refused read leaves the state at NotRead, so declarations that were partly parsed before
    // the fault cannot be taken for an answer.
    EXPECT_EQ(d.state, RepositoryDeclarations::State::NotRead);
  }
}

}  // namespace
}  // namespace korvel::host::standings::github
