#include "host/standings/github/standings_read.hpp"

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/github_graphql.hpp"

namespace korvel::host::standings::github {
namespace {

using testing::GraphqlCall;
using testing::ScriptedGraphql;

TEST(StandingsDocument, GoldenDocuments) {
  EXPECT_EQ(standings_document({7, 12}, false, true), testing::read_test_data("github/standings_first_batch.graphql"));
  EXPECT_EQ(standings_document({100}, false, false), testing::read_test_data("github/standings_later_batch.graphql"));
  EXPECT_EQ(standings_document({3, 3}, true, true), testing::read_test_data("github/review_batch_first.graphql"));
}

// A pull request node as the standings query selects it.
std::string pr_node(std::uint64_t n, std::string state = "OPEN", std::string base = "main", std::string extra = "") {
  return fmt::format(
      R"({{"url":"https://github.com/octo/demo/pull/{0}","number":{0},"state":"{1}","isDraft":false,"body":"b{0}",)"
      R"("baseRefName":"{2}","headRefName":"feature/{0}","headRefOid":"h{0}","mergedAt":null,"mergeCommit":null,)"
      R"("baseRef":{{"name":"{2}"}},"headRef":{{"target":{{"statusCheckRollup":{{"contexts":{{"nodes":[)"
      R"({{"__typename":"CheckRun","name":"build","status":"COMPLETED","conclusion":"SUCCESS","isRequired":true}}]}}}}}}}}{3}}})",
      n, state, base, extra);
}

const char* kDeclarations =
    R"("defaultBranchRef":{"name":"main"},"rulesets":{"pageInfo":{"hasNextPage":false},"nodes":[{"target":"BRANCH","enforcement":"ACTIVE","conditions":{"refName":{"include":["~DEFAULT_BRANCH"],"exclude":[]}},"rules":{"pageInfo":{"hasNextPage":false},"nodes":[{"type":"REQUIRED_STATUS_CHECKS","parameters":{"requiredStatusChecks":[{"context":"build"}]}}]}}]},"branchProtectionRules":{"pageInfo":{"hasNextPage":false},"nodes":[]})";

// Serves the nodes it holds for the aliases the document asks for.
struct Host {
  std::map<std::uint64_t, std::string> nodes;
  std::uint64_t cost = 3;
  Result<Value> answer(const GraphqlCall& call) const {
    std::string repo;
    if (call.document.find("rulesets(first: 25") != std::string::npos) repo = kDeclarations;
    for (auto [alias, number] : testing::aliases_of(call.document)) {
      const auto it = nodes.find(number);
      repo += fmt::format("{}\"c{}\":{}", repo.empty() ? "" : ",", alias, it == nodes.end() ? "null" : it->second);
    }
    return testing::parse_json_or_fail(fmt::format(R"({{"data":{{"rateLimit":{{"cost":{}}},"repository":{{{}}}}}}})", cost, repo));
  }
};

ScriptedGraphql serving(const Host& host) {
  return ScriptedGraphql([host](const GraphqlCall& call) { return host.answer(call); });
}

TEST(ReadStandings, BatchesOfFifty) {
  Host host;
  std::vector<std::string> asked;
  for (std::uint64_t n = 1; n <= 120; ++n) {
    host.nodes[n] = pr_node(n, "OPEN", n % 2 ? "main" : "dev");
    asked.push_back(std::to_string(n));
  }
  auto gh = serving(host);
  auto got = read_standings(gh.fn(), "octo/demo", "main", asked);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(gh.calls.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& call : gh.calls) {
    const auto aliases = testing::aliases_of(call.document);
    sizes.push_back(aliases.size());
    EXPECT_EQ(aliases.front().first, 0u);
    EXPECT_EQ(call.words, (std::vector<std::string>{"api", "graphql", "-F", "query=@FILE", "-f", "owner=octo", "-f", "name=demo"}));
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
  EXPECT_NE(gh.calls[0].document.find("rulesets(first: 25"), std::string::npos);
  EXPECT_EQ(gh.calls[1].document.find("rulesets"), std::string::npos);
  EXPECT_EQ(gh.calls[2].document.find("rulesets"), std::string::npos);
  EXPECT_EQ(gh.calls[2].document, standings_document({101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114,
                                                      115, 116, 117, 118, 119, 120},
                                                     false, false));
  ASSERT_EQ(got->standings.size(), 120u);
  for (std::size_t i = 0; i < 120; ++i) EXPECT_EQ(got->standings[i].head, "h" + std::to_string(i + 1));
  EXPECT_EQ(got->cost, (ReadCost{9, 0}));
  // Declarations read from the first batch govern every later one.
  EXPECT_EQ(got->standings[119].base, "dev");
  EXPECT_EQ(got->standings[119].required, RequiredChecks::none());
  EXPECT_EQ(got->standings[118].required, RequiredChecks::declared({"build"}));
}

TEST(ReadStandings, Nothing) {
  auto gh = serving(Host{});
  auto got = read_standings(gh.fn(), "octo/demo", "main", {});
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->standings.empty());
  EXPECT_EQ(got->cost, (ReadCost{0, 0}));
  EXPECT_TRUE(gh.calls.empty());
}

TEST(ReadStandings, OneStanding) {
  Host host;
  host.nodes[5] = pr_node(5);
  auto gh = serving(host);
  auto got = read_standings(gh.fn(), "octo/demo", "main", {"5", "005"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->standings.size(), 2u);
  EXPECT_EQ(testing::aliases_of(gh.calls[0].document).size(), 2u);
  const ChangeStanding& s = got->standings[0];
  EXPECT_EQ(s.url.href(), "https://github.com/octo/demo/pull/5");
  EXPECT_EQ(s.body, "b5");
  EXPECT_EQ(s.base, "main");
  EXPECT_EQ(s.head_branch, "feature/5");
  EXPECT_FALSE(s.draft);
  EXPECT_EQ(s.state, StandingState(StandingOpen{}));
  EXPECT_EQ(s.required, RequiredChecks::declared({"build"}));
  ASSERT_EQ(s.checks.size(), 1u);
  EXPECT_EQ(s.checks[0], (HostCheck{"build", "completed", "success", "h5", std::nullopt, std::nullopt, std::nullopt, true}));
}

TEST(ReadStandings, States) {
  const std::string gone = "\"main\" is gone from the origin, so what a merge into it requires cannot be read";
  struct Case {
    const char* what;
    std::string node;
    StandingState state;
    RequiredChecks required;
  } cases[] = {
      {"merged into the root base",
       pr_node(1, "MERGED", "main", R"(,"mergeCommit":{"oid":"m1"},"mergedAt":"2026-01-02T00:00:00Z")"),
       StandingMerged{"main", "m1", true, "2026-01-02T00:00:00Z"}, RequiredChecks::declared({"build"})},
      {"merged elsewhere, lower case", pr_node(1, "merged", "dev", R"(,"mergeCommit":{"oid":"m1"},"mergedAt":"0001-01-01T00:00:00Z")"),
       StandingMerged{"dev", "m1", false, std::nullopt}, RequiredChecks::none()},
      {"closed, base gone", pr_node(1, "CLOSED", "main", R"(,"baseRef":null)"), StandingClosed{true},
       RequiredChecks::unreadable(gone)},
      {"closed, base kept", pr_node(1, "Closed"), StandingClosed{false}, RequiredChecks::declared({"build"})},
      {"open, base gone", pr_node(1, "OPEN", "main", R"(,"baseRef":null)"), StandingOpen{}, RequiredChecks::unreadable(gone)},
  };
  for (const auto& c : cases) {
    Host host;
    host.nodes[1] = c.node;
    auto gh = serving(host);
    auto got = read_standings(gh.fn(), "octo/demo", "main", {"1"});
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().message();
    EXPECT_EQ(got->standings[0].state, c.state) << c.what;
    EXPECT_EQ(got->standings[0].required, c.required) << c.what;
  }
}

TEST(ReadStandings, Refusals) {
  struct Case {
    const char* what;
    std::string node;
    std::string want;
  } cases[] = {
      {"missing", "null", "GitHub holds no pull request 1 in octo/demo"},
      {"no url", pr_node(1, "OPEN", "main", R"(,"url":5)"), "GitHub answered about pull request 1 without its url"},
      {"bad url", pr_node(1, "OPEN", "main", R"(,"url":"pull/1")"),
       "GitHub answered pull request 1's URL as \"pull/1\", which is not one: " +
           std::string(url::describe(url::ParseError::RelativeUrlWithoutBase))},
      {"no base", pr_node(1, "OPEN", "main", R"(,"baseRefName":null)"),
       "GitHub answered about pull request 1 without its baseRefName"},
      {"no head", pr_node(1, "OPEN", "main", R"(,"headRefOid":null)"),
       "GitHub answered about pull request 1 without its headRefOid"},
      {"empty head", pr_node(1, "OPEN", "main", R"(,"headRefOid":"")"),
       "GitHub answered about pull request 1 without the commit its head is at"},
      {"draft unsaid", pr_node(1, "OPEN", "main", R"(,"isDraft":"no")"),
       "GitHub answered about pull request 1 without saying whether it is a draft"},
      {"no state", pr_node(1, "OPEN", "main", R"(,"state":null)"), "GitHub answered about pull request 1 without its state"},
      {"unknown state", pr_node(1, "reopened"),
       "GitHub reports pull request 1 as \"REOPENED\", which is none of OPEN, MERGED or CLOSED"},
      {"merged without a commit", pr_node(1, "MERGED"),
       "GitHub reports pull request 1 merged without naming the commit it merged as"},
      {"merged with an empty commit", pr_node(1, "MERGED", "main", R"(,"mergeCommit":{"oid":""})"),
       "GitHub reports pull request 1 merged without naming the commit it merged as"},
      {"bad check", pr_node(1, "OPEN", "main", R"(,"headRef":{"target":{"statusCheckRollup":{"contexts":{"nodes":[{"name":"x"}]}}}})"),
       "GitHub reported a check on pull request 1 without its isRequired: {\"name\":\"x\"}"},
      {"no body", pr_node(1, "OPEN", "main", R"(,"body":null)"), "GitHub answered about pull request 1 without its body"},
      {"no head branch", pr_node(1, "OPEN", "main", R"(,"headRefName":1)"),
       "GitHub answered about pull request 1 without its headRefName"},
  };
  for (const auto& c : cases) {
    Host host;
    host.nodes[1] = c.node;
    auto gh = serving(host);
    auto got = read_standings(gh.fn(), "octo/demo", "main", {"1"});
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidInput) << c.what;
    EXPECT_EQ(got.error().message(), c.want) << c.what;
  }
}

TEST(ReadStandings, AnswersAndArguments) {
  struct Case {
    const char* what;
    std::string slug;
    std::vector<std::string> asked;
    std::string answer;
    std::string want;
    bool runs;
  } cases[] = {
      {"slug", "octo", {"1"}, "{}", "\"octo\" does not name one repository", false},
      {"number", "octo/demo", {"1", "x"}, "{}", "\"x\" is not a pull request number", false},
      {"no data", "octo/demo", {"1"}, R"({"errors":[{"message":"m"}]})",
       "GitHub answered the standings read with no data: {\"errors\":[{\"message\":\"m\"}]}", true},
      {"not an object", "octo/demo", {"1"}, "[1]", "GitHub answered the standings read with no data: [1]", true},
      {"no cost", "octo/demo", {"1"}, R"({"data":{"repository":{}}})",
       "GitHub answered the standings read without what it charged for it", true},
      {"fractional cost", "octo/demo", {"1"}, R"({"data":{"rateLimit":{"cost":2.5},"repository":{}}})",
       "GitHub answered the standings read without what it charged for it", true},
      {"no declarations", "octo/demo", {"1"}, R"({"data":{"rateLimit":{"cost":2},"repository":{"c0":null}}})",
       "GitHub answered the standings read without the repository's rulesets", true},
  };
  for (const auto& c : cases) {
    const std::string answer = c.answer;
    ScriptedGraphql gh([answer](const GraphqlCall&) -> Result<Value> { return testing::parse_json_or_fail(answer); });
    auto got = read_standings(gh.fn(), c.slug, "main", c.asked);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().message(), c.want) << c.what;
    EXPECT_EQ(gh.calls.size(), c.runs ? 1u : 0u) << c.what;
  }
}

TEST(ReadStandings, CostSaturates) {
  Host host;
  host.cost = 5000000000ull;
  std::vector<std::string> asked;
  for (std::uint64_t n = 1; n <= 51; ++n) {
    host.nodes[n] = pr_node(n);
    asked.push_back(std::to_string(n));
  }
  auto gh = serving(host);
  auto got = read_standings(gh.fn(), "octo/demo", "main", asked);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(gh.calls.size(), 2u);
  EXPECT_EQ(got->cost.graphql_points, 4294967295u);
}

}  // namespace
}  // namespace korvel::host::standings::github
