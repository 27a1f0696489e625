/*
 * Checks how read_review_pages joins a pull request's review threads, conversation and reviews
 * into one result while GitHub hands them out in pages. A PagedPr describes the pull request, and
 * `serving` or `spoiling` wraps its answers in a ScriptedGraphql that records the requests it
 * gets. The tests then compare those requests, the joined comments, the summed cost or the refusal
 * text. Request order matters: the first request asks for all three connections, and later ones
 * ask for what is still unfinished, with one long thread at a time.
 */
#include "host/review/github/review_read.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/review/github/paged_pr.hpp"
#include "support/github_graphql.hpp"

namespace korvel::host::review::github {
namespace {

using test::PagedPr;
using test::PagedThread;
using testing::GraphqlCall;
using testing::ScriptedGraphql;

// The pull request is captured by value, so a change to `pr` afterwards does not reach a double
// that already exists. CostSaturates builds a second double for this reason.
ScriptedGraphql serving(const PagedPr& pr) {
  return ScriptedGraphql([pr](const GraphqlCall& call) -> Result<Value> { return pr.answer(call); });
}

// A variable that was not sent comes back as "<absent>", which keeps it apart from one sent with
// an empty value.
std::string var(const GraphqlCall& call, const std::string& name) {
  const auto it = call.vars.find(name);
  return it == call.vars.end() ? "<absent>" : it->second;
}

TEST(ReviewRead, DocumentIsTheGoldenOne) {
  EXPECT_EQ(std::string(kReviewDocument), testing::read_test_data("github/review_read.graphql"));
}

TEST(ReviewRead, EmptyPullRequestIsOneRequest) {
  PagedPr pr;
  auto gh = serving(pr);
  auto got = read_review_pages(gh.fn(), "octo/demo", "7", std::nullopt);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(gh.calls.size(), 1u);
  // The flags matter as much as the values: gh's -F turns 7 and true into a number and a boolean
  // and reads an @ value from a file, while -f sends plain strings. No cursor variable appears,
  // since nothing has been read yet.
  EXPECT_EQ(gh.calls[0].words,
            (std::vector<std::string>{"api", "graphql", "-F", "query=@FILE", "-f", "owner=octo", "-f", "name=demo", "-F",
                                      "number=7", "-F", "threads=true", "-F", "conversation=true", "-F", "reviews=true",
                                      "-F", "inThread=false", "-f", "thread=none"}));
  EXPECT_EQ(gh.calls[0].document, kReviewDocument);
  EXPECT_TRUE(got->comments.empty());
  EXPECT_EQ(got->change_url, pr.url);
  EXPECT_FALSE(got->unchanged);
  EXPECT_EQ(got->cost, (ReadCost{1, 0}));
}

TEST(ReviewRead, ConnectionsPageOnTheirOwn) {
  PagedPr pr;
  // 51 threads and 101 conversation comments each run one past a page, 50 and 100 long, while 3
  // reviews fit in the first. The second request must therefore carry two cursors and leave the
  // reviews out.
  for (int i = 0; i < 51; ++i) pr.threads.push_back({"T" + std::to_string(i), 1});
  pr.conversation = 101;
  pr.reviews = 3;
  auto gh = serving(pr);
  auto got = read_review_pages(gh.fn(), "octo/demo", "007", std::nullopt);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(gh.calls.size(), 2u);
  const GraphqlCall& second = gh.calls[1];
  // The number is parsed before it is sent, so "007" goes out as 7.
  EXPECT_EQ(var(second, "number"), "7");
  EXPECT_EQ(var(second, "threads"), "true");
  EXPECT_EQ(var(second, "threadsAfter"), "50");
  EXPECT_EQ(var(second, "conversation"), "true");
  EXPECT_EQ(var(second, "conversationAfter"), "100");
  EXPECT_EQ(var(second, "reviews"), "false");
  EXPECT_EQ(var(second, "reviewsAfter"), "<absent>");
  EXPECT_EQ(got->comments.size(), 51u + 101u + 3u);
  // T50 arrives with the second request yet sits at index 50, straight after the other threads,
  // and the reviews from the first request end the list. Comments are thus grouped by connection,
  // not by the page that brought them.
  EXPECT_EQ(got->comments[50].id, "T50-c0");
  EXPECT_EQ(got->comments.back().id, "PRR-2");
  EXPECT_EQ(got->cost.graphql_points, 2u);
}

TEST(ReviewRead, LongThreadsAreReadOneAfterAnother) {
  PagedPr pr;
  // A needs pages of 50, 50 and 20 comments, B needs 50 and 10, and S fits in one. First pages
  // come with the thread list, which leaves two more requests for A and one for B.
  pr.threads = {PagedThread{"A", 120}, PagedThread{"S", 2}, PagedThread{"B", 60}};
  auto gh = serving(pr);
  auto got = read_review_pages(gh.fn(), "octo/demo", "7", std::nullopt);
  ASSERT_TRUE(got.ok()) << got.error().message();
  std::vector<std::string> pages;
  for (const auto& call : gh.calls) {
    pages.push_back(var(call, "inThread") + ":" + var(call, "thread") + ":" + var(call, "threadCommentsAfter"));
  }
  EXPECT_EQ(pages, (std::vector<std::string>{"false:none:<absent>", "true:A:50", "true:A:100", "true:B:50"}));
  // Later requests ask for no finished connection.
  EXPECT_EQ(var(gh.calls[1], "threads"), "false");
  EXPECT_EQ(var(gh.calls[1], "conversation"), "false");
  std::vector<std::string> a_comments;
  for (const auto& c : got->comments) {
    // std::get throws on another kind of feedback; it works here because this pull request has
    // threads and nothing else.
    if (std::get<ThreadFeedback>(c.kind).thread == "A") a_comments.push_back(c.id);
  }
  ASSERT_EQ(a_comments.size(), 120u);
  // The index check catches pages joined in the wrong order or a comment read twice at a page
  // border, which the count alone could miss.
  for (std::size_t k = 0; k < a_comments.size(); ++k) EXPECT_EQ(a_comments[k], "A-c" + std::to_string(k));
  EXPECT_EQ(got->comments.size(), 182u);
}

// Answers by a function of the request number, so that one page can be spoiled.
ScriptedGraphql spoiling(const PagedPr& pr, std::size_t spoiled_call, std::function<void(Value&)> spoil) {
  // The count is shared through a pointer, so copies of the lambda keep counting together. It
  // starts at zero: spoiled_call 0 spoils the first answer, 1 the second.
  auto count = std::make_shared<std::size_t>(0);
  return ScriptedGraphql([pr, spoiled_call, spoil, count](const GraphqlCall& call) -> Result<Value> {
    Value a = pr.answer(call);
    if ((*count)++ == spoiled_call) spoil(a);
    return a;
  });
}

// The pointers from find are dereferenced unchecked, so this fits only answers that still have
// data, repository and pullRequest.
Value& pull_request(Value& answer) { return *answer.find("data")->find("repository")->find("pullRequest"); }

TEST(ReviewRead, Refusals) {
  PagedPr pr;
  // 60 thread comments and 101 conversation comments both overflow, so request 1 asks for the rest
  // of each at once. That lets the cases with call 1 spoil either of them.
  pr.threads = {PagedThread{"A", 60}};
  pr.conversation = 101;
  // `want` is the whole message, not a part of it. A pullRequest that is taken out reads as one
  // GitHub does not hold, while a null one gets further and is refused for its missing
  // reviewThreads.
  struct Case {
    const char* what;
    std::size_t call;
    std::function<void(Value&)> spoil;
    std::string want;
  } cases[] = {
      {"no data", 0, [](Value& a) { a = testing::parse_json_or_fail(R"({"errors":[1]})"); },
       "GitHub answered the review read with no data: {\"errors\":[1]}"},
      {"no cost", 0, [](Value& a) { a.find("data")->take("rateLimit"); },
       "GitHub answered a page of the review read without what it charged for it"},
      {"negative cost", 0, [](Value& a) { a.find("data")->find("rateLimit")->set("cost", -1); },
       "GitHub answered a page of the review read without what it charged for it"},
      {"fractional cost", 0, [](Value& a) { a.find("data")->find("rateLimit")->set("cost", 1.5); },
       "GitHub answered a page of the review read without what it charged for it"},
      {"no pull request", 0, [](Value& a) { a.find("data")->find("repository")->take("pullRequest"); },
       "GitHub holds no pull request 7 in octo/demo"},
      {"null pull request", 0, [](Value& a) { pull_request(a) = Value(); },
       "GitHub answered the review read without its reviewThreads"},
      {"no comments connection", 0, [](Value& a) { pull_request(a).take("comments"); },
       "GitHub answered the review read without its comments"},
      {"nodes not an array", 0, [](Value& a) { pull_request(a).find("reviews")->set("nodes", Value::object()); },
       "GitHub answered a page of the review read without its nodes"},
      {"thread without comments", 0,
       [](Value& a) { pull_request(a).find("reviewThreads")->find("nodes")->as_array()[0].take("comments"); },
       "GitHub reported a review thread without its comments"},
      {"more without a cursor", 0,
       [](Value& a) { pull_request(a).find("comments")->find("pageInfo")->set("endCursor", Value()); },
       "GitHub said another page of the review read follows without saying where it starts"},
      {"no word on more", 0, [](Value& a) { pull_request(a).find("comments")->find("pageInfo")->take("hasNextPage"); },
       "GitHub answered a page of the review read without saying whether another follows"},
      {"a cursor that does not move", 1,
       [](Value& a) {
         // Request 1 asked for the conversation after cursor 100, so an answer that promises more
         // from 100 would make a reader that trusted it ask for the same page forever.
         Value& info = *pull_request(a).find("comments")->find("pageInfo");
         info.set("hasNextPage", true);
         info.set("endCursor", "100");
       },
       "GitHub said another page of the review read follows and pointed back at the page just read"},
      {"a thread cursor that does not move", 1,
       [](Value& a) {
         // The same loop inside a thread: A's second page was asked for after 50 and now claims to
         // continue at 50.
         Value& info = *a.find("data")->find("thread")->find("comments")->find("pageInfo");
         info.set("hasNextPage", true);
         info.set("endCursor", "50");
       },
       "GitHub said another page of the review read follows and pointed back at the page just read"},
      {"thread page missing", 1, [](Value& a) { a.find("data")->take("thread"); },
       "GitHub answered a thread's next page without it"},
      {"bad comment on a later page", 1,
       [](Value& a) { a.find("data")->find("thread")->find("comments")->find("nodes")->as_array()[3].take("url"); },
       "GitHub reported a comment without its url"},
  };
  for (const auto& c : cases) {
    auto gh = spoiling(pr, c.call, c.spoil);
    auto got = read_review_pages(gh.fn(), "octo/demo", "7", std::nullopt);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidInput) << c.what;
    EXPECT_EQ(got.error().message(), c.want) << c.what;
  }
}

// With 150 conversation comments, request 1 asks for the conversation alone. Threads and reviews
// missing from that answer are no fault, though the first answer would be refused without them.
TEST(ReviewRead, ConnectionsNotAskedForAreNotLookedAt) {
  PagedPr pr;
  pr.conversation = 150;
  auto gh = spoiling(pr, 1, [](Value& a) {
    pull_request(a).take("reviewThreads");
    pull_request(a).take("reviews");
  });
  auto got = read_review_pages(gh.fn(), "octo/demo", "7", std::nullopt);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->comments.size(), 150u);
}

