// `change standings` through the built program, against the gh double.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ids/ids.hpp"
#include "records/json.hpp"
#include "standings_world.hpp"
#include "support/full_disk.hpp"
#include "support/review_world.hpp"

namespace korvel::app {
namespace {

using records::Value;
using test_support::CmdResult;
using test_support::git;

// Runs the command and reads back the traces it leaves: the calls made to the gh double, the head
// record kept per change request, and the journal streams of the repository and of each change
// request.
class StandingsCommand : public test_support::StandingsWorld {
 protected:
  // Passes the changes on in the order given, repeats included, each behind its own --change;
  // `more` goes last and carries flags such as --json or --review. The root is "main" in every
  // call made through here, so a merge into another base is no landing.
  CmdResult standings(const std::vector<std::string>& changes, std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"change", "standings", kIdentity, "--root", "main"};
    for (const auto& c : changes) {
      args.push_back("--change");
      args.push_back(c);
    }
    args.insert(args.end(), more.begin(), more.end());
    return korvel(args);
  }
  // The size is tested before the words are read, since a recorded call may have fewer than two.
  // It looks at everything recorded since the last clear_calls.
  bool asked_graphql() const {
    for (const auto& call : gh.calls())
      if (call.size() >= 2 && call[0] == "api" && call[1] == "graphql") return true;
    return false;
  }
  // The raw text of the record, found by the short id of the change request's URL. A missing file
  // gives an empty string, so a test searching it fails on its expectation and not on the read.
  std::string head_record(const std::string& u) const {
    const auto file = home.path() / "change-heads" / (ids::short_id(u) + ".json");
    return std::filesystem::exists(file) ? test_support::read_file(file) : std::string();
  }
  std::vector<Value> standings_events() const { return events("standings-" + ids::short_id(kIdentity)); }

