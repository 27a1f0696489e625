// What `status` says of a change request whose publication stopped before the host merged it,
// through the built program with the gh double as the host: the host refused the merge it was
// asked for. The change request stays open, nothing is queued to land it, and status names the
// command that takes it up again; once what the host refused on is mended, that command lands it.
// Publications killed before they asked are rows of the kill table (killed_publication_test.cpp).

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/command_world.hpp"
#include "workspace/session_store.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using records::Value;
using test_support::CmdResult;
using test_support::git;
using test_support::write_file;

class PublicationStopped : public test_support::CommandWorld {
 protected:
  void SetUp() override {
    build_world({.hosted_origin = true});
    quick_checks();
  }
  void rules(const std::string& policy) const { write_rules(policy); }
  workspace::Record session(const std::string& token, const std::string& branch) { return stored_session(token, branch); }
  // A branch of the checkout with one commit of its own; the checkout stays on main.
  void local_branch(const std::string& name) const {
    git(work, {"checkout", "-q", "-b", name, "main"});
    write_file(work / (name + ".txt"), name + "\n");
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", "feat: " + name});
    git(work, {"checkout", "-q", "main"});
  }
  // A pull request a person already opened from the branch, which the base branch's policy
  // keeps from being merged directly.
  void blocked_pull(int number, const std::string& head) {
    Value pull = Value::object();
    pull.set("number", Value(static_cast<std::int64_t>(number)));
    pull.set("head", Value(head));
    pull.set("base", Value("main"));
    pull.set("title", Value("feat: " + head));
    pull.set("state", Value("OPEN"));
    pull.set("blocked", Value(true));
    gh.hosted("o/n").find("pulls")->as_array().push_back(std::move(pull));
    gh.save();
  }
  void set_pull(int number, const std::string& key, Value value) {
    gh.reload();
    for (Value& pull : gh.hosted("o/n").find("pulls")->as_array())
      if (records::to_compact(*pull.find("number")) == std::to_string(number)) pull.set(key, value);
    gh.save();
  }
  CmdResult status(const std::string& reference) const { return korvel({"status", reference}); }
  static std::string next_of(const std::string& prose) {
    const auto at = prose.find("next:\n");
    return at == std::string::npos ? std::string() : prose.substr(at);
  }
};

TEST_F(PublicationStopped, StatusNamesTheCommandThatLandsWhatStopped) {
  struct Case {
    std::string situation;
    std::string policy;
    std::string branch;
    std::string token;                    // a session's, else the branch is published by name
    std::function<void()> stop;           // publishes, and stops it before the host merges
    std::string because;                  // the start of status's reason
    std::function<void()> mend;           // what the reason asks to be mended first, if anything
    std::string then = {};                // the reason goes on so after the head the merge was held to
  };
  const std::vector<Case> cases = {
      {"the host refuses a direct merge of a session's change request",
       "{publication: change-direct, approvals: none, drafts: {disabled: true}}", "refused", "s-00000000c001",
       [&] {
         session("s-00000000c001", "refused");
         blocked_pull(7, "refused");
         CmdResult r = korvel({"publish", "s-00000000c001", "--term-scope-empty"});
         EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
       },
       "the host refused the merge of https://github.com/o/n/pull/7 that its publication asked for (gh pr merge 7 "
       "--repo o/n --squash --match-head-commit ",
       [&] { set_pull(7, "blocked", Value(false)); },
       " failed: X Pull request o/n#7 is not mergeable: the base branch policy prohibits the merge.), so nothing is "
       "queued to land it and it stays open. Once what the host refused on is mended, publishing it again asks for "
       "the merge anew"},
      {"the host refuses a direct merge of a branch's change request",
       "{publication: change-direct, approvals: none, drafts: {disabled: true}}", "refused-branch", "",
       [&] {
         local_branch("refused-branch");
         blocked_pull(8, "refused-branch");
         CmdResult r = korvel({"publish-branch", "refused-branch", "--repo", work.string(), "--term-scope-empty"});
         EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
       },
       "the host refused the merge of https://github.com/o/n/pull/8",
       [&] { set_pull(8, "blocked", Value(false)); }},
      {"the host refuses to arm an auto-merge",
       "{publication: change-auto, approvals: none, drafts: {disabled: true}}", "unarmed", "s-00000000c002",
       [&] {
         session("s-00000000c002", "unarmed");
         gh.hosted("o/n").set("auto_merge_allowed", Value(false));
         gh.save();
         CmdResult r = korvel({"publish", "s-00000000c002", "--term-scope-empty"});
         EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
       },
       "the host refused the merge of https://github.com/o/n/pull/9 that its publication asked for (gh pr merge 9 "
       "--repo o/n --squash --auto --match-head-commit ",
       [&] {
         gh.reload();
         gh.hosted("o/n").set("auto_merge_allowed", Value(true));
         gh.save();
       },
       " failed: Message: Auto merge is not allowed for this repository"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.situation);
    rules(c.policy);
    c.stop();
    const std::string reference = c.token.empty() ? c.branch : c.token;
    const std::vector<std::string> again =
        c.token.empty() ? std::vector<std::string>{"publish-branch", c.branch, "--repo", work.string()}
                        : std::vector<std::string>{"publish", c.token};

    CmdResult said = status(reference);
    ASSERT_EQ(said.exit_code, 0) << said.err;
    EXPECT_NE(said.out.find("  state: open\n"), std::string::npos) << said.out;
    std::string command = "korvel";
    for (const auto& w : again) command += " " + w;
    EXPECT_EQ(next_of(said.out).rfind("next:\n  " + command + "\n  because: " + c.because, 0), 0u) << said.out;
    if (!c.then.empty()) {
      const std::string held = rev(bare, "refs/heads/" + c.branch);  // what the publication pushed
      EXPECT_NE(next_of(said.out).find(c.because + held + c.then), std::string::npos) << said.out;
    }

    if (c.mend) c.mend();
    CmdResult ran = korvel(again);
    EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
    EXPECT_EQ(ran.out.rfind("merged at https://github.com/o/n/pull/", 0), 0u) << ran.out;
    CmdResult after = status(reference);
    EXPECT_NE(after.out.find("  state: landed\n"), std::string::npos) << after.out;
  }
}

