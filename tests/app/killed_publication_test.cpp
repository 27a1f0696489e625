// A publication or recovery killed at a chosen point, through the built program with the gh double
// as the host: running what status then advises, as often as it advises something, leaves the work
// landed, or open on the host, exactly once.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "records/json.hpp"
#include "support/command_world.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using records::Value;
using test_support::CmdResult;
using test_support::git;
using test_support::write_file;

// Each row of the table below is one instance, in a world of its own.
class KilledPublication : public test_support::CommandWorld, public ::testing::WithParamInterface<std::size_t> {
 protected:
  void SetUp() override {
    build_world({.hosted_origin = true});
    quick_checks();
  }
  // A branch of the checkout with one complete commit and one interrupted step after it; the
  // checkout stays on main.
  void interrupted_branch(const std::string& name) const {
    git(work, {"checkout", "-q", "-b", name, "main"});
    write_file(work / (name + ".txt"), name + "\n");
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", "feat: " + name});
    write_file(work / (name + ".txt"), name + ", further\n");
    git(work, {"commit", "-q", "-am", "wip: further\n\nKorvel-Status: incomplete"});
    git(work, {"checkout", "-q", "main"});
  }
  // Every pull request of `branch` reports one passed check.
  void checks_pass(const std::string& branch) {
    gh.reload();
    for (Value& pull : gh.hosted("o/n").find("pulls")->as_array()) {
      if (pull.find("head")->as_string() != branch) continue;
      pull.set("rollup", *records::parse_json(
                             R"([{"__typename":"CheckRun","name":"ci","status":"COMPLETED","conclusion":"SUCCESS"}])"));
      pull.set("checks", *records::parse_json(R"([{"name":"ci","required":true}])"));
    }
    gh.save();
  }
  Value status_of(const std::string& reference) const {
    CmdResult said = korvel({"status", reference, "--json"});
    EXPECT_EQ(said.exit_code, 0) << said.out << said.err;
    auto parsed = records::parse_json(said.out);
    EXPECT_TRUE(parsed.ok()) << said.out;
    return parsed.ok() ? *parsed : Value::object();
  }
  // A change-open session published and killed while it watches its draft's checks, which pass
  // once it is gone; until then status advises nothing, and afterwards it says they concluded.
  void killed_watching_its_draft(const std::string& token, const std::string& branch) {
    stored_session(token, branch);
    killed_while_watching({"publish", token, "--term-scope-empty"}, token, branch);
  }
  // The same for a branch published by name, with no session.
  void killed_watching_its_branch_draft(const std::string& branch) {
    git(work, {"checkout", "-q", "-b", branch, "main"});
    write_file(work / (branch + ".txt"), branch + "\n");
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", "feat: " + branch});
    git(work, {"checkout", "-q", "main"});
    killed_while_watching({"publish-branch", branch, "--repo", work.string(), "--term-scope-empty"}, branch, branch);
  }
  void killed_while_watching(std::vector<std::string> publishing, const std::string& reference,
                             const std::string& branch) {
    const std::vector<std::string> checks_read = {"pr",  "view",   next_pull_number(), "--repo",
                                                  "o/n", "--json", "headRefOid,statusCheckRollup"};
    platform::Child killed = started_until_asked(std::move(publishing), checks_read);
    const Value watched = status_of(reference);
    EXPECT_EQ(records::to_compact(*watched.find("next")->find("command")), "null") << records::to_compact(watched);
    killed.kill_and_wait();
    gh.clear_scripts();
    checks_pass(branch);
    CmdResult said = korvel({"status", reference});
    EXPECT_NE(said.out.find("awaiting-checks — it was held as a draft while its required checks ran, and they have "
                            "concluded"),
              std::string::npos)
        << said.out;
  }
  // Killed once the host has opened its change request and before the publication recorded it: at
  // the read of the new change request's head, the call after `pr create`.
  void killed_after_opening(std::vector<std::string> publishing, const std::string& branch) {
    const std::string number = next_pull_number();
    started_until_asked(std::move(publishing), {"pr", "view", number, "--repo", "o/n", "--json", "headRefOid"})
        .kill_and_wait();
    gh.clear_scripts();
    ASSERT_EQ(pulls_of(branch), 1) << "the host opened it";
  }
  static std::string state_of(const Value& status) {
    const Value* publication = status.find("publication");
    const Value* state = publication ? publication->find("state") : nullptr;
    return state && state->is_string() ? state->as_string() : "";
  }

