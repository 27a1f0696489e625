// `change reopen` and `change retarget` through the built program: the origin is a local bare
// repository, the gh double holds the same branches and the pull requests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ids/ids.hpp"
#include "records/json.hpp"
#include "standings_world.hpp"

namespace korvel::app {
namespace {

using records::Value;
using test_support::CmdResult;
using test_support::git;

class ReopenRetarget : public test_support::StandingsWorld {
 protected:
  // A closed pull request 11 whose base "feature/base" was deleted on the origin; the checkout
  // still holds the commit it was at.
  std::string closed_with_deleted_base(bool draft = false) {
    const std::string at = pushed_branch("feature/base", "base.txt", "base\n");
    git(bare, {"update-ref", "-d", "refs/heads/feature/base"});
    add_pull(11, {{"base", Value("feature/base")}, {"state", Value("CLOSED")}, {"base_deleted", Value(true)},
                  {"draft", Value(draft)}});
    return at;
  }
  CmdResult reopen(const std::string& at, std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"change", "reopen", url(11), "--restore-base-at", at};
    args.insert(args.end(), more.begin(), more.end());
    return korvel(args);
  }
  CmdResult retarget(std::uint64_t n, const std::string& base, std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"change", "retarget", url(n), "--base", base};
    args.insert(args.end(), more.begin(), more.end());
    return korvel(args);
  }
  std::vector<Value> change_events(std::uint64_t n) const { return events("change-" + ids::short_id(url(n))); }
};

TEST_F(ReopenRetarget, ReopenRestoresTheBaseThenReopens) {
  const std::string at = closed_with_deleted_base();
  CmdResult r = reopen(at);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, url(11) + " reopened over feature/base, restored on the origin\n"
                             "cost: 2 graphql point(s), 1 REST request(s)\n");
  EXPECT_EQ(rev(bare, "refs/heads/feature/base"), at);
  EXPECT_EQ(gh.pull("octo/demo", 11).find("state")->as_string(), "OPEN");
  auto e = change_events(11);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].find("kind")->as_string(), "change-reopened");
  EXPECT_EQ(records::to_compact(*e[0].find("payload")),
            R"({"change_url":")" + url(11) + R"(","restored_base":"feature/base","at":")" + at + R"("})");
  EXPECT_EQ(e[0].find("labels")->find("identity")->as_string(), kIdentity);

  // Now open: a second reopen is refused before git or the origin is asked anything.
  gh.clear_calls();
  CmdResult again = reopen(at, {"--json"});
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_EQ(again.err, "korvel: invalid input: " + url(11) + " is open, not closed, so there is nothing to reopen. Nothing was written\n");
  EXPECT_TRUE(host_writes().empty());
}

TEST_F(ReopenRetarget, ReopenRefusals) {
  const std::string at = closed_with_deleted_base();
  add_pull(12, {{"state", Value("MERGED")}, {"merge_commit", Value("m12")}});
  add_pull(13, {{"state", Value("CLOSED")}});  // its base main still exists
  struct Case {
    std::string change, commit, message;
  };
  const std::string upper = [&] {
    std::string s = at;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  const std::string missing(40, 'e');
  const std::vector<Case> cases = {
      {url(11), at.substr(0, 12),
       "\"" + at.substr(0, 12) + "\" is not a commit id; pass the full id of the commit to restore the base at"},
      {url(12), at, url(12) + " is merged, not closed, so there is nothing to reopen. Nothing was written"},
      {url(13), at,
       "the origin of github.com/octo/demo still holds \"main\", the base of " + url(13) +
           ", so there is no deleted base to restore. Nothing was written"},
      {url(11), missing,
       missing + " is not a commit " + work.string() +
           " holds or can fetch from its origin, so \"feature/base\" cannot be restored at it. Nothing was written"},
      {"42", at, ""},
  };
  for (const auto& c : cases) {
    CmdResult r = korvel({"change", "reopen", c.change, "--restore-base-at", c.commit});
    EXPECT_EQ(r.exit_code, 2) << c.change << " " << r.err;
    if (!c.message.empty()) {
      EXPECT_EQ(r.err, "korvel: invalid input: " + c.message + "\n");
    }
  }
  EXPECT_EQ(rev(bare, "refs/heads/feature/base"), "");
  EXPECT_TRUE(host_writes().empty());

  // A full id in capitals names the same commit.
  CmdResult r = reopen(upper, {"--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"change":")" + url(11) +
                       R"(","restored_base":"feature/base","cost":{"graphql_points":2,"rest_requests":1}})"
                       "\n");
}