// 250 comments take three pages. At 5000000000 a page, a single charge already exceeds the 32-bit
// maximum of 4294967295, so the total stops there.
TEST(ReviewRead, CostSaturates) {
  PagedPr pr;
  pr.conversation = 250;
  pr.cost = 5000000000ull;
  auto gh = serving(pr);
  auto got = read_review_pages(gh.fn(), "octo/demo", "7", std::nullopt);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(gh.calls.size(), 3u);
  EXPECT_EQ(got->cost.graphql_points, 4294967295u);
  // Here one charge fits and the sum does not: two pages at 4294967294 would wrap to 4294967292 in
  // 32 bits.
  pr.cost = 4294967295ull - 1;
  auto gh2 = serving(pr);
  auto again = read_review_pages(gh2.fn(), "octo/demo", "7", std::nullopt);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->cost.graphql_points, 4294967295u);
}

TEST(ReviewRead, ArgumentsAreCheckedBeforeGhRuns) {
  struct Case {
    std::string slug, number, want;
  } cases[] = {
      {"octo", "7", "\"octo\" does not name one repository"},
      {"octo/demo", "", "\"\" is not a pull request number"},
      {"octo/demo", "+7", "\"+7\" is not a pull request number"},
      {"octo/demo", "-7", "\"-7\" is not a pull request number"},
      {"octo/demo", "7a", "\"7a\" is not a pull request number"},
      {"octo/demo", "123456789012345678901", "\"123456789012345678901\" is not a pull request number"},
  };
  // The empty call list shows that a bad slug or number is refused before a request is spent on
  // it.
  for (const auto& c : cases) {
    auto gh = serving(PagedPr{});
    auto got = read_review_pages(gh.fn(), c.slug, c.number, std::nullopt);
    ASSERT_FALSE(got.ok()) << c.slug << " " << c.number;
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_TRUE(gh.calls.empty());
  }
  // The slug is split at its first slash, so a further slash stays in the name and is left for
  // GitHub to judge.
  auto gh = serving(PagedPr{});
  auto two = read_review_pages(gh.fn(), "octo/demo/x", "7", std::nullopt);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(var(gh.calls[0], "owner"), "octo");
  EXPECT_EQ(var(gh.calls[0], "name"), "demo/x");
}

TEST(ReviewRead, MarkerFiltersTheWholeRead) {
  PagedPr pr;
  // 70 comments put 20 of A's on a second page, so the marker has to cover comments from later
  // pages too, not just those of the first.
  pr.threads = {PagedThread{"A", 70}};
  pr.conversation = 2;
  auto gh = serving(pr);
  auto first = read_review_pages(gh.fn(), "octo/demo", "7", std::nullopt);
  ASSERT_TRUE(first.ok());
  auto again = read_review_pages(gh.fn(), "octo/demo", "7", first->marker);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE(again->comments.empty());
  EXPECT_TRUE(again->unchanged);
}

// gh's own failure text must come back word for word, with no prefix from the review read.
TEST(ReviewRead, GhFailurePassesThrough) {
  ScriptedGraphql gh([](const GraphqlCall&) -> Result<Value> {
    return Error::InvalidInput("gh api graphql failed: gh: Could not resolve to a PullRequest");
  });
  auto got = read_review_pages(gh.fn(), "octo/demo", "7", std::nullopt);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "gh api graphql failed: gh: Could not resolve to a PullRequest");
}

}  // namespace
}  // namespace korvel::host::review::github