 protected:
  struct Case {
    std::string situation;
    std::string policy;
    std::string branch;
    std::string token;                        // a session's, else the branch is recovered by name
    std::function<void(Case&)> kill;          // runs the command and kills it at the named point
    std::string first_state;                  // the publication state status first says, when it matters
    std::string because;                      // how status's first reason begins, when it matters
    std::vector<std::string> first_advice;    // the command status advises first (empty: none)
    std::string answered;                     // how what it advises first answers
    std::string settled;                      // the state the work ends in: "landed" or "open"
    std::function<void(const Case&)> after;   // what else holds once it settled
  };
  std::string before;  // origin's main before the row's kill

  // The rows: each kill, what status first says and advises, and where the work settles.
  std::vector<Case> rows() {
    std::vector<Case> cases = {
        {"a change-open draft whose watcher was killed, its checks passing since, approvals none",
         "{publication: change-open, approvals: none}", "watched-none", "s-00000000e001",
         [&](Case& c) { killed_watching_its_draft(c.token, c.branch); },
         "", "", {"korvel", "publish", "s-00000000e001"}, "change request open at https://github.com/o/n/pull/", "open",
         [&](const Case& c) {
           const Value pull = pull_of(c.branch);
           ASSERT_TRUE(pull.find("draft")) << records::to_compact(pull);
           EXPECT_EQ(records::to_compact(*pull.find("draft")), "false") << "the draft was lifted";
         }},
        {"a change-open draft whose watcher was killed, its checks passing since, approvals required",
         "{publication: change-open, approvals: required}", "watched-required", "s-00000000e002",
         [&](Case& c) { killed_watching_its_draft(c.token, c.branch); },
         "", "", {"korvel", "publish", "s-00000000e002"},
         "change request's checks are green at https://github.com/o/n/pull/", "open",
         [&](const Case& c) {
           const Value pull = pull_of(c.branch);
           ASSERT_TRUE(pull.find("draft")) << records::to_compact(pull);
           EXPECT_EQ(records::to_compact(*pull.find("draft")), "true") << "kept as a draft for its user's review";
           const Value status = status_of(c.token);
           EXPECT_EQ(records::to_compact(*status.find("next")->find("command")), "null") << records::to_compact(status);
         }},
        {"a change-open draft of a branch published by name whose watcher was killed, its checks passing since",
         "{publication: change-open, approvals: none}", "watched-by-name", "",
         [&](Case& c) { killed_watching_its_branch_draft(c.branch); },
         "", "", {"korvel", "publish-branch", "watched-by-name", "--repo", work.string()},
         "change request open at https://github.com/o/n/pull/", "open",
         [&](const Case& c) {
           const Value pull = pull_of(c.branch);
           ASSERT_TRUE(pull.find("draft")) << records::to_compact(pull);
           EXPECT_EQ(records::to_compact(*pull.find("draft")), "false") << "the draft was lifted";
         }},
        {"a change-open draft of a branch published by name whose watcher was killed, approvals required",
         "{publication: change-open, approvals: required}", "watched-by-name-required", "",
         [&](Case& c) { killed_watching_its_branch_draft(c.branch); },
         "", "", {"korvel", "publish-branch", "watched-by-name-required", "--repo", work.string()},
         "change request's checks are green at https://github.com/o/n/pull/", "open",
         [&](const Case& c) {
           const Value pull = pull_of(c.branch);
           ASSERT_TRUE(pull.find("draft")) << records::to_compact(pull);
           EXPECT_EQ(records::to_compact(*pull.find("draft")), "true") << "kept as a draft for its user's review";
           const Value status = status_of(c.branch);
           EXPECT_EQ(records::to_compact(*status.find("next")->find("command")), "null") << records::to_compact(status);
         }},
        // The host opened the draft, and the publication died before it recorded that it had: the
        // draft is the session's publication, taken up where it stopped.
        {"a change-open publication killed between opening its draft and recording it",
         "{publication: change-open, approvals: none}", "unrecorded", "s-00000000e004",
         [&](Case& c) {
           stored_session(c.token, c.branch);
           killed_after_opening({"publish", c.token, "--term-scope-empty"}, c.branch);
           checks_pass(c.branch);
         },
         "open", "", {"korvel", "publish", "s-00000000e004"}, "change request open at https://github.com/o/n/pull/",
         "open",
         [&](const Case& c) {
           const Value pull = pull_of(c.branch);
           ASSERT_TRUE(pull.find("draft")) << records::to_compact(pull);
           EXPECT_EQ(records::to_compact(*pull.find("draft")), "false") << "the draft was lifted";
           const Value status = status_of(c.token);
           EXPECT_EQ(records::to_compact(*status.find("next")->find("command")), "null") << records::to_compact(status);
         }},
        {"a change-open publication of a branch by name killed between opening its draft and recording it",
         "{publication: change-open, approvals: none}", "unrecorded-by-name", "",
         [&](Case& c) {
           git(work, {"checkout", "-q", "-b", c.branch, "main"});
           write_file(work / (c.branch + ".txt"), c.branch + "\n");
           git(work, {"add", "-A"});
           git(work, {"commit", "-q", "-m", "feat: " + c.branch});
           git(work, {"checkout", "-q", "main"});
           killed_after_opening({"publish-branch", c.branch, "--repo", work.string(), "--term-scope-empty"}, c.branch);
           checks_pass(c.branch);
         },
         "open", "", {"korvel", "publish-branch", "unrecorded-by-name", "--repo", work.string()},
         "change request open at https://github.com/o/n/pull/", "open",
         [&](const Case& c) {
           const Value pull = pull_of(c.branch);
           ASSERT_TRUE(pull.find("draft")) << records::to_compact(pull);
           EXPECT_EQ(records::to_compact(*pull.find("draft")), "false") << "the draft was lifted";
         }},
        {"a direct publication killed just after it recorded the host's merge",
         "{publication: change-direct, approvals: none, drafts: {disabled: true}}", "merged-direct", "s-00000000e003",
         [&](Case& c) {
           stored_session(c.token, c.branch);
           const fs::path reached = dir.path() / "merged-direct.reached";
           git_hangs_after("*' commit --allow-empty '*", reached);
           platform::Child killed =
               started_until({"publish", c.token, "--term-scope-empty"}, [&] { return fs::exists(reached); });
           killed.kill_and_wait();
         },
         "", "", {"korvel", "session", "close", "s-00000000e003"}, "", "landed",
         [&](const Case& c) {
           // The session the kill left open stands landed, is closed as status advised, and nothing
           // more lands.
           const Value closed = status_of(c.token);
           EXPECT_EQ(records::to_compact(*closed.find("session")->find("state")), "\"closed\"")
               << records::to_compact(closed);
           EXPECT_EQ(landed_since(before).size(), 1u);
           EXPECT_EQ(pulls_of(c.branch), 1);
           EXPECT_EQ(state_of(status_of(c.token)), "landed");
         }},
        {"a recovery killed after its push, under change-direct",
         "{publication: change-direct, approvals: none, drafts: {disabled: true}}", "halfway", "",
         [&](Case& c) {
           interrupted_branch(c.branch);
           platform::Child killed = started_until_asked(
               {"recover", c.branch, "--repo", work.string(), "--term-scope-empty"}, {"pr", "create"}, true);
           killed.kill_and_wait();
           gh.clear_scripts();
           const std::string pushed = rev(bare, "refs/heads/" + c.branch);
           ASSERT_FALSE(pushed.empty()) << "the recovery was killed after its push";
           EXPECT_EQ(git(bare, {"log", "-1", "--format=%s", pushed}),
                     "chore: attest verified recovery of preserved work\n");
           c.after = [this, pushed](const Case& done) {
             const Value pull = pull_of(done.branch);
             ASSERT_TRUE(pull.find("merged_head")) << records::to_compact(pull);
             EXPECT_EQ(pull.find("merged_head")->as_string(), pushed)
                 << "the attestation pushed was taken up, not written again";
           };
         },
         "", "", {"korvel", "recover", "halfway", "--repo", work.string()}, "merged at https://github.com/o/n/pull/",
         "landed", {}},
        // The change request of a recovery is open on the host: the branch here still carries its
        // unattested step, so only a recovery takes it up.
        {"a recovery killed once its change request opened, under change-direct",
         "{publication: change-direct, approvals: none, drafts: {disabled: true}}", "halfway-opened", "",
         [&](Case& c) {
           interrupted_branch(c.branch);
           const std::string number = next_pull_number();
           started_until_asked({"recover", c.branch, "--repo", work.string(), "--term-scope-empty"},
                               {"pr", "view", number, "--repo", "o/n", "--json", "headRefOid,statusCheckRollup"})
               .kill_and_wait();
           gh.clear_scripts();
           ASSERT_EQ(pulls_of(c.branch), 1) << "the recovery was killed after its change request opened";
           const std::string pushed = rev(bare, "refs/heads/" + c.branch);
           c.after = [this, pushed](const Case& done) {
             const Value pull = pull_of(done.branch);
             ASSERT_TRUE(pull.find("merged_head")) << records::to_compact(pull);
             EXPECT_EQ(pull.find("merged_head")->as_string(), pushed)
                 << "the attestation pushed was taken up, not written again";
           };
         },
         "open", "", {"korvel", "recover", "halfway-opened", "--repo", work.string()},
         "merged at https://github.com/o/n/pull/", "landed", {}},
        {"a recovery killed between opening its draft and recording it, under change-open",
         "{publication: change-open, approvals: none}", "halfway-drafted", "",
         [&](Case& c) {
           interrupted_branch(c.branch);
           killed_after_opening({"recover", c.branch, "--repo", work.string(), "--term-scope-empty"}, c.branch);
           checks_pass(c.branch);
         },
         "open", "", {"korvel", "recover", "halfway-drafted", "--repo", work.string()},
         "change request open at https://github.com/o/n/pull/", "open", {}},
        {"a recovery killed after its push, under local-direct", "{publication: local-direct, approvals: none}",
         "halfway-local", "",
         [&](Case& c) {
           interrupted_branch(c.branch);
           // The gate that lets a recovery attest: a pre-push hook of the checkout that passes.
           write_file(work / ".git" / "hooks" / "pre-push", "#!/bin/sh\nexit 0\n");
           fs::permissions(work / ".git" / "hooks" / "pre-push", fs::perms::owner_all, fs::perm_options::add);
           const fs::path reached = dir.path() / "halfway-local.reached";
           git_hangs_after("*' push '*':refs/heads/main '*", reached);
           platform::Child killed = started_until({"recover", c.branch, "--repo", work.string(), "--term-scope-empty"},
                                                  [&] { return fs::exists(reached); });
           killed.kill_and_wait();
           ASSERT_EQ(landed_since(before).size(), 1u) << "the recovery was killed after its push";
         },
         "", "", {"korvel", "recover", "halfway-local", "--repo", work.string()}, "merged at ", "landed", {}},
    };
    // A merging publication killed before it asked the host to merge: status names the publication
    // that takes it up, and that lands it.
    struct Unmerged {
      std::string situation, policy, branch, token;
      std::vector<std::string> held;  // the call the kill comes at, after "pr"; "{n}" is the pull's number
    };
    const std::vector<Unmerged> unmerged = {
        {"a direct publication killed while its checks were read",
         "{publication: change-direct, approvals: none, drafts: {disabled: true}}", "killed-direct", "s-00000000c003",
         {"view", "{n}", "--repo", "o/n", "--json", "headRefOid,statusCheckRollup"}},
        {"an auto-merging publication killed while its draft's checks were read",
         "{publication: change-auto, approvals: none}", "killed-auto", "s-00000000c004",
         {"view", "{n}", "--repo", "o/n", "--json", "headRefOid,statusCheckRollup"}},
        {"an auto-merging publication killed after recording the merge and before the host armed it",
         "{publication: change-auto, approvals: none, drafts: {disabled: true}}", "unqueued-auto", "s-00000000c006",
         {"merge", "{n}", "--repo", "o/n", "--squash", "--auto"}},
        {"a direct publication killed after recording the merge and before the host merged it",
         "{publication: change-direct, approvals: none, drafts: {disabled: true}}", "unqueued-direct", "s-00000000c007",
         {"merge", "{n}", "--repo", "o/n", "--squash"}},
    };
    for (const Unmerged& u : unmerged) {
      const std::string word = u.policy.find("change-direct") != std::string::npos ? "change-direct" : "change-auto";
      cases.push_back(
          {u.situation, u.policy, u.branch, u.token,
           [&, u, word](Case& c) {
             stored_session(c.token, c.branch);
             const std::string number = next_pull_number();
             std::vector<std::string> held = {"pr"};
             for (const auto& w : u.held) held.push_back(w == "{n}" ? number : w);
             // The merge is asked with the head it is held to after these words.
             started_until_asked({"publish", c.token, "--term-scope-empty"}, held, true).kill_and_wait();
             gh.clear_scripts();
             c.because = "https://github.com/o/n/pull/" + number + " is open on the host, and its " + word +
                         " publication stopped before asking the host to merge it, so nothing lands it until it is "
                         "published again: that takes it up where it stopped and lands it";
           },
           "open", "", {"korvel", "publish", u.token}, "merged at https://github.com/o/n/pull/", "landed", {}});
    }
    return cases;
  }