// A queued merge the host landed after its run root was freed: nothing here holds the branch any
// more, the host answers, and status says what it answered rather than that it could not ask.
TEST_F(PublicationStopped, AMergeTheHostLandedAfterTheRunRootWasFreedIsLanded) {
  rules("{publication: change-auto, approvals: none, drafts: {disabled: true}}");
  const workspace::Record record = session("s-00000000c010", "freed");
  blocked_pull(16, "freed");
  // The publication stops watching once its wait ends; the host keeps the merge armed.
  CmdResult armed = korvel({"publish", "s-00000000c010", "--term-scope-empty"});
  ASSERT_NE(armed.err.find("Its merge is armed"), std::string::npos) << armed.out << armed.err;
  CmdResult queued = status("s-00000000c010");
  EXPECT_NE(queued.out.find("  state: queued\n"), std::string::npos) << queued.out;

  set_pull(16, "blocked", Value(false));
  CmdResult merged = test_support::run({gh.program().string(), "pr", "merge", "16", "--repo", "o/n", "--squash"}, {}, env);
  ASSERT_EQ(merged.exit_code, 0) << merged.err;
  fs::remove_all(record.run_root);

  CmdResult said = status("s-00000000c010");
  ASSERT_EQ(said.exit_code, 0) << said.err;
  EXPECT_EQ(said.out.find("could not be asked"), std::string::npos) << said.out;
  EXPECT_NE(said.out.find("  state: landed\n"), std::string::npos) << said.out;
}

// An open session whose worktree is gone cannot publish, so status does not advise it: the branch,
// still in the session's clone, is published by name, and that command lands it.
TEST_F(PublicationStopped, ASessionWithoutItsWorktreeIsNotAdvisedToPublish) {
  rules("{publication: change-direct, approvals: none, drafts: {disabled: true}}");
  const workspace::Record record = session("s-00000000c011", "orphaned");
  fs::remove_all(record.worktree);
  CmdResult said = status("s-00000000c011");
  ASSERT_EQ(said.exit_code, 0) << said.err;
  const std::string command = "korvel publish-branch orphaned --repo " + work.string();
  EXPECT_EQ(next_of(said.out).rfind("next:\n  " + command + "\n", 0), 0u) << said.out;
  CmdResult ran = korvel({"publish-branch", "orphaned", "--repo", work.string(), "--term-scope-empty"});
  EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
  EXPECT_NE(status("s-00000000c011").out.find("  state: landed\n"), std::string::npos);
}

// A draft held for a reason under a merging policy did not stop: it waits for its user, and only
// lifting the draft lands it, which status names, and which runs as printed.
TEST_F(PublicationStopped, ADraftHeldForAReasonIsNotTakenForAStoppedPublication) {
  rules("{publication: change-direct, approvals: none}");
  session("s-00000000c005", "held");
  CmdResult published =
      korvel({"publish", "s-00000000c005", "--draft", "--draft-reason", "the design is still under review"});
  ASSERT_EQ(published.exit_code, 0) << published.err;
  CmdResult said = status("s-00000000c005");
  ASSERT_EQ(said.exit_code, 0) << said.err;
  EXPECT_NE(said.out.find("  state: open\n"), std::string::npos) << said.out;
  EXPECT_EQ(next_of(said.out).rfind("next:\n  korvel change ready s-00000000c005\n  because: "
                                    "https://github.com/o/n/pull/1 is held as a draft (the design is still under "
                                    "review), and a draft does not land",
                                    0),
            0u)
      << said.out;
  CmdResult ran = run_as_printed(printed_command("`korvel change ready s-00000000c005`"));
  EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
  gh.reload();
  EXPECT_FALSE(pull_of("held").find("draft") && pull_of("held").find("draft")->as_bool()) << ran.out;
}

}  // namespace
}  // namespace korvel::app
