/*
 * Exercises read_review, which fetches the standing and the first page of feedback for many pull
 * requests in one GraphQL query. A fake GitHub holds the pull requests and answers two kinds of
 * call: batched queries, with one alias per request, and paged reads of a single pull request. The
 * tests follow a request from its batch to its place in the results and check when a paged read is
 * added, how costs are summed, how markers shorten an answer and which malformed answers fail the
 * whole read.
 */
#include "host/review/github/batched_read.hpp"

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/review/github/paged_pr.hpp"
#include "host/review/github/review_read.hpp"
#include "support/github_graphql.hpp"

namespace korvel::host::review::github {
namespace {

using test::PagedPr;
using test::PagedThread;
using testing::GraphqlCall;
using testing::ScriptedGraphql;

// A repository with no rulesets and no branch protection. Both lists say that no page follows, so
// the declarations need no further query.
const char* kDeclarations =
    R"({"defaultBranchRef":{"name":"main"},"rulesets":{"pageInfo":{"hasNextPage":false},"nodes":[]},"branchProtectionRules":{"pageInfo":{"hasNextPage":false},"nodes":[]}})";

// Pull requests with their feedback; answers standings queries and paged review reads.
struct Host {
  std::map<std::uint64_t, PagedPr> prs;
  // Points reported for each batched query, whatever its size. The expected totals below build on
  // this 10.
  std::uint64_t standings_cost = 10;

  // Starts from the pull request's first page of feedback and lays the standing fields over it,
  // since the batched query returns both in one node. The number must have been added before,
  // because at() throws otherwise. Doubled braces in the format text come out as single ones.
  Value standings_node(std::uint64_t n) const {
    const PagedPr& pr = prs.at(n);
    Value node = pr.first_page_node();
    Value fields = testing::parse_json_or_fail(fmt::format(
        R"({{"url":"{}","number":{},"state":"OPEN","isDraft":false,"body":"","baseRefName":"main","headRefName":"f",)"
        R"("headRefOid":"h{}","mergedAt":null,"mergeCommit":null,"baseRef":{{"name":"main"}},"headRef":null}})",
        pr.url, n, n));
    for (const auto& m : fields.as_object()) node.set(m.key, m.value);
    return node;
  }

  Result<Value> answer(const GraphqlCall& call) const {
    // A "number" variable marks a paged read of one pull request, which the paged double answers
    // itself. Everything below serves a batched query.
    if (call.vars.count("number")) return prs.at(std::stoull(call.vars.at("number"))).answer(call);
    // Declarations are returned only when the query text asks for them, as a GraphQL server would
    // do.
    Value repo = call.document.find("rulesets(first: 25") != std::string::npos ? testing::parse_json_or_fail(kDeclarations)
                                                                                 : Value::object();
    // Each alias found in the query gets the node of its own number, under c0, c1 and so on. Two
    // aliases may name the same pull request.
    for (auto [alias, number] : testing::aliases_of(call.document)) repo.set(fmt::format("c{}", alias), standings_node(number));
    Value data = Value::object();
    Value rate = Value::object();
    rate.set("cost", standings_cost);
    data.set("rateLimit", rate);
    data.set("repository", repo);
    Value a = Value::object();
    a.set("data", data);
    return a;
  }

