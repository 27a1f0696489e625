// The review and standings operations of the GitHub host against the gh double.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base64/encode.hpp"
#include "host/review/github/reply.hpp"
#include "support/github_ids.hpp"
#include "world.hpp"

namespace korvel::testing {
namespace {

using records::Value;

std::string comment_id(const std::string& prefix, std::uint64_t database_id) {
  return test_support::comment_node_id(prefix, database_id);
}

// `reply_to` is spliced in as raw JSON, so the default "null" is a JSON null and a reply passes an
// object. The body is not escaped either and must hold no quotes, backslashes or line breaks. The
// url names pull request 7 whichever one the comment is put in.
std::string comment(const std::string& prefix, std::uint64_t id, const std::string& body = "looks good",
                    const std::string& reply_to = "null") {
  return R"({"id":")" + comment_id(prefix, id) + R"(","databaseId":)" + std::to_string(id) +
         R"(,"author":{"login":"mona"},"body":")" + body + R"(","url":"https://github.com/octo/demo/pull/7#c)" +
         std::to_string(id) + R"(","createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z","lastEditedAt":null,"replyTo":)" +
         reply_to + "}";
}

// The comments are finished JSON objects, joined here by commas; an empty vector gives an empty
// array.
std::string thread(const std::string& id, const std::vector<std::string>& comments) {
  std::string list;
  for (const auto& c : comments) list += (list.empty() ? "" : ",") + c;
  return R"({"id":")" + id + R"(","isResolved":false,"isOutdated":false,"path":"src/a.cpp","line":3,"comments":[)" + list + "]}";
}

// `extra` goes in raw after the fixed fields and must start with a comma. It may repeat a key, as
// the merged and closed cases do with "state", and then relies on the later value winning over
// "OPEN". The head commit is "abc" plus the number, which lets a test tell whose standing it got.
std::string pull(std::uint64_t n, const std::string& base = "main", const std::string& extra = "") {
  return R"({"number":)" + std::to_string(n) + R"(,"head":"topic-)" + std::to_string(n) + R"(","base":")" + base +
         R"(","title":"t","body":"b","state":"OPEN","head_oid":"abc)" + std::to_string(n) + "\"" + extra + "}";
}

// The size check comes first because the fourth word is indexed. The last test matches a prefix,
// since the file's path after the @ varies.
bool is_query_file_call(const std::vector<std::string>& call) {
  return call.size() > 3 && call[0] == "api" && call[1] == "graphql" && call[2] == "-F" && call[3].rfind("query=@", 0) == 0;
}

class ReviewAndStandings : public HostWorld {};

