// The change verbs against a change request the host has merged or closed, through the built
// program with the gh double as the host: whether it is named by its URL or by the session that
// opened it, and also when the host's list of open change requests still lists it (a list that
// lags the merge), nothing is written to it and nothing calls it open.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/command_world.hpp"
#include "support/github_ids.hpp"
#include "workspace/liveness.hpp"
#include "workspace/session_store.hpp"

namespace korvel::app {
namespace {

using records::Value;
using test_support::CmdResult;
using test_support::git;
using test_support::write_file;

class ClosedChangeWrites : public test_support::CommandWorld {
 protected:
  void SetUp() override {
    build_world({.hosted_origin = true});
    quick_checks();
    write_file(home.path() / "rules.yml",
               "version: 4\ndefault: {publication: change-open, approvals: none, drafts: {disabled: true}}\nrules: []\n");
  }
  // A session with one commit of its own, published: its change request is open on the host.
  std::string published_session(const std::string& token, const std::string& branch) {
    stored_session(token, branch);
    CmdResult r = korvel({"publish", token, "--term-scope-empty"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto at = r.out.find("https://github.com/o/n/pull/");
    EXPECT_NE(at, std::string::npos) << r.out;
    return at == std::string::npos ? std::string() : r.out.substr(at, r.out.find_first_of(" \n", at) - at);
  }
  // Sets the pull request's members and gives it one conversation comment to answer.
  void set_pull(const std::string& url, const std::vector<std::pair<std::string, Value>>& members) {
    gh.reload();
    const std::string number = url.substr(url.rfind('/') + 1);
    for (Value& pull : gh.hosted("o/n").find("pulls")->as_array()) {
      if (records::to_compact(*pull.find("number")) != number) continue;
      for (const auto& [key, value] : members) pull.set(key, value);
      auto comment = records::parse_json(R"({"id":")" + test_support::comment_node_id("IC", 500) +
                                         R"(","databaseId":500,"author":{"login":"mona"},"body":"why?","url":")" +
                                         url + R"(#issuecomment-500","createdAt":"2026-01-01T00:00:00Z",)"
                                               R"("updatedAt":"2026-01-01T00:00:00Z","lastEditedAt":null,"replyTo":null})");
      Value comments = Value::array();
      comments.push(*comment);
      pull.set("comments", std::move(comments));
      pull.set("threads", Value::array());
    }
    gh.save();
  }
  // The calls that wrote to a pull request.
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    for (const auto& call : gh.calls()) {
      bool write = call.size() >= 2 && call[0] == "pr" && (call[1] == "ready" || call[1] == "edit" || call[1] == "merge");
      for (const auto& w : call) write = write || w == "POST" || w == "PATCH";
      if (write) {
        std::string line;
        for (const auto& w : call) line += w + " ";
        out.push_back(line);
      }
    }
    return out;
  }
};

TEST_F(ClosedChangeWrites, NoVerbWritesToAChangeRequestTheHostHasMergedOrClosed) {
  struct Case {
    std::string situation;
    std::string token, branch;
    std::vector<std::pair<std::string, Value>> pull;
    std::string word;  // what the host says the change request is
  };
  const std::vector<Case> cases = {
      {"merged", "s-00000000d001", "merged-one", {{"state", Value("MERGED")}, {"merge_commit", Value("0123")}}, "merged"},
      {"closed", "s-00000000d002", "closed-one", {{"state", Value("CLOSED")}}, "closed"},
      {"merged, and the list of open ones still lists it",
       "s-00000000d003",
       "lagging-one",
       {{"state", Value("MERGED")}, {"merge_commit", Value("0456")}, {"listed_as", Value("OPEN")}},
       "merged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.situation);
    const std::string url = published_session(c.token, c.branch);
    ASSERT_FALSE(url.empty());
    set_pull(url, c.pull);
    gh.clear_calls();
    const std::string none = "session " + c.token + " has no open change request from " + c.branch + " into main";

    CmdResult by_url = korvel({"change", "reply", url, "--comment", test_support::comment_node_id("IC", 500), "--key",
                               "k1", "--body", "b", "--term-scope-empty"});
    EXPECT_EQ(by_url.exit_code, 2) << by_url.out << by_url.err;
    EXPECT_NE(by_url.err.find(url + " is " + c.word + " on the host, so no reply was posted"), std::string::npos)
        << by_url.err;

    CmdResult by_token = korvel({"change", "reply", c.token, "--comment", test_support::comment_node_id("IC", 500),
                                 "--key", "k2", "--body", "b", "--term-scope-empty"});
    EXPECT_EQ(by_token.exit_code, 2) << by_token.out << by_token.err;
    EXPECT_NE(by_token.err.find(none), std::string::npos) << by_token.err;

    CmdResult described = korvel({"change", "describe", c.token, "--body", "new body", "--term-scope-empty"});
    EXPECT_EQ(described.exit_code, 2) << described.out << described.err;
    EXPECT_NE(described.err.find(none), std::string::npos) << described.err;

    CmdResult readied = korvel({"change", "ready", c.token});
    EXPECT_EQ(readied.exit_code, 2) << readied.out << readied.err;
    EXPECT_NE(readied.err.find(none), std::string::npos) << readied.err;

    CmdResult shown = korvel({"change", "show", c.token});
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_EQ(shown.out, "session " + c.token + " has no open change request on the host\n");

    CmdResult status = korvel({"status", c.token});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(status.out.find("open for review"), std::string::npos) << status.out;
    EXPECT_EQ(status.out.find("  state: open\n"), std::string::npos) << status.out;

    EXPECT_EQ(writes(), std::vector<std::string>{});
  }
}

// When gh fails, change show says nothing of the change request's state: no "open", no "no open
// change request", only that the host was not answered, and why.
TEST_F(ClosedChangeWrites, ChangeShowAnswersNothingWhenTheHostCannotBeAsked) {
  const std::string url = published_session("s-00000000d201", "unasked");
  ASSERT_FALSE(url.empty());
  gh.script({"pr", "list"}, 1, "", "HTTP 502: bad gateway\n", 0, true);
  gh.script({"pr", "view"}, 1, "", "HTTP 502: bad gateway\n", 0, true);
  gh.script({"api", "graphql"}, 1, "", "HTTP 502: bad gateway\n", 0, true);
  CmdResult shown = korvel({"change", "show", "s-00000000d201"});
  EXPECT_NE(shown.exit_code, 0) << shown.out;
  EXPECT_EQ(shown.out, "");
  EXPECT_NE(shown.err.find("502"), std::string::npos) << shown.err;
  EXPECT_EQ(shown.err.find("open for review"), std::string::npos) << shown.err;
  EXPECT_EQ(shown.err.find("has no open change request"), std::string::npos) << shown.err;
  gh.clear_scripts();
}

// The host reports a merge that did not reach the base the session publishes into: the change
// request was retargeted and merged into another base, or the merge commit it names is one the
// origin lacks. Neither is a landing: publishing again does not call the work published, status
// does not call it landed, and a standings read journals no landing.
TEST_F(ClosedChangeWrites, AMergeTheBaseDoesNotCarryIsNoLanding) {
  git(work, {"push", "-q", bare.string(), "main:develop"});
  struct Case {
    std::string situation;
    std::string token, branch;
    std::function<void(const std::string& number)> merge;
  };
  const std::vector<Case> cases = {
      {"retargeted and merged into develop", "s-00000000d101", "elsewhere",
       [&](const std::string& number) {
         CmdResult moved = test_support::run(
             {gh.program().string(), "api", "repos/o/n/pulls/" + number, "--method", "PATCH", "-f", "base=develop"}, {},
             env);
         ASSERT_EQ(moved.exit_code, 0) << moved.err;
         CmdResult merged =
             test_support::run({gh.program().string(), "pr", "merge", number, "--repo", "o/n", "--squash"}, {}, env);
         ASSERT_EQ(merged.exit_code, 0) << merged.err;
       }},
      {"merged with a commit the origin lacks", "s-00000000d102", "phantom",
       [&](const std::string& number) {
         gh.reload();
         for (Value& pull : gh.hosted("o/n").find("pulls")->as_array()) {
           if (records::to_compact(*pull.find("number")) != number) continue;
           pull.set("merged_head", Value(rev(bare, "phantom")));
           pull.set("state", Value("MERGED"));
           pull.set("merge_commit", Value(std::string(40, '7')));
           pull.set("merged_at", Value("2026-01-02T00:00:00Z"));
         }
         gh.save();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.situation);
    const std::string url = published_session(c.token, c.branch);
    ASSERT_FALSE(url.empty());
    const std::string main_before = rev(bare, "main");
    c.merge(url.substr(url.rfind('/') + 1));
    EXPECT_EQ(rev(bare, "main"), main_before);

    CmdResult standings = korvel({"change", "standings", identity, "--root", "main", "--change", url});
    EXPECT_EQ(standings.exit_code, 0) << standings.err;
    CmdResult status = korvel({"status", c.token, "--json"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(status.out.find("\"state\":\"landed\""), std::string::npos) << status.out;
    const std::string stream = test_support::read_file(home.path() / "streams" / (c.token + ".ndjson"));
    EXPECT_EQ(stream.find("\"change-merged\""), std::string::npos) << stream;

    CmdResult again = korvel({"publish", c.token, "--draft", "--term-scope-empty"});
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_EQ(again.out.find("nothing to publish"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("https://github.com/o/n/pull/"), std::string::npos) << again.out;
  }
}

}  // namespace
}  // namespace korvel::app