TEST_F(ReopenRetarget, ABaseCreatedMeanwhileIsNeverOverwritten) {
  const std::string at = closed_with_deleted_base();
  // Somebody else creates the base between the listing and the push (the origin's own hook
  // does it just before the update): the lease refuses, and nothing is reopened.
  const std::string theirs = pushed_branch("theirs", "t.txt", "t\n");
  const auto hook = bare / "hooks" / "pre-receive";
  test_support::write_file(hook, "#!/bin/sh\nenv -u GIT_QUARANTINE_PATH git update-ref refs/heads/feature/base " +
                                     theirs + "\nexit 0\n");
  std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
  CmdResult r = reopen(at);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(r.err.rfind("korvel: push rejected: the origin of github.com/octo/demo declined restoring \"feature/base\" at " +
                            at + ": ",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find(". Nothing was reopened\n"), std::string::npos) << r.err;
  EXPECT_EQ(rev(bare, "refs/heads/feature/base"), theirs);
  EXPECT_EQ(gh.pull("octo/demo", 11).find("state")->as_string(), "CLOSED");
  EXPECT_TRUE(host_writes().empty());
}

TEST_F(ReopenRetarget, RetargetMovesOntoABaseTheOriginHolds) {
  pushed_branch("next", "n.txt", "n\n");
  add_pull(12);
  CmdResult r = retarget(12, "next");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, url(12) + " moved from main onto next\ncost: 2 graphql point(s), 1 REST request(s)\n");
  EXPECT_EQ(gh.pull("octo/demo", 12).find("base")->as_string(), "next");
  auto e = change_events(12);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(records::to_compact(*e[0].find("payload")),
            R"({"change_url":")" + url(12) + R"(","from":"main","to":"next","outcome":"retargeted","body_written":false})");

  // Onto the base it has: nothing is sent.
  gh.clear_calls();
  CmdResult same = retarget(12, "next", {"--json"});
  ASSERT_EQ(same.exit_code, 0) << same.err;
  EXPECT_EQ(same.out, R"({"change":")" + url(12) +
                          R"(","from":"next","to":"next","outcome":"unchanged","cost":{"graphql_points":1,"rest_requests":0}})"
                          "\n");
  EXPECT_TRUE(host_writes().empty());
  e = change_events(12);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1].find("payload")->find("outcome")->as_string(), "unchanged");
  EXPECT_FALSE(e[1].find("payload")->find("body_written")->as_bool());

  // The same base with a description sends the description.
  const auto body = dir.path() / "body.md";
  test_support::write_file(body, "new description\n");
  CmdResult described = retarget(12, "next", {"--body-file", body.string()});
  ASSERT_EQ(described.exit_code, 0) << described.err;
  EXPECT_EQ(described.out.rfind(url(12) + " already targets next\n", 0), 0u) << described.out;
  EXPECT_EQ(gh.pull("octo/demo", 12).find("body")->as_string(), "new description\n");
  e = change_events(12);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[2].find("payload")->find("outcome")->as_string(), "unchanged");
  EXPECT_TRUE(e[2].find("payload")->find("body_written")->as_bool());
}

TEST_F(ReopenRetarget, RetargetTakesTheNumberHoweverItIsWritten) {
  pushed_branch("next", "n.txt", "n\n");
  add_pull(461);
  struct Case {
    std::string spelling;
    std::string base;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"https://github.com/octo/demo/pull/0461", "next", url(461) + " moved from main onto next\n"},
      {"https://github.com/octo/demo/pull/00461/", "next", url(461) + " already targets next\n"},
      {url(461), "main", url(461) + " moved from next onto main\n"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.spelling);
    CmdResult r = korvel({"change", "retarget", c.spelling, "--base", c.base});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), c.said);
    // Every move is recorded on the one stream of the change request.
    EXPECT_EQ(change_events(461).size(), i + 1);
  }
}

