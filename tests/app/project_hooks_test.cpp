// The gates a project keeps in its checkout run in a session's run clone: the configured hooks
// path when there is one, else the project's tracked ".githooks" directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/session_host.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::git;
using test_support::SessionHost;
using test_support::str;
using test_support::write_file;

// Git skips a hook file without an execute bit, so the mode is part of the fixture. `owner_all`
// replaces the whole mode with 0700, and git records the owner's execute bit when the file is
// committed, so a checkout of that commit gets a runnable hook too.
void write_hook(const fs::path& hook, const std::string& body) {
  fs::create_directories(hook.parent_path());
  write_file(hook, "#!/bin/sh\n" + body);
  fs::permissions(hook, fs::perms::owner_all);
}

// Each case builds its own host, so hooks and config from one case cannot reach the next. The
// verdict is read from the origin's main before and after the publish as well as from the exit
// code.
TEST(ProjectHooks, ThePrePushGateOfTheCheckoutDecidesWhetherASessionsWorkLands) {
  struct Case {
    const char* name;
    std::optional<std::string> tracked;     // .githooks/pre-push, committed on the base
    std::optional<std::string> configured;  // pre-push in a directory core.hooksPath names
    bool lands;
    std::string said;  // what the refusal passes on from the gate
  };
  // The refusing body writes to stderr, which is where the test later looks for the gate's words
  // in the publish output. The passing body leaves a line in a log, because a gate that exits 0 is
  // otherwise indistinguishable from one that was not run.
  const std::string refuse = "echo 'the project gate refuses this push' >&2\nexit 1\n";
  const std::string pass = "echo ran >> \"$KORVEL_TEST_HOOK_LOG\"\nexit 0\n";
  // In the last case the two gates disagree: the tracked one alone would let the work land, so the
  // refusal shows that the configured directory was consulted.
  const Case cases[] = {
      {"a tracked gate that refuses", refuse, std::nullopt, false, "the project gate refuses this push"},
      {"a tracked gate that passes", pass, std::nullopt, true, ""},
      {"a configured gate before the tracked one", pass, refuse, false, "the project gate refuses this push"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHost host;
    const fs::path log = host.home.path() / "hook.log";
    host.env["KORVEL_TEST_HOOK_LOG"] = log.string();
    write_file(host.home.path() / "rules.yml",
               "version: 4\ndefault: {publication: local-direct, approvals: none}\nrules: []\n");
    if (c.tracked) {
      write_hook(host.work / ".githooks" / "pre-push", *c.tracked);
      git(host.work, {"add", "-A"});
      git(host.work, {"commit", "-q", "-m", "chore: the project's gates"});
      // This setup push goes through even when the tracked gate refuses, since git does not look
      // in `.githooks` by itself.
      git(host.work, {"push", "-q", "origin", "main"});
    }
    if (c.configured) {
      const fs::path shared = host.home.path() / "shared-hooks";
      write_hook(shared / "pre-push", *c.configured);
      // Set only after the setup push, because git honours `core.hooksPath` directly and a
      // refusing hook there would stop that push. The setting lives in the checkout's local
      // config, which a clone does not copy.
      git(host.work, {"config", "core.hooksPath", shared.string()});
    }
    // Read after the gates are pushed; taken earlier, their own commit would make main look moved
    // in a case where the session's work was refused.
    const std::string before = host.git_out(host.repo.origin, {"rev-parse", "main"});

    auto opened = host.open();
    const fs::path worktree = str(opened, "worktree");
    write_file(worktree / "work.txt", "the session's work\n");
    git(worktree, {"add", "-A"});
    git(worktree, {"commit", "-q", "-m", "feat: the session's work"});
    auto published = host.korvel({"publish", str(opened, "token"), "--title", "feat: the session's work"});

    const std::string after = host.git_out(host.repo.origin, {"rev-parse", "main"});
    if (c.lands) {
      EXPECT_EQ(published.exit_code, 0) << published.err;
      EXPECT_NE(after, before);
      // An unmoved log would mean the work landed because no gate was consulted, which the exit
      // code and the moved main cannot tell apart from a pass.
      EXPECT_TRUE(fs::exists(log)) << "the gate never ran";
    } else {
      EXPECT_NE(published.exit_code, 0) << published.out;
      EXPECT_EQ(after, before) << "a branch the gate refuses landed";
      EXPECT_NE(published.err.find(c.said), std::string::npos) << published.err;
    }
  }
}

// A gate the work under test can rewrite does not judge it: whatever a session's branch makes of
// the hooks the project keeps in its tree, they run as the base carries them.
TEST(ProjectHooks, TheBranchUnderTestCannotRewriteItsGate) {
  struct Case {
    const char* name;
    std::optional<std::string> configured;  // core.hooksPath, relative to the tree; else the tracked .githooks
    std::string base_gate;                  // the pre-push hook the base carries
    // An empty value here means deletion, whereas an empty `configured` means only that the
    // default directory is used.
    std::optional<std::string> branch_gate; // what the branch makes of it; none: the branch removes it
    bool lands;
  };
  const std::string refuse = "echo 'the project gate refuses this push' >&2\nexit 1\n";
  const std::string pass = "exit 0\n";
  // The base's gate and the branch's version give opposite answers, so the outcome tells which
  // ran. With base `refuse` and branch `pass`, running the branch's copy would land the work; with
  // the two swapped, it would block work that is expected to land.
  const Case cases[] = {
      {"a tracked gate that refuses, rewritten to pass", std::nullopt, refuse, pass, false},
      {"a tracked gate that refuses, removed", std::nullopt, refuse, std::nullopt, false},
      {"a tracked gate that passes, rewritten to refuse", std::nullopt, pass, refuse, true},
      {"a gate in the tree's configured hooks path, rewritten to pass", "ci-hooks", refuse, pass, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHost host;
    write_file(host.home.path() / "rules.yml",
               "version: 4\ndefault: {publication: local-direct, approvals: none}\nrules: []\n");
    const std::string place = c.configured.value_or(".githooks");
    write_hook(host.work / place / "pre-push", c.base_gate);
    git(host.work, {"add", "-A"});
    git(host.work, {"commit", "-q", "-m", "chore: the project's gates"});
    git(host.work, {"push", "-q", "origin", "main"});
    // Git resolves a relative hooks path against the directory the hook runs in, so inside a
    // session's worktree `ci-hooks` would name the branch's own copy. As above, it is set after
    // the push so that the base's refusing gate does not stop the setup.
    if (c.configured) git(host.work, {"config", "core.hooksPath", *c.configured});
    const std::string before = host.git_out(host.repo.origin, {"rev-parse", "main"});
    // The audit names what runs: the base's copy, not the file in a worktree.
    auto audit = host.korvel({"repos", "--audit-gates"});
    EXPECT_NE(audit.out.find("merge-path coverage: pre-push hook at " + (host.work / place / "pre-push").string() +
                             " as the base carries it, never the published work's own copy"),
              std::string::npos)
        << audit.out << audit.err;

    auto opened = host.open();
    const fs::path worktree = str(opened, "worktree");
    write_file(worktree / "work.txt", "the session's work\n");
    // Both the rewrite and the removal have to be part of the branch's commit; `add -A` stages a
    // deletion as well as a change.
    if (c.branch_gate) write_hook(worktree / place / "pre-push", *c.branch_gate);
    else fs::remove(worktree / place / "pre-push");
    git(worktree, {"add", "-A"});
    // `--no-verify` skips the pre-commit and commit-msg hooks only. It has no bearing on pre-push,
    // the gate being tested.
    git(worktree, {"commit", "-q", "--no-verify", "-m", "feat: the session's work"});
    auto published = host.korvel({"publish", str(opened, "token"), "--title", "feat: the session's work"});

    const std::string after = host.git_out(host.repo.origin, {"rev-parse", "main"});
    if (c.lands) {
      EXPECT_EQ(published.exit_code, 0) << published.err;
      EXPECT_NE(after, before);
    } else {
      EXPECT_NE(published.exit_code, 0) << published.out;
      EXPECT_EQ(after, before) << "the branch's own copy of its gate passed it";
      // The text comes from the base's hook body, so the failure is tied to that gate and not to
      // some other error in publishing.
      EXPECT_NE(published.err.find("the project gate refuses this push"), std::string::npos) << published.err;
    }
  }
}

// The project's tracked commit-msg hook judges the subject a local-direct publication or recovery
// lands: a subject it refuses does not land, and the refusal names the hook.
TEST(ProjectHooks, TheTrackedCommitMsgHookJudgesTheSubjectThatLands) {
  struct Case {
    const char* name;
    bool recover;  // a preserved branch of interrupted work recovered by name, else a session published
    std::string subject;
    bool lands;
    bool rewrites = false;  // the branch makes the hook accept everything
  };
  // The hook looks for the word "refuses", so "feat: a subject the project refuses" fails while
  // "feat: the session's work" and "feat: the recovered work" pass.
  const Case cases[] = {
      {"a session's subject the hook refuses", false, "feat: a subject the project refuses", false},
      {"a session's subject the hook accepts", false, "feat: the session's work", true},
      {"a recovered subject the hook refuses", true, "feat: a subject the project refuses", false},
      {"a recovered subject the hook accepts", true, "feat: the recovered work", true},
      {"a session's subject the hook refuses, on a branch that rewrote it", false,
       "feat: a subject the project refuses", false, true},
      {"a recovered subject the hook refuses, on a branch that rewrote it", true, "feat: a subject the project refuses",
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHost host;
    write_file(host.home.path() / "rules.yml",
               "version: 4\ndefault: {publication: local-direct, approvals: none}\nrules: []\n");
    // Git hands a commit-msg hook the path of the message file as `$1`, and this one searches that
    // file.
    write_hook(host.work / ".githooks" / "commit-msg",
               "if grep -q 'refuses' \"$1\"; then echo 'the project refuses this subject' >&2; exit 1; fi\nexit 0\n");
    // A pre-push gate that passes leaves the commit-msg hook as the only project gate here that
    // can refuse.
    write_hook(host.work / ".githooks" / "pre-push", "exit 0\n");
    git(host.work, {"add", "-A"});
    git(host.work, {"commit", "-q", "-m", "chore: the project's gates"});
    git(host.work, {"push", "-q", "origin", "main"});
    const std::string before = host.git_out(host.repo.origin, {"rev-parse", "main"});

    test_support::CmdResult published;
    if (c.recover) {
      git(host.work, {"checkout", "-q", "-b", "halfway"});
      // Committed on `halfway` only; the later checkout of main puts the base's version back in
      // the tree.
      if (c.rewrites) write_hook(host.work / ".githooks" / "commit-msg", "exit 0\n");
      write_file(host.work / "work.txt", "the recovered work\n");
      git(host.work, {"add", "-A"});
      // Skipping the commit hooks lets the refused subject into the branch's history, so the
      // judgement is left to the recovery.
      git(host.work, {"commit", "-q", "--no-verify", "-m", c.subject});
      write_file(host.work / "work.txt", "the recovered work, further\n");
      // The branch ends in an incomplete commit whose message the hook would accept. Checking just
      // the tip's "wip: further" would therefore miss the refused subject one commit below it.
      git(host.work, {"commit", "-q", "--no-verify", "-am", "wip: further\n\nKorvel-Status: incomplete"});
      git(host.work, {"checkout", "-q", "main"});
      published = host.korvel({"recover", "halfway", "--repo", host.work.string(), "--term-scope-empty"});
    } else {
      auto opened = host.open();
      const fs::path worktree = str(opened, "worktree");
      write_file(worktree / "work.txt", "the session's work\n");
      if (c.rewrites) write_hook(worktree / ".githooks" / "commit-msg", "exit 0\n");
      git(worktree, {"add", "-A"});
      git(worktree, {"commit", "-q", "--no-verify", "-m", c.subject});
      // No `--title` is given, unlike in the tests above, so the subject expected to land is the
      // one on the session's commit.
      published = host.korvel({"publish", str(opened, "token")});
    }

    const std::string after = host.git_out(host.repo.origin, {"rev-parse", "main"});
    if (c.lands) {
      EXPECT_EQ(published.exit_code, 0) << published.out << published.err;
      EXPECT_NE(after, before);
      // For a recovered branch this also shows that the tip of main carries the finished commit's
      // subject, not "wip: further".
      EXPECT_EQ(host.git_out(host.repo.origin, {"log", "-1", "--format=%s", "main"}), c.subject);
    } else {
      EXPECT_NE(published.exit_code, 0) << published.out;
      EXPECT_EQ(after, before) << "a subject the hook refuses landed";
      // Two checks: the refusal says which hook objected, and it passes on the hook's own words.
      EXPECT_NE(published.err.find("commit-msg hook"), std::string::npos) << published.err;
      EXPECT_NE(published.err.find("the project refuses this subject"), std::string::npos) << published.err;
    }
  }
}

}  // namespace
}  // namespace korvel::app