  // Pull request 10 landed on the host: the origin's main moved on to its merge commit, answered.
  std::string land_pull_10() {
    test_support::TempDir other{"korvel-lander"};
    // Cloned from the bare repository itself, so the push below needs no rewritten address. `work`
    // is left alone and stays behind its origin, which lets a test see whether the command brought
    // it up.
    git(other.path(), {"clone", "-q", bare.string(), "c"});
    const auto c = other.path() / "c";
    test_support::write_file(c / "landed.txt", "landed\n");
    git(c, {"add", "-A"});
    git(c, {"commit", "-q", "-m", "feat: landed (#10)"});
    git(c, {"push", "-q", "origin", "main"});
    const std::string merge = rev(c, "HEAD");
    // The merge commit is one the origin's main really holds, and the base stays the default
    // "main". The +01:00 offset is deliberate input: 03:04:05+01:00 has to reach the journal as
    // 02:04:05.000Z.
    add_pull(10, {{"head", Value("t10")}, {"state", Value("MERGED")}, {"merge_commit", Value(merge)},
                  {"merged_at", Value("2026-01-02T03:04:05+01:00")}});
    return merge;
  }
};

TEST_F(StandingsCommand, EachStateInProseAndJson) {
  add_pull(7, {{"draft", Value(true)}});
  // Merged into "release" while the call's root is "main": the answer must say merged without
  // calling it a landing.
  add_pull(8, {{"head", Value("t8")}, {"base", Value("release")}, {"state", Value("MERGED")},
               {"merge_commit", Value("m8")}, {"merged_at", Value("2026-01-02T03:04:05Z")}});
  add_pull(9, {{"head", Value("t9")}, {"state", Value("CLOSED")}, {"base_deleted", Value(true)}});
  // The same change request named twice is asked and answered twice. A deleted base's required
  // checks cannot be read, so its verdict stays pending with nothing named.
  CmdResult r = standings({url(7), url(8), url(9), url(7)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Four names cost one point, so they are asked in a single batch. The heads abc7, abc8 and abc9
  // are add_pull's default, "abc" followed by the number.
  EXPECT_EQ(r.out,
            url(7) + " — open; base main, head topic at abc7, a draft; checks none required\n" +
            url(8) + " — merged into release at m8; base release, head t8 at abc8, ready for review; checks none required\n" +
            url(9) + " — closed, its base deleted; base main, head t9 at abc9, ready for review; checks pending\n" +
            url(7) + " — open; base main, head topic at abc7, a draft; checks none required\n"
            "cost: 1 graphql point(s), 0 REST request(s)\n");
  // Matching at position 0 fixes the record's first members and their order, and stops before the
  // value of "at", which differs from run to run.
  EXPECT_EQ(head_record(url(8)).find(R"({"url":")" + url(8) + R"(","head_branch":"t8","at":")"), 0u) << head_record(url(8));
  EXPECT_NE(head_record(url(9)).find(R"("head_branch":"t9")"), std::string::npos);

  CmdResult json = standings({url(8), url(9)}, {"--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  // The whole output is compared, so member order and the closing newline are part of what is
  // pinned. The pending verdict that prose leaves bare appears here with an empty "waiting" list.
  EXPECT_EQ(json.out,
            R"({"standings":[{"url":")" + url(8) +
                R"(","body":"b","base":"release","head_branch":"t8","head":"abc8","draft":false,)"
                R"("state":{"state":"merged","into":"release","commit":"m8","landing":false,"merged_at":"2026-01-02T03:04:05Z"},)"
                R"("checks":{"verdict":"none-required"}},{"url":")" +
                url(9) +
                R"(","body":"b","base":"main","head_branch":"t9","head":"abc9","draft":false,)"
                R"("state":{"state":"closed","base_deleted":true},"checks":{"verdict":"pending","waiting":[]}}],)"
                R"("cost":{"graphql_points":1,"rest_requests":0}})"
                "\n");

  // A merge into another base than the root is no landing: nothing is recorded for it.
  auto read = standings_events();
  // One event per run of the command, prose or JSON. The first one counts 4 because the repeated
  // change request is counted each time it is named.
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(records::to_compact(*read[0].find("payload")),
            R"({"repo":"github.com/octo/demo","count":4,"landed":[],"cost":{"graphql_points":1,"rest_requests":0}})");
  EXPECT_EQ(read[0].find("kind")->as_string(), "change-standings-read");
  EXPECT_TRUE(events("change-" + ids::short_id(url(8))).empty());
}

// A host that cannot be asked gets no standing said for it, in prose or JSON: the answer is that
// it was not answered, and why.
TEST_F(StandingsCommand, AHostThatCannotBeAskedAnswersNothing) {
  add_pull(7, {});
  for (const std::vector<std::string>& more : {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
    SCOPED_TRACE(more.empty() ? "prose" : "json");
    // Scripted anew in each round, because the scripts are cleared at the end of the round before.
    gh.script({"api", "graphql"}, 1, "", "HTTP 502: bad gateway\n", 0, true);
    CmdResult r = standings({url(7)}, more);
    EXPECT_NE(r.exit_code, 0) << r.out;
    // Standard output must stay empty even with --json, so a caller parsing it never meets a
    // partial answer; the reason goes to standard error.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("502"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(" — open"), std::string::npos) << r.err;
    gh.clear_scripts();
  }
  // Checked after both rounds: a read that got no answer leaves no event in the repository's
  // stream.
  EXPECT_TRUE(standings_events().empty());
}

TEST_F(StandingsCommand, ALandingIntoTheRootIsRecordedOnce) {
  // The landing has to be on the origin before the first read, and the hash is kept because the
  // journal, the checkout's main and the prose are all compared with it.
  const std::string merge = land_pull_10();

  CmdResult first = standings({url(10)}, {"--json"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.out.find(R"("landing":true)"), std::string::npos) << first.out;
  auto read = standings_events();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(records::to_compact(*read[0].find("payload")->find("landed")), R"([")" + url(10) + R"("])");
  // Recorded on the change request's own stream, the merge time in the journal's form.
  auto change = events("change-" + ids::short_id(url(10)));
  ASSERT_EQ(change.size(), 1u);
  EXPECT_EQ(change[0].find("kind")->as_string(), "change-merged");
  // "sha" and "landing" hold the same merge commit here, while "head" is the pull request's own
  // head, abc10.
  EXPECT_EQ(records::to_compact(*change[0].find("payload")),
            R"({"url":")" + url(10) + R"(","sha":")" + merge + R"(","head":"abc10","landed_at":"2026-01-02T02:04:05.000Z","landing":")" +
                merge + R"("})");
  // The publication checkout followed its origin.
  EXPECT_EQ(rev(work, "main"), merge);

  // A second read finds the landing recorded and records nothing more.
  CmdResult second = standings({url(10)});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.out.find("merged into main at " + merge + " (a landing)"), std::string::npos) << second.out;
  // The second read adds its own event with an empty "landed" list, while the change request's
  // stream still holds the single merge event.
  read = standings_events();
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(records::to_compact(*read[1].find("payload")->find("landed")), "[]");
  EXPECT_EQ(events("change-" + ids::short_id(url(10))).size(), 1u);
}

// A read that recorded a landing says so even when its answer is lost; the next read, which
// records nothing, says nothing more.
TEST_F(StandingsCommand, ALandingRecordedByALostAnswerIsSaid) {
  // The returned hash is not needed: the message checked below names the change request by its
  // URL.
  land_pull_10();
  // Spelled out with the program's path because run_to_full_disk takes the complete command, where
  // the fixture's helper supplies the program itself.
  const std::vector<std::string> args = {KORVEL_BINARY, "change", "standings", kIdentity, "--root", "main",
                                         "--change", url(10)};
  const std::string lost = "korvel: cannot write the answer: No space left on device (os error 28)";
  CmdResult first = test_support::run_to_full_disk(args, {}, env);
  EXPECT_EQ(first.exit_code, 2);
  EXPECT_EQ(first.err, lost + "; the landing of " + url(10) + " was recorded all the same\n");
  // The journal has the landing although the caller never got the answer, which is why the error
  // has to mention it.
  EXPECT_EQ(events("change-" + ids::short_id(url(10))).size(), 1u);
  // The same command again: the landing is already in the journal, so only the write error is
  // left, and the exact comparison rules out a second mention.
  CmdResult second = test_support::run_to_full_disk(args, {}, env);
  EXPECT_EQ(second.err, lost + "\n");
}

TEST_F(StandingsCommand, RefusalsComeBeforeTheHostIsAsked) {
  // The pull request exists on the host, so the refusals of calls naming it cannot come from it
  // being missing.
  add_pull(7);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // In order: a root git would refuse, a change request of another repository, a marker given
  // without --review, and a repository that was never registered. The last has an empty message,
  // so only its exit code and the absence of a host query are checked.
  const std::vector<Case> cases = {
      {{"change", "standings", kIdentity, "--root", "bad..name", "--change", url(7)},
       "korvel: invalid input: the root is \"bad..name\" is a name git would not accept\n"},
      {{"change", "standings", kIdentity, "--root", "main", "--change", "https://github.com/octo/other/pull/7"},
       "korvel: invalid input: https://github.com/octo/other/pull/7 is a change request of github.com/octo/other, not of "
       "github.com/octo/demo; every change request named must be one of the repository the call names\n"},
      {{"change", "standings", kIdentity, "--root", "main", "--change", url(7) + "=m1=m2"},
       "korvel: invalid input: --change " + url(7) +
           "=m1=m2 names a review marker, which only a read with --review reads from: add --review, or name the change "
           "request alone\n"},
      {{"change", "standings", "nothing-registered", "--root", "main", "--change", url(7)}, ""},
  };
  for (const auto& c : cases) {
    // Without this, a query made in an earlier case would count against the present one.
    gh.clear_calls();
    CmdResult r = korvel(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.args[4] << r.err;
    if (!c.message.empty()) {
      EXPECT_EQ(r.err, c.message);
    }
    EXPECT_FALSE(asked_graphql()) << r.err;
  }
  // None of the refused calls may leave a read event behind.
  EXPECT_TRUE(standings_events().empty());
}

TEST_F(StandingsCommand, TheRepositoryIsNamedByPosition) {
  add_pull(7);
  CmdResult help = korvel({"change", "standings", "--help"});
  ASSERT_EQ(help.exit_code, 0) << help.err;
  EXPECT_NE(help.out.find("Usage: korvel change standings [OPTIONS] --root <R> --change <URL> <REPO>"), std::string::npos)
      << help.out;
  EXPECT_EQ(help.out.find("--repo"), std::string::npos) << help.out;
  // The call matches the positional one below except for the --repo flag, so the flag alone
  // accounts for the refusal.
  CmdResult flag = korvel({"change", "standings", "--repo", kIdentity, "--root", "main", "--change", url(7)});
  EXPECT_EQ(flag.exit_code, 2);
  EXPECT_FALSE(asked_graphql());
  CmdResult positional = korvel({"change", "standings", kIdentity, "--root", "main", "--change", url(7)});
  EXPECT_EQ(positional.exit_code, 0) << positional.err;
}

TEST_F(StandingsCommand, WithReviewTheFeedbackComesInTheSameCall) {
  // Only pull request 7 gets a comment. Number 8 has none and must still get a review line, with a
  // count of 0 and a marker.
  add_pull(7, {{"comments", *records::parse_json("[" + test_support::review_comment("IC", 500, "lisa", "looks good") + "]")}});
  add_pull(8, {{"head", Value("t8")}});
  CmdResult r = standings({url(7), url(8)}, {"--review"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = [&] {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < r.out.size()) {
      std::size_t nl = r.out.find('\n', at);
      out.push_back(r.out.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }();
  // Two lines for each of the two change requests, standing then review, and one cost line: 2 * 2
  // + 1 = 5. It is an ASSERT because the checks below index up to lines[4].
  ASSERT_EQ(lines.size(), 5u) << r.out;
  // rfind with position 0 can match only at the start of the line, so comparing it with 0 is a
  // prefix test.
  EXPECT_EQ(lines[0].rfind(url(7) + " — open;", 0), 0u);
  EXPECT_EQ(lines[1].rfind("  review: 1 comment(s); marker ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[3].rfind("  review: 0 comment(s); marker ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4], "cost: 1 graphql point(s), 0 REST request(s)");
  int graphql = 0;
  // The condition adds 1 for a graphql call and 0 for any other. A total of 1 shows that the
  // feedback came with the standings and not by a query of its own.
  for (const auto& call : gh.calls()) graphql += call.size() >= 2 && call[0] == "api" && call[1] == "graphql";
  EXPECT_EQ(graphql, 1);

  // The feedback read is journaled on the change request's own stream, labelled with both its URL
  // and the repository.
  auto own = events("change-" + ids::short_id(url(7)));
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].find("kind")->as_string(), "review-comments-read");
  EXPECT_EQ(own[0].find("labels")->find("change_url")->as_string(), url(7));
  EXPECT_EQ(own[0].find("labels")->find("identity")->as_string(), kIdentity);

  // The marker handed back reads only what changed since.
  const std::string marker = lines[1].substr(lines[1].rfind(' ') + 1);
  // The marker is the last word of the review line and is joined to the URL with "=". This form is
  // accepted here because --review is given; RefusalsComeBeforeTheHostIsAsked covers it without.
  CmdResult json = standings({url(7) + "=" + marker}, {"--review", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto v = records::parse_json(json.out);
  ASSERT_TRUE(v.ok()) << json.out;
  const Value& read = v->find("reads")->as_array().at(0);
  EXPECT_TRUE(read.find("unchanged")->as_bool()) << json.out;
  EXPECT_EQ(read.find("change_url")->as_string(), url(7));
  // Unchanged feedback does not drop the standing: it is answered all the same.
  EXPECT_EQ(v->find("standings")->as_array().size(), 1u);
}

// A rollup of 130 check runs, all passed but number 120 ("ci-119"), which failed and is the one
// GitHub marks required; past the first 100 only the cursor reaches it.
Value long_rollup(bool failing) {
  Value nodes = Value::array();
  for (int i = 0; i < 130; ++i) {
    // With `failing` false every run passes, yet index 119 keeps its required mark, so the same
    // rollup serves the case that expects "passed".
    const bool failed = failing && i == 119;
    nodes.push(*records::parse_json(R"({"__typename":"CheckRun","name":"ci-)" + std::to_string(i) +
                                    R"(","status":"COMPLETED","conclusion":")" + (failed ? "FAILURE" : "SUCCESS") +
                                    R"(","isRequired":)" + (i == 119 ? "true" : "false") + "}"));
  }
  return nodes;
}

// An active ruleset over every branch requiring these checks.
Value ruleset(const std::vector<std::string>& required) {
  std::string checks;
  // A comma goes before each entry but the first: {"a", "b"} gives
  // {"context":"a"},{"context":"b"}. An empty list leaves requiredStatusChecks an empty array.
  for (const auto& c : required) checks += (checks.empty() ? "" : ",") + std::string(R"({"context":")") + c + "\"}";
  return *records::parse_json(
      R"({"target":"BRANCH","enforcement":"ACTIVE","conditions":{"refName":{"include":["~ALL"],"exclude":[]}},)"
      R"("rules":[{"type":"REQUIRED_STATUS_CHECKS","parameters":{"requiredStatusChecks":[)" +
      checks + "]}}]}");
}

// A run the host marks required is required though no declaration this token reads names it.
TEST_F(StandingsCommand, AFailedRunTheHostMarksRequiredFailsTheChange) {
  Value contexts = Value::array();
  contexts.push(*records::parse_json(
      R"({"__typename":"CheckRun","name":"lint","status":"COMPLETED","conclusion":"FAILURE","isRequired":true})"));
  contexts.push(*records::parse_json(
      R"({"__typename":"CheckRun","name":"docs","status":"COMPLETED","conclusion":"FAILURE","isRequired":false})"));
  // Both runs failed and no ruleset is set up, so the host's isRequired mark is all that separates
  // them: "lint" is named in the verdict and "docs" is not.
  add_pull(11, {{"contexts", contexts}});
  CmdResult r = standings({url(11)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
            url(11) + " — open; base main, head topic at abc11, ready for review; checks failed (lint)")
      << r.out;
}

TEST_F(StandingsCommand, ARollupPastItsFirstPageIsReadToTheEndBeforeAnyVerdict) {
  struct Case {
    std::string name;
    int rulesets;  // 26 cannot all be read in one page, so the declaration is unreadable
    std::vector<std::string> required;
    bool failing;
    bool stuck;  // the host hands back the cursor it was asked from
    bool moved;  // the head moved on between the pages
    bool review;
    std::string verdict;
    std::string json;  // the checks member of the JSON answer: the checks nobody read are a count, never names
  };
  // A moved head leaves 130 - 100 = 30 runs unread, and the verdict stays pending although ci-119
  // failed among them. A readable ruleset still lets ci-119 be named as awaited; with unreadable
  // declarations only the count is left. In the first case the rulesets name ci-3, yet ci-119
  // fails the change through the host's own mark.
  const std::vector<Case> cases = {
      {"unreadable declarations", 26, {"ci-3"}, true, false, false, false, "failed (ci-119)",
       R"({"verdict":"failed","failed":["ci-119"]})"},
      {"a ruleset requiring it", 1, {"ci-119"}, true, false, false, false, "failed (ci-119)",
       R"({"verdict":"failed","failed":["ci-119"]})"},
      {"a ruleset requiring it, read with review", 1, {"ci-119"}, true, false, false, true, "failed (ci-119)",
       R"({"verdict":"failed","failed":["ci-119"]})"},
      {"a ruleset requiring it, all passed", 1, {"ci-119"}, false, false, false, false, "passed",
       R"({"verdict":"passed"})"},
      {"unreadable declarations, a head pushed between the pages", 26, {}, true, false, true, false,
       "pending (and 30 not read)", R"({"verdict":"pending","waiting":[],"unread":30})"},
      {"a ruleset requiring it, a head pushed between the pages", 1, {"ci-119"}, true, false, true, false,
       "pending (ci-119, and 30 not read)", R"({"verdict":"pending","waiting":["ci-119"],"unread":30})"},
      {"a cursor that does not move", 1, {"ci-119"}, false, true, false, false, "pending (and 1 not read)",
       R"({"verdict":"pending","waiting":[],"unread":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value rulesets = Value::array();
    for (int i = 0; i < c.rulesets; ++i) rulesets.push(ruleset(c.required));
    gh.hosted("octo/demo").set("rulesets", std::move(rulesets));
    // add_pull appends to the list, so the previous case's pull request 7 has to go first or there
    // would be two with that number.
    gh.hosted("octo/demo").set("pulls", Value::array());
    gh.save();
    // "def7" differs from the pull request's head abc7, which is how the double shows a push
    // between the pages; an empty string leaves the head where it was.
    add_pull(7, {{"contexts", long_rollup(c.failing)},
                 {"stuck_cursor", Value(c.stuck)},
                 {"rollup_head", Value(c.moved ? "def7" : "")}});
    // The count below must cover this case's prose read alone; the JSON read runs only after the
    // counting is done.
    gh.clear_calls();
    CmdResult r = standings({url(7)}, c.review ? std::vector<std::string>{"--review"} : std::vector<std::string>{});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string line = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(line, url(7) + " — open; base main, head topic at abc7, ready for review; checks " + c.verdict) << r.out;
    // One query for the batch, one for the rest of the rollup.
    int graphql = 0;
    for (const auto& call : gh.calls()) graphql += call.size() >= 2 && call[0] == "api" && call[1] == "graphql";
    // Two holds for the stuck cursor as well: a cursor that does not advance ends the reading
    // instead of repeating it. The cost line must agree with the calls really made.
    EXPECT_EQ(graphql, 2);
    EXPECT_NE(r.out.find("cost: 2 graphql point(s)"), std::string::npos) << r.out;

    std::vector<std::string> json_args{"--json"};
    if (c.review) json_args.push_back("--review");
    CmdResult json = standings({url(7)}, json_args);
    ASSERT_EQ(json.exit_code, 0) << json.err;
    // The added "}" closes the standing right after its checks, so the match fails if the checks
    // object holds anything more than the case lists.
    EXPECT_NE(json.out.find(R"("checks":)" + c.json + "}"), std::string::npos) << json.out;
  }
}

}  // namespace
}  // namespace korvel::app