TEST_F(ReopenRetarget, RetargetRefusals) {
  add_pull(12);
  add_pull(13, {{"state", Value("MERGED")}, {"merge_commit", Value("m13")}});
  add_pull(14, {{"state", Value("CLOSED")}});
  pushed_branch("next", "n.txt", "n\n");
  const auto leak = dir.path() / "leak.md";
  test_support::write_file(leak, "built on the gizmo internals\n");
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string message;  // the start of standard error
  };
  const std::vector<Case> cases = {
      {{"change", "retarget", url(12), "--base", "nowhere"}, 2,
       "korvel: invalid input: the origin of github.com/octo/demo holds no branch \"nowhere\", so " + url(12) +
           " cannot target it. Nothing was written\n"},
      {{"change", "retarget", url(12), "--base", "a..b"}, 2,
       "korvel: invalid input: the base is \"a..b\" is a name git would not accept\n"},
      {{"change", "retarget", url(13), "--base", "next"}, 2,
       "korvel: invalid input: " + url(13) + " has merged into \"main\", so its base cannot change. Nothing was written\n"},
      {{"change", "retarget", url(14), "--base", "next"}, 2,
       "korvel: invalid input: " + url(14) +
           " is closed, and a closed change request's base cannot change: reopen it first — `korvel change reopen` "
           "restores a deleted base and reopens it. Nothing was written\n"},
      {{"change", "retarget", url(12), "--base", "next", "--remove-restored-base"}, 2,
       "korvel: invalid input: \"main\" is not a base `korvel change reopen` restored on " + url(12) +
           ", so --remove-restored-base will not delete it. Nothing was written\n"},
      {{"change", "retarget", url(12), "--base", "main", "--remove-restored-base"}, 2,
       "korvel: invalid input: " + url(12) +
           " already targets \"main\", so no base is left behind for --remove-restored-base to delete. Nothing was "
           "written\n"},
      {{"change", "retarget", url(12), "--base", "next", "--body-file", leak.string()}, 1, "korvel: gate failed: "},
      // The body file is read before the URL's repository is looked at.
      {{"change", "retarget", "https://example.com/x", "--base", "next", "--body-file", (dir.path() / "none").string()},
       2, "korvel: invalid input: cannot read the change request's body from "},
      {{"change", "retarget", "12", "--base", "next"}, 2, "korvel: invalid input: 12 is not a change request's URL"},
  };
  for (const auto& c : cases) {
    CmdResult r = korvel(c.args);
    EXPECT_EQ(r.exit_code, c.exit) << c.args[2] << " " << r.err;
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
  }
  EXPECT_TRUE(host_writes().empty());
  EXPECT_EQ(gh.pull("octo/demo", 12).find("base")->as_string(), "main");
}

TEST_F(ReopenRetarget, ARestoredBaseIsDeletedOnlyFromItsOwnChangeRequest) {
  const std::string at = closed_with_deleted_base();
  ASSERT_EQ(reopen(at).exit_code, 0);
  // Another change request on the same base name: reopen did not restore it there.
  add_pull(15, {{"base", Value("feature/base")}});
  CmdResult other = retarget(15, "main", {"--remove-restored-base"});
  EXPECT_EQ(other.exit_code, 2) << other.err;
  EXPECT_NE(other.err.find("is not a base `korvel change reopen` restored on " + url(15)), std::string::npos);
  EXPECT_EQ(rev(bare, "refs/heads/feature/base"), at);

  CmdResult r = retarget(11, "main", {"--remove-restored-base"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind(url(11) + " moved from feature/base onto main\n", 0), 0u) << r.out;
  EXPECT_EQ(rev(bare, "refs/heads/feature/base"), "");
}

TEST_F(ReopenRetarget, ARestoredBaseAlreadyGoneIsReportedAfterTheMove) {
  const std::string at = closed_with_deleted_base();
  ASSERT_EQ(reopen(at).exit_code, 0);
  git(bare, {"update-ref", "-d", "refs/heads/feature/base"});
  CmdResult r = retarget(11, "main", {"--remove-restored-base"});
  EXPECT_EQ(r.exit_code, 2) << r.out;
  EXPECT_EQ(r.err, "korvel: invalid input: " + url(11) +
                       " moved onto \"main\", and the restored base \"feature/base\" is already gone from the origin, so "
                       "there was nothing to delete\n");
  EXPECT_EQ(gh.pull("octo/demo", 11).find("base")->as_string(), "main");
}

}  // namespace
}  // namespace korvel::app