  void add(std::uint64_t n, PagedPr pr = {}) {
    // The url is always set from the number and overrides what the caller put there, so results
    // can be matched to pull requests by url.
    pr.url = fmt::format("https://github.com/octo/demo/pull/{}", n);
    prs[n] = std::move(pr);
  }
};

ScriptedGraphql serving(const Host& host) {
  // The lambda keeps its own copy of the host, so pull requests added after this call are not
  // served.
  return ScriptedGraphql([host](const GraphqlCall& call) { return host.answer(call); });
}

TEST(BatchedReview, ChunksOf150) {
  Host host;
  std::vector<ReviewRequest> asked;
  // 151 is one more than a batch holds, so the requests split into 150 and 1.
  for (std::uint64_t n = 1; n <= 151; ++n) {
    PagedPr pr;
    pr.conversation = 1;
    host.add(n, pr);
    asked.push_back({std::to_string(n), std::nullopt});
  }
  auto gh = serving(host);
  auto got = read_review(gh.fn(), "octo/demo", "main", asked);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(gh.calls.size(), 2u);
  EXPECT_EQ(testing::aliases_of(gh.calls[0].document).size(), 150u);
  EXPECT_EQ(testing::aliases_of(gh.calls[1].document).size(), 1u);
  EXPECT_NE(gh.calls[0].document.find("rulesets(first: 25"), std::string::npos);
  // Declarations belong to the repository and not to a pull request, so asking for them in the
  // first batch is enough.
  EXPECT_EQ(gh.calls[1].document.find("rulesets"), std::string::npos);
  EXPECT_EQ(gh.calls[1].document, host::standings::github::standings_document({151}, true, false));
  ASSERT_EQ(got->standings.size(), 151u);
  ASSERT_EQ(got->reviews.size(), 151u);
  for (std::size_t i = 0; i < 151; ++i) {
    // Results keep the order of the requests across the batch boundary: index 150 comes from the
    // second query and must still be pull request 151.
    EXPECT_EQ(got->standings[i].head, "h" + std::to_string(i + 1));
    EXPECT_EQ(got->reviews[i].change_url, fmt::format("https://github.com/octo/demo/pull/{}", i + 1));
    ASSERT_EQ(got->reviews[i].comments.size(), 1u);
    // A review whose feedback fitted in the batch has no cost of its own. The two queries are
    // charged to the whole read instead, 2 times 10 points.
    EXPECT_EQ(got->reviews[i].cost, (ReadCost{0, 0}));
  }
  EXPECT_EQ(got->cost, (ReadCost{20, 0}));
}

TEST(BatchedReview, OnlyOverflowingReviewsArePaged) {
  // Each case goes one item past a limit: 51 threads, 51 comments in one thread, 101 conversation
  // comments or 51 reviews. Passing any one of them must trigger the paged read.
  struct Case {
    const char* what;
    PagedPr big;
  } cases[] = {
      {"51 threads", [] { PagedPr p; for (int i = 0; i < 51; ++i) p.threads.push_back({"T" + std::to_string(i), 1}); return p; }()},
      {"a long thread", [] { PagedPr p; p.threads = {PagedThread{"A", 2}, PagedThread{"B", 51}}; return p; }()},
      {"101 conversation comments", [] { PagedPr p; p.conversation = 101; return p; }()},
      {"51 reviews", [] { PagedPr p; p.reviews = 51; return p; }()},
  };
  for (const auto& c : cases) {
    Host host;
    host.add(1);
    // The cost is set on a copy, because the case itself is const.
    PagedPr big = c.big;
    big.cost = 2;
    host.add(2, big);
    host.add(3);
    auto gh = serving(host);
    auto got = read_review(gh.fn(), "octo/demo", "main", {{"1", std::nullopt}, {"2", std::nullopt}, {"3", std::nullopt}});
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().message();
    std::size_t paged = 0;
    for (const auto& call : gh.calls) {
      // Only paged reads carry this variable, so the loop counts them and makes sure that
      // neighbours 1 and 3, which fit in the batch, are not read again.
      if (call.vars.count("number")) {
        EXPECT_EQ(call.vars.at("number"), "2") << c.what;
        EXPECT_EQ(call.document, kReviewDocument);
        ++paged;
      }
    }
    EXPECT_EQ(paged, 2u) << c.what;
    // Two pages at 2 points each make 4 for this review. The total adds the one batched query: 10
    // + 4 = 14.
    EXPECT_EQ(got->reviews[1].cost.graphql_points, 4u) << c.what;
    EXPECT_EQ(got->cost.graphql_points, 14u) << c.what;
    // The paged read starts from the beginning: nothing of the first page is doubled.
    std::size_t want = 0;
    // Counts every comment in the case: the long thread gives 2 + 51 = 53. Keeping the batch's
    // first page as well as the paged read would give more.
    for (const auto& t : c.big.threads) want += static_cast<std::size_t>(t.comments);
    want += static_cast<std::size_t>(c.big.conversation + c.big.reviews);
    EXPECT_EQ(got->reviews[1].comments.size(), want) << c.what;
  }
}

TEST(BatchedReview, MarkersPerRequest) {
  Host host;
  PagedPr pr;
  pr.conversation = 2;
  host.add(4, pr);
  auto gh = serving(host);
  // The first read has no marker, so it returns everything along with the marker that stands for
  // this state.
  auto first = read_review(gh.fn(), "octo/demo", "main", {{"4", std::nullopt}});
  ASSERT_TRUE(first.ok()) << first.error().message();
  const std::string marker = first->reviews[0].marker;
  // The same pull request is asked for twice in one batch, with and without the marker. Only the
  // request that carries it may come back as unchanged and empty, so the two must not be merged
  // into one.
  auto again = read_review(gh.fn(), "octo/demo", "main", {{"4", marker}, {"4", std::nullopt}});
  ASSERT_TRUE(again.ok()) << again.error().message();
  ASSERT_EQ(again->reviews.size(), 2u);
  EXPECT_TRUE(again->reviews[0].unchanged);
  EXPECT_TRUE(again->reviews[0].comments.empty());
  EXPECT_FALSE(again->reviews[1].unchanged);
  EXPECT_EQ(again->reviews[1].comments.size(), 2u);
  EXPECT_EQ(testing::aliases_of(gh.calls.back().document).size(), 2u);
}

TEST(BatchedReview, NothingAndBadNumbers) {
  Host host;
  host.add(1);
  auto gh = serving(host);
  auto none = read_review(gh.fn(), "octo/demo", "main", {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->standings.empty());
  EXPECT_TRUE(none->reviews.empty());
  EXPECT_EQ(none->cost, (ReadCost{0, 0}));
  // One bad number refuses the whole list, including the valid request before it.
  auto bad = read_review(gh.fn(), "octo/demo", "main", {{"1", std::nullopt}, {"1x", std::nullopt}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "\"1x\" is not a pull request number");
  // Covers both reads above: an empty list needs no query, and a bad number is found before one is
  // sent.
  EXPECT_TRUE(gh.calls.empty());
}

TEST(BatchedReview, ReviewFailuresFailTheRead) {
  // spoil edits the pull request's node in an otherwise good answer, and want is the error that
  // this one change must cause.
  struct Case {
    const char* what;
    std::function<void(Value&)> spoil;
    std::string want;
  } cases[] = {
      {"no threads", [](Value& n) { n.take("reviewThreads"); }, "GitHub answered the review read without its reviewThreads"},
      {"no conversation", [](Value& n) { n.take("comments"); }, "GitHub answered the review read without its comments"},
      {"no reviews", [](Value& n) { n.take("reviews"); }, "GitHub answered the review read without its reviews"},
      {"thread without comments", [](Value& n) { n.find("reviewThreads")->find("nodes")->as_array()[0].take("comments"); },
       "GitHub reported a review thread without its comments"},
      {"unreadable paging", [](Value& n) { n.find("reviews")->take("pageInfo"); },
       "GitHub answered a page of the review read without saying whether another follows"},
      {"bad review", [](Value& n) { n.find("reviews")->find("nodes")->as_array()[0].take("state"); },
       "GitHub reported a review thread without its state"},
  };
  for (const auto& c : cases) {
    Host host;
    PagedPr pr;
    // One thread and one review have to exist, because some of the cases reach into the first
    // element of those lists.
    pr.threads = {PagedThread{"A", 1}};
    pr.reviews = 1;
    host.add(1, pr);
    auto spoil = c.spoil;
    ScriptedGraphql gh([host, spoil](const GraphqlCall& call) -> Result<Value> {
      Result<Value> a = host.answer(call);
      // c0 is the alias of the only request. The answer is built afresh for each call, so the
      // damage stays out of the stored host.
      spoil(*a->find("data")->find("repository")->find("c0"));
      return a;
    });
    auto got = read_review(gh.fn(), "octo/demo", "main", {{"1", std::nullopt}});
    // Missing feedback fails the read as a whole. Returning the standing with an empty review
    // would look like a pull request nobody had commented on.
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().message(), c.want) << c.what;
  }
}

}  // namespace
}  // namespace korvel::host::review::github