TEST_F(ReviewAndStandings, StandingsInBatchesWithRulesetsProtectionAndRollups) {
  repo().set("rulesets", json(R"([{"target":"BRANCH","enforcement":"ACTIVE","conditions":{"refName":{"include":["~DEFAULT_BRANCH"],"exclude":[]}},
      "rules":[{"type":"REQUIRED_STATUS_CHECKS","parameters":{"requiredStatusChecks":[{"context":"build"},{"context":"lint"}]}}]}])"));
  repo().set("branch_protection_rules", json(R"([{"databaseId":1,"pattern":"release/*","requiredStatusCheckContexts":["ci"]}])"));
  std::string contexts;
  // 105 check runs overflow the first page of a rollup, which forces one extra request for pull
  // request 5 alone.
  for (int i = 0; i < 105; ++i)
    contexts += std::string(i ? "," : "") + R"({"__typename":"CheckRun","name":"c)" + std::to_string(i) +
                R"(","status":"COMPLETED","conclusion":"SUCCESS","isRequired":false})";
  std::vector<std::string> numbers;
  for (int n = 1; n <= 120; ++n) {
    std::string extra;
    
    // Number 3 is merged into the branch the read is given, so it counts as landing.
    if (n == 3) extra = R"(,"state":"MERGED","merge_commit":"m3","merged_at":"2026-02-02T00:00:00Z")";
    // With its base branch deleted, number 4 has nothing to match declarations against, so its
    // required checks end up unreadable and not empty.
    if (n == 4) extra = R"(,"state":"CLOSED","base_deleted":true)";
    if (n == 5) extra = R"(,"contexts":[)" + contexts + "]";
    // Number 6 is merged into dev, so it must not count as landing on main. Its year-one timestamp
    // stands for no time at all and has to come back as nullopt.
    if (n == 6) extra = R"(,"state":"MERGED","merge_commit":"m6","merged_at":"0001-01-01T00:00:00Z")";
    add_pull(n == 2 ? pull(n, "release/1") : n == 6 ? pull(n, "dev", extra) : pull(n, "main", extra));
    numbers.push_back(std::to_string(n));
  }
  // Each request is charged 2 points, so the four requests expected below must add up to 8.
  repo().set("graphql_cost", Value(2));
  gh.save();
  auto got = host->read_standings("main", numbers);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->standings.size(), 120u);
  // Three batches, and one more page of the rollup of pull request 5.
  EXPECT_EQ(got->cost, (host::ReadCost{8, 0}));
  const Calls calls = gh.calls();
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& call : calls) EXPECT_TRUE(is_query_file_call(call));
  // Standings come back in the order the numbers were asked for, across the borders between
  // batches.
  for (std::size_t i = 0; i < 120; ++i) EXPECT_EQ(got->standings[i].head, "abc" + std::to_string(i + 1));
  using host::standings::github::RequiredChecks;
  EXPECT_EQ(got->standings[0].required, RequiredChecks::declared({"build", "lint"}));
  EXPECT_EQ(got->standings[1].required, RequiredChecks::declared({"ci"}));
  // std::get throws when the standing is in another state, so the line also checks that number 3
  // was read as merged.
  auto merged = std::get<host::standings::github::StandingMerged>(got->standings[2].state);
  EXPECT_TRUE(merged.landing);
  EXPECT_EQ(merged.commit, "m3");
  EXPECT_EQ(merged.merged_at, "2026-02-02T00:00:00Z");
  auto closed = std::get<host::standings::github::StandingClosed>(got->standings[3].state);
  EXPECT_TRUE(closed.base_deleted);
  EXPECT_EQ(got->standings[3].required.state, RequiredChecks::State::Unreadable);
  ASSERT_EQ(got->standings[4].checks.size(), 105u);  // the rollup is read past its first page
  EXPECT_EQ(got->standings[4].checks[104].name, "c104");
  // Nothing may be left over as unread once the second page has been fetched.
  EXPECT_EQ(got->standings[4].unread, 0u);
  EXPECT_EQ(got->standings[4].checks[0].commit, "abc5");
  auto other = std::get<host::standings::github::StandingMerged>(got->standings[5].state);
  EXPECT_FALSE(other.landing);
  EXPECT_EQ(other.merged_at, std::nullopt);
  // none() says the declarations were read and ask for nothing on dev, which differs from the
  // unreadable result of number 4.
  EXPECT_EQ(got->standings[5].required, RequiredChecks::none());
}

TEST_F(ReviewAndStandings, StandingsFailures) {
  add_pull(pull(7));
  // One number that does not exist fails the whole read, even though 7 is there. The c1 in the
  // message is the alias of the second number, counted from c0.
  auto missing = host->read_standings("main", {"7", "8"});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("failed: GraphQL: Could not resolve to a PullRequest with the number of 8. (repository.c1)"),
            std::string::npos)
      << missing.error().message();
  EXPECT_EQ(host->read_standings("main", {"7", "x"}).error().message(), "\"x\" is not a pull request number");
  auto none = host->read_standings("main", {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->cost, (host::ReadCost{0, 0}));
  // Of the three reads so far just the first reached gh: "x" is refused beforehand, and an empty
  // list is answered at once at no cost.
  EXPECT_EQ(gh.calls().size(), 1u);
  // A missing repository is reported by the read, after open_host has already handed back a usable
  // host.
  auto gone = (*host::open_host("octo/gone"))->read_standings("main", {"7"});
  EXPECT_NE(gone.error().message().find("GraphQL: Could not resolve to a Repository with the name 'octo/gone'."),
            std::string::npos)
      << gone.error().message();
}

TEST_F(ReviewAndStandings, ABatchOf150TravelsInAFile) {
  std::vector<std::pair<std::string, std::optional<std::string>>> asked;
  // 151 is one more than a batch holds, so the last pull request travels alone in a second
  // request. Each number is paired with nullopt, meaning that no earlier read marker is given.
  for (int n = 1; n <= 151; ++n) {
    add_pull(pull(n, "main", n == 9 ? R"(,"comments":[)" + comment("IC", 500) + "]" : ""));
    asked.push_back({std::to_string(n), std::nullopt});
  }
  auto got = host->read_review("main", asked);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->standings.size(), 151u);
  ASSERT_EQ(got->reviews.size(), 151u);
  // Index 8 is pull request 9, the one with a comment; index 150 comes from the second batch.
  // Together they show that reviews stay lined up with the numbers asked for.
  EXPECT_EQ(got->reviews[8].comments.size(), 1u);
  EXPECT_EQ(got->reviews[150].change_url, "https://github.com/octo/demo/pull/151");
  const Calls calls = gh.calls();
  ASSERT_EQ(calls.size(), 2u);
  std::size_t longest = 0;
  for (const auto& call : calls) {
    EXPECT_TRUE(is_query_file_call(call));
    for (const auto& word : call) longest = std::max(longest, word.size());
  }
  EXPECT_LT(longest, 1000u);  // the 150-request document itself is far over one argument's limit
  EXPECT_EQ(got->cost, (host::ReadCost{2, 0}));
}

TEST_F(ReviewAndStandings, OnlyAnOverflowingReviewIsReadPageByPage) {
  std::string threads, long_thread;
  // 51 threads are one too many for the page of 50 that the batch brings, while pull request 8 is
  // complete after the batch.
  for (int i = 0; i < 51; ++i) threads += std::string(i ? "," : "") + thread("T" + std::to_string(i), {comment("PRRC", 100 + i)});
  add_pull(pull(7, "main", R"(,"threads":[)" + threads + "]"));
  add_pull(pull(8));
  auto got = host->read_review("main", {{"7", std::nullopt}, {"8", std::nullopt}});
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The paged read starts again from the first thread and its result replaces the partial one.
  // Adding the two would give 101 comments instead of 51.
  EXPECT_EQ(got->reviews[0].comments.size(), 51u);
  EXPECT_TRUE(got->reviews[1].comments.empty());
  EXPECT_EQ(gh.calls().size(), 3u);  // the batch, then two pages of pull request 7
  EXPECT_EQ(got->cost, (host::ReadCost{3, 0}));
}

TEST_F(ReviewAndStandings, PagedReviewReadFollowsEveryConnectionAndLongThreads) {
  std::vector<std::string> many;
  // The first comment opens the thread and the other 119 answer it through databaseId 1000.
  for (int i = 0; i < 120; ++i) many.push_back(comment("PRRC", 1000 + i, "c", i ? R"({"id":"x","databaseId":1000})" : "null"));
  // B reuses A's first 60 comments, ids included. The total of 282 below therefore also shows that
  // comments are not merged by id across threads.
  std::string threads = thread("A", many) + "," + thread("B", std::vector<std::string>(many.begin(), many.begin() + 60));
  std::string conversation;
  for (int i = 0; i < 101; ++i) conversation += std::string(i ? "," : "") + comment("IC", 3000 + i);
  // The single review has a null author, which must not make the read fail.
  add_pull(pull(7, "main", R"(,"threads":[)" + threads + R"(],"comments":[)" + conversation +
                               R"(],"reviews":[{"id":"PRR_r","databaseId":5,"author":null,"state":"APPROVED","body":"ok","url":"https://github.com/octo/demo/pull/7#r","createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z","lastEditedAt":null}])"));
  auto got = host->review_threads("7", std::nullopt);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->comments.size(), 120u + 60u + 101u + 1u);
  const Calls calls = gh.calls();
  // first page; then conversation page 2 with A's second page; A's third; B's second
  ASSERT_EQ(calls.size(), 4u);
  // Looks for one whole word anywhere in the call, so the checks below do not depend on argument
  // order.
  auto has = [](const std::vector<std::string>& call, const std::string& word) {
    return std::find(call.begin(), call.end(), word) != call.end();
  };
  EXPECT_TRUE(has(calls[0], "thread=none"));
  EXPECT_TRUE(has(calls[1], "thread=A"));
  // The conversation's second page and A's second page share one request, which is why four
  // requests are enough for five further needs at most: the later ones carry a thread alone.
  EXPECT_TRUE(has(calls[1], "conversation=true"));
  EXPECT_TRUE(has(calls[2], "thread=A"));
  EXPECT_TRUE(has(calls[3], "thread=B"));
  EXPECT_EQ(got->cost, (host::ReadCost{4, 0}));

  // A host whose next page points back at the page just read is refused, not followed.
  repo().find("pulls")->as_array()[0].set("stuck_cursor", Value(true));
  gh.save();
  auto stuck = host->review_threads("7", std::nullopt);
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error().message(),
            "GitHub said another page of the review read follows and pointed back at the page just read");
  // Pull request 9 was never added, so this refusal comes from gh and not from the paging checks.
  EXPECT_NE(host->review_threads("9", std::nullopt).error().message().find(
                "GraphQL: Could not resolve to a PullRequest with the number of 9."),
            std::string::npos);
}

TEST_F(ReviewAndStandings, RepliesAndReadMarkers) {
  // `first` opens the thread and `inner` answers it. Only the opening comment can take a threaded
  // reply, so the two ids lead to different outcomes below.
  const std::string first = comment_id("PRRC", 11), inner = comment_id("PRRC", 12);
  add_pull(pull(7, "main",
                R"(,"threads":[)" + thread("T1", {comment("PRRC", 11), comment("PRRC", 12, "me too", R"({"id":")" + first + R"(","databaseId":11})")}) +
                    R"(],"comments":[)" + comment("IC", 21) + R"(],"reviews":[{"id":")" + comment_id("PRR", 31) +
                    R"(","databaseId":31,"author":{"login":"mona"},"state":"COMMENTED","body":"r","url":"https://github.com/octo/demo/pull/7#r","createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z","lastEditedAt":null}])"));
  auto before = host->review_threads("7", std::nullopt);
  ASSERT_TRUE(before.ok()) << before.error().message();
  // Two thread comments, one conversation comment and one review make four.
  EXPECT_EQ(before->comments.size(), 4u);
  EXPECT_FALSE(before->unchanged);
  auto again = host->review_threads("7", before->marker);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE(again->unchanged);
  EXPECT_TRUE(again->comments.empty());

  // The marker line ties the reply to the comment it answers and to the key "k1"; it travels
  // inside the reply's text and is read back from there further down.
  const std::string marker = host::review::github::reply_marker_line(first, "k1", std::nullopt);
  auto threaded = host->post_review_reply("7", first, host::review::github::reply_text("done", marker));
  ASSERT_TRUE(threaded.ok()) << threaded.error().message();
  EXPECT_TRUE(threaded->threaded);
  EXPECT_FALSE(threaded->already);
  EXPECT_EQ(threaded->url.rfind("https://github.com/octo/demo/pull/7#discussion_r", 0), 0u);
  const Calls calls = gh.calls();
  // The REST path needs the database id, so 11 has to be recovered from the node id in `first`.
  EXPECT_EQ(calls.back()[1], "repos/octo/demo/pulls/7/comments/11/replies");

  // The reply is what changed since the marker, and it carries our marker.
  auto since = host->review_threads("7", before->marker);
  ASSERT_TRUE(since.ok()) << since.error().message();
  ASSERT_EQ(since->comments.size(), 1u);
  EXPECT_EQ(since->comments[0].id, threaded->id);
  EXPECT_TRUE(since->comments[0].ours);
  ASSERT_TRUE(since->comments[0].reply_marker);
  EXPECT_EQ(since->comments[0].reply_marker->key, "k1");
  EXPECT_EQ(since->comments[0].in_reply_to, first);

  // `inner` is refused before anything is posted, as the final count of comments confirms.
  auto inside = host->post_review_reply("7", inner, "x");
  ASSERT_FALSE(inside.ok());
  EXPECT_EQ(inside.error().message().rfind(inner + " is a reply inside a review thread", 0), 0u) << inside.error().message();

  // Conversation comments and reviews have no thread to reply in. The answer becomes a new
  // conversation comment that opens with a link to its target, and the link's form depends on the
  // kind of target.
  for (const auto& [id, link] : {std::pair{comment_id("IC", 21), std::string("#issuecomment-21")},
                                 std::pair{comment_id("PRR", 31), std::string("#pullrequestreview-31")}}) {
    auto posted = host->post_review_reply("7", id, "thanks");
    ASSERT_TRUE(posted.ok()) << posted.error().message();
    EXPECT_FALSE(posted->threaded);
    // The new comment has a conversation id even when the target was a review.
    EXPECT_EQ(posted->id.rfind("IC_", 0), 0u);
    // The pull request is kept in a variable because `list` refers into it; taking the list from a
    // temporary would leave the reference dangling.
    Value p = gh.pull("octo/demo", 7);
    const auto& list = p.find("comments")->as_array();
    EXPECT_EQ(list.back().find("body")->as_string(), "Re: https://github.com/octo/demo/pull/7" + link + "\n\nthanks");
  }
  auto after = host->review_threads("7", std::nullopt);
  ASSERT_TRUE(after.ok());
  // Four comments from the start, one threaded reply and two conversation replies make seven; the
  // refused reply added none.
  EXPECT_EQ(after->comments.size(), 7u);

  // An id that cannot be decoded is refused with advice, while the well-formed but unknown one
  // below is passed on and fails with gh's own 404.
  EXPECT_EQ(host->post_review_reply("7", "nonsense", "x").error().message(),
            "\"nonsense\" is not the id of a GitHub comment; pass the id `korvel change comments` reports");
  EXPECT_NE(host->post_review_reply("7", comment_id("PRRC", 99), "x").error().message().find("gh: Not Found (HTTP 404)"),
            std::string::npos);
}

TEST_F(ReviewAndStandings, DeclarationsThatCannotBeEvaluatedLeaveRequiredChecksUnreadable) {
  const std::string active =
      R"({"target":"BRANCH","enforcement":"ACTIVE","conditions":{"refName":{"include":["refs/heads/main"],"exclude":[]}},"rules":[{"type":"REQUIRED_STATUS_CHECKS","parameters":{"requiredStatusChecks":[{"context":"build"}]}}]})";
  std::string many_rulesets, many_rules;
  // The 26 rulesets are copies of the one that is readable alone, so their number is what makes
  // this case unreadable. The 26 rules likewise ask for no checks.
  for (int i = 0; i < 26; ++i) many_rulesets += std::string(i ? "," : "") + active;
  for (int i = 0; i < 26; ++i) many_rules += std::string(i ? "," : "") + R"({"type":"DELETION","parameters":null})";
  // `readable` says whether the required checks can be known. A ruleset under evaluation is not
  // enforced, so it can be left out without losing certainty; a pattern with braces cannot be
  // judged and leaves the answer open.
  struct Case {
    const char* label;
    std::string rulesets;
    bool readable;
  } cases[] = {
      {"one active ruleset", "[" + active + "]", true},
      {"a 26th ruleset", "[" + many_rulesets + "]", false},
      {"a 26th rule", R"([{"target":"BRANCH","enforcement":"ACTIVE","conditions":{"refName":{"include":["~ALL"],"exclude":[]}},"rules":[)" + many_rules + "]}]", false},
      {"a pattern with braces", R"([{"target":"BRANCH","enforcement":"ACTIVE","conditions":{"refName":{"include":["refs/heads/{main,dev}"],"exclude":[]}},"rules":[{"type":"REQUIRED_STATUS_CHECKS","parameters":{"requiredStatusChecks":[{"context":"build"}]}}]}])", false},
      {"an evaluation ruleset", R"([{"target":"BRANCH","enforcement":"EVALUATE","conditions":{"refName":{"include":["~ALL"],"exclude":[]}},"rules":[]}])", true},
  };
  add_pull(pull(7));
  for (const auto& c : cases) {
    // Replaces the previous case's rulesets, so the cases do not build on each other.
    repo().set("rulesets", json(c.rulesets));
    gh.save();
    auto got = host->read_standings("main", {"7", "7"});
    ASSERT_TRUE(got.ok()) << c.label << ": " << got.error().message();
    ASSERT_EQ(got->standings.size(), 2u) << c.label;  // the same number twice: two aliases of one query
    EXPECT_EQ(got->standings[0].required.state != host::standings::github::RequiredChecks::State::Unreadable, c.readable)
        << c.label << ": " << got->standings[0].required.reason;
    // Both aliases must give equal standings, the reason for being unreadable included.
    EXPECT_EQ(got->standings[0], got->standings[1]) << c.label;
  }
}

TEST_F(ReviewAndStandings, ALegacyCommentIdIsAnsweredInTheConversation) {
  add_pull(pull(7, "main", R"(,"comments":[)" + comment("IC", 42) + "]"));
  // The older form of id is base64 over a readable text. It must lead to the same database id, 42,
  // and the same link as a current id would.
  auto posted = host->post_review_reply("7", base64::encode_url_unpadded("012:IssueComment42"), "thanks");
  ASSERT_TRUE(posted.ok()) << posted.error().message();
  EXPECT_FALSE(posted->threaded);
  Value p = gh.pull("octo/demo", 7);
  EXPECT_EQ(p.find("comments")->as_array().back().find("body")->as_string(),
            "Re: https://github.com/octo/demo/pull/7#issuecomment-42\n\nthanks");
}

TEST_F(ReviewAndStandings, TheDoubleRefusesADocumentItDoesNotKnow) {
  add_pull(pull(7));
  test_support::TempDir dir{"korvel-doc"};
  const auto file = dir / "q.graphql";
  // The query is valid GraphQL but has a form the double does not serve. Refusing it keeps a
  // changed document from passing the other tests on a made-up answer.
  test_support::write_file(file, std::string("query($owner: String!, $name: String!) { rateLimit { cost } repository(owner: $owner, name: $name) { c0: pullRequest(number: 7) { url } } }"));
  auto run = host::run_gh({"api", "graphql", "-F", "query=@" + file.string(), "-f", "owner=octo", "-f", "name=demo"});
  // run_gh succeeds as soon as the program has run, so the refusal shows in the exit code and on
  // standard error.
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->code, 64);
  EXPECT_NE(run->err.find("no GraphQL document of this form"), std::string::npos);
}

}  // namespace
}  // namespace korvel::testing