  // Kills as the row says, then runs what status advises, as often as it advises something.
  void run_row(Case c) {
    SCOPED_TRACE(c.situation);
    write_rules(c.policy);
    before = rev(bare, "refs/heads/main");
    c.kill(c);
    const std::string reference = c.token.empty() ? c.branch : c.token;

    std::vector<std::vector<std::string>> advised;
    Value status = status_of(reference);
    if (!c.first_state.empty()) {
      EXPECT_EQ(state_of(status), c.first_state) << records::to_compact(status);
    }
    if (!c.because.empty()) {
      const Value* because = status.find("next") ? status.find("next")->find("because") : nullptr;
      ASSERT_TRUE(because && because->is_string()) << records::to_compact(status);
      EXPECT_EQ(because->as_string().rfind(c.because, 0), 0u) << because->as_string();
    }
    for (int round = 0; round < 3; ++round) {
      const Value* command = status.find("next") ? status.find("next")->find("command") : nullptr;
      if (!command || !command->is_string()) break;
      std::vector<std::string> words;
      std::istringstream split(command->as_string());
      for (std::string word; split >> word;) words.push_back(word);
      advised.push_back(words);
      ASSERT_FALSE(words.empty());
      CmdResult ran = korvel(std::vector<std::string>(words.begin() + 1, words.end()));
      EXPECT_EQ(ran.exit_code, 0) << command->as_string() << "\n" << ran.out << ran.err;
      if (round == 0) {
        EXPECT_EQ(ran.out.rfind(c.answered, 0), 0u) << ran.out << ran.err;
      }
      status = status_of(reference);
    }
    if (c.first_advice.empty()) {
      EXPECT_TRUE(advised.empty()) << "status advised " << records::to_compact(status);
    } else {
      EXPECT_FALSE(advised.empty()) << "status advised nothing: " << records::to_compact(status);
      if (!advised.empty()) {
        EXPECT_EQ(advised.front(), c.first_advice);
      }
    }
    EXPECT_EQ(state_of(status), c.settled) << records::to_compact(status);
    if (c.settled == "landed") {
      EXPECT_EQ(landed_since(before).size(), 1u) << "the work landed once";
    } else {
      EXPECT_TRUE(landed_since(before).empty()) << "nothing landed";
    }
    EXPECT_EQ(pulls_of(c.branch), c.policy.find("change-") != std::string::npos ? 1 : 0);
    if (c.after) c.after(c);
  }
};

constexpr std::size_t kRows = 15;

TEST_P(KilledPublication, WhatStatusAdvisesAfterAKillLeavesTheWorkLandedOrOpenOnce) {
  std::vector<Case> all = rows();
  ASSERT_EQ(all.size(), kRows) << "one instance a row";
  run_row(std::move(all[GetParam()]));
}

INSTANTIATE_TEST_SUITE_P(Rows, KilledPublication, ::testing::Range<std::size_t>(0, kRows));

}  // namespace
}  // namespace korvel::app
