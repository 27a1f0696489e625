// `integrate` through the built program, run inside a registered checkout with a local bare origin.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/session_host.hpp"

namespace korvel::app {
namespace {


namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::SessionHost;
using test_support::write_file;

class IntegrateCommand : public ::testing::Test {
 protected:
  SessionHost host;

  void local_direct() const {
    write_file(host.home.path() / "rules.yml",
               "version: 4\ndefault: {publication: local-direct, approvals: none}\nrules: []\n");
  }
  CmdResult integrate(std::vector<std::string> args) const {
    args.insert(args.begin(), {KORVEL_BINARY, "integrate"});
    return test_support::run(args, host.work, host.env);
  }
  // A local branch off main with one commit; the checkout stays on main.
  std::string branch(const std::string& name, const std::string& file, const std::string& text,
                     const std::string& message) const {
    git(host.work, {"checkout", "-q", "-b", name, "main"});
    write_file(host.work / file, text);
    git(host.work, {"add", "-A"});
    git(host.work, {"commit", "-q", "-m", message});
    git(host.work, {"checkout", "-q", "main"});
    return host.git_out(host.work, {"rev-parse", name});
  }
  std::string tip(const fs::path& repo, const std::string& rev) const { return host.git_out(repo, {"rev-parse", rev}); }
};

// Under a change-request policy the refusal advises publish-branch only for the branches it can
// publish: never the base, a branch that is not there, a name git refuses, or a name twice.
TEST_F(IntegrateCommand, ThePolicyRefusalAdvisesOnlyBranchesThatCanBePublished) {
  branch("p1", "p1.txt", "one\n", "feat: one");
  branch("p2", "p2.txt", "two\n", "feat: two");
  const std::string repo = host.work.string();
  auto advice = [&](const std::string& b) { return "`korvel publish-branch " + b + " --repo " + repo + "`"; };
  struct Case {
    std::vector<std::string> args;
    std::string ends;  // how the refusal ends, after "land locally"
  };
  const std::vector<Case> cases = {
      {{"p1", "p2"}, ", or publish each branch through its change-request path: " + advice("p1") + ", " + advice("p2")},
      {{"p1", "main", "gone", "a..b", "p1", "p2"},
       ", or publish each branch through its change-request path: " + advice("p1") + ", " + advice("p2")},
      {{"main", "gone"}, "; none of the branches named is a branch of " + repo +
                             " that can be published, and `korvel recoverable` lists this identity's unpublished "
                             "branches"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size());
    CmdResult r = integrate(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("its publication policy resolves to change-open (from the default; rules: "),
              std::string::npos)
        << r.err;
    const std::string tail = "Set publication: local-direct for it there to land locally" + c.ends + "\n";
    ASSERT_GE(r.err.size(), tail.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
  }
}

TEST_F(IntegrateCommand, RefusalsNameWhatToRunNext) {
  branch("p1", "p1.txt", "one\n", "feat: one");
  local_direct();
  struct Case {
    std::vector<std::string> args;
    std::string fragment;
  } cases[] = {
      {{"a..b"}, "a..b is not a valid branch name; `korvel recoverable` lists every preserved branch"},
      {{"p1", "main"}, "the base branch main cannot also be a candidate"},
      {{"p1", "gone"}, host.work.string() + " has no local branch gone;"},
      {{"p1", "p1"}, "a branch is offered to the train twice"},
  };
  const std::string before = tip(host.work, "main");
  for (const auto& c : cases) {
    CmdResult r = integrate(c.args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find(c.fragment), std::string::npos) << r.err;
  }
  write_file(host.work / "scratch.txt", "nobody recorded this\n");
  CmdResult dirty = integrate({"p1", "--push"});
  EXPECT_EQ(dirty.exit_code, 2);
  EXPECT_NE(dirty.err.find("the base worktree " + host.work.string() +
                           " is dirty; the train advances that base and will not build on work nobody recorded. "
                           "Commit or stash what it holds, then re-run `korvel integrate p1 --push`"),
            std::string::npos)
      << dirty.err;
  EXPECT_EQ(tip(host.work, "main"), before);
}

TEST_F(IntegrateCommand, ACandidateAnotherWorktreeHoldsStopsTheTrainBeforeAnythingLands) {
  local_direct();
  branch("p1", "p1.txt", "one\n", "feat: one");
  branch("p2", "p2.txt", "two\n", "feat: two");
  git(host.work, {"checkout", "-q", "p2"});
  for (const char* f : {"p2b.txt", "p2c.txt"}) {
    write_file(host.work / f, "more\n");
    git(host.work, {"add", "-A"});
    git(host.work, {"commit", "-q", "-m", std::string("feat: ") + f});
  }
  git(host.work, {"checkout", "-q", "main"});
  const std::string before = tip(host.work, "main");
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> start, finish;
  } cases[] = {
      {"checked out", {}, {}},
      {"a stopped rebase", {{"rebase", "-q", "--exec", "false", "HEAD~1"}}, {{"rebase", "--abort"}}},
      {"a bisect", {{"bisect", "start"}, {"bisect", "bad"}, {"bisect", "good", "main"}}, {{"bisect", "reset"}}},
  };
  test_support::TempDir spare{"korvel-linked"};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    git(host.work, {"worktree", "add", "-q", (spare.path() / std::to_string(n)).string(), "p2"});
    const fs::path linked = fs::canonical(spare.path() / std::to_string(n++));
    for (const auto& step : c.start) test_support::git_result(linked, step);
    CmdResult r = integrate({"p1", "p2"});
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(linked.string() + " holds p2 (checked out, or under a stopped rebase or bisect), and the "
                         "train builds each candidate in a worktree of its own;"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("then re-run `korvel integrate p1 p2`"), std::string::npos) << r.err;
    EXPECT_EQ(tip(host.work, "main"), before) << "nothing landed";
    for (const auto& step : c.finish) git(linked, step);
    git(host.work, {"worktree", "remove", "--force", linked.string()});
  }
}

TEST_F(IntegrateCommand, LandsInOrderSkipsWhatCannotLandAndGivesItsBranchBack) {
  local_direct();
  branch("p1", "shared.txt", "one\n", "feat: one");
  const std::string p2 = branch("p2", "shared.txt", "two\n", "feat: two");
  const std::string p3 = branch("p3", "other.txt", "three\n", "fix: three");
  git(host.work, {"checkout", "-q", "-b", "p4", "main"});
  write_file(host.work / "p4.txt", "four\n");
  git(host.work, {"add", "-A"});
  git(host.work, {"commit", "-q", "-m", "wip\n\nKorvel-Status: incomplete"});
  git(host.work, {"checkout", "-q", "main"});
  const std::string origin_main = tip(host.repo.origin, "main");

  CmdResult train = integrate({"p1", "p2", "p3", "p4"});
  ASSERT_EQ(train.exit_code, 0) << train.err;
  EXPECT_EQ(train.out,
            "Integration train for main:\n"
            "  p1: merged\n"
            "  p2: skipped (conflict with an earlier candidate in shared.txt)\n"
            "  p3: merged\n"
            "  p4: skipped (incomplete provenance (1 unattested commit(s)); this branch belongs to `korvel recover p4 "
            "--repo " +
                host.work.string() +
                "`)\n"
                "Base advanced: yes\n"
                "Pushed: no\n");
  EXPECT_NE(train.err.find("korvel: warning: nothing on this identity's merge path runs a gate"), std::string::npos);
  // One squashed commit per landed candidate, on the checkout's own branch; the origin is untouched.
  EXPECT_EQ(host.git_out(host.work, {"log", "--format=%s", "-3", "main"}), "fix: three\nfeat: one\ninitial");
  EXPECT_EQ(tip(host.repo.origin, "main"), origin_main);
  // The skipped candidate keeps its tip: the base merges made to build it are gone again.
  EXPECT_EQ(tip(host.work, "p2"), p2);
  EXPECT_NE(tip(host.work, "p3"), p3);  // a landed candidate keeps the merges it was built with
  EXPECT_FALSE(fs::exists(host.home.path() / "workspaces" / "integrations") &&
               !fs::is_empty(host.home.path() / "workspaces" / "integrations"));

  // Again with --push: nothing new lands, so nothing is pushed, and the branch is left as it was.
  const std::string p1 = tip(host.work, "p1");
  CmdResult again = integrate({"p1", "--push"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(tip(host.work, "p1"), p1);
  // What the first train landed is still only local, and the answer says so and how to send it.
  EXPECT_EQ(again.out, "Integration train for main:\n  p1: already-merged\nBase advanced: no\nPushed: no\n"
                       "Not on origin: main holds 2 commit(s) that origin/main lacks; push them with `git -C " +
                           host.work.string() + " push origin refs/heads/main:refs/heads/main`\n");
  EXPECT_EQ(tip(host.repo.origin, "main"), origin_main);

  branch("p5", "p5.txt", "five\n", "feat: five");
  CmdResult pushed = integrate({"p5", "--push"});
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  EXPECT_EQ(pushed.out, "Integration train for main:\n  p5: merged\nBase advanced: yes\nPushed: yes\n");
  EXPECT_EQ(tip(host.repo.origin, "main"), tip(host.work, "main"));
}

TEST_F(IntegrateCommand, AConflictWithTheBaseListsTenPathsAndCountsTheRest) {
  local_direct();
  git(host.work, {"checkout", "-q", "-b", "wide", "main"});
  for (int i = 0; i < 11; ++i) write_file(host.work / ("f" + std::to_string(10 + i) + ".txt"), "branch\n");
  git(host.work, {"add", "-A"});
  git(host.work, {"commit", "-q", "-m", "feat: wide"});
  const std::string wide = tip(host.work, "wide");
  git(host.work, {"checkout", "-q", "main"});
  for (int i = 0; i < 11; ++i) write_file(host.work / ("f" + std::to_string(10 + i) + ".txt"), "base\n");
  git(host.work, {"add", "-A"});
  git(host.work, {"commit", "-q", "-m", "feat: base side"});
  git(host.work, {"push", "-q", "origin", "main"});

  CmdResult train = integrate({"wide"});
  ASSERT_EQ(train.exit_code, 0) << train.err;
  EXPECT_NE(train.out.find("  wide: skipped (conflict with the current base in f10.txt, f11.txt, f12.txt, f13.txt, "
                           "f14.txt, f15.txt, f16.txt, f17.txt, f18.txt, f19.txt, and 1 more)\n"),
            std::string::npos)
      << train.out;
  EXPECT_NE(train.out.find("Base advanced: no\n"), std::string::npos);
  EXPECT_EQ(tip(host.work, "wide"), wide);
}

// Where no hook of a checkout, a merge or a commit would run, the candidates are built and landed
// without checking the tree out anywhere (a full checkout per merge is what a large tree pays
// for); with such a hook the merges and commits are made in worktrees, so the hook runs as before.
// Either way the same lands.
TEST(IntegrateWithoutCheckout, BuildsAndLandsWithNoWorktreeUnlessAHookWouldRun) {
  struct Landed {
    std::string log, main_subjects, main_tree, p2_subject, p2_tree;
    bool hook_ran = false;
  };
  auto train = [](const std::string& hook) {
    SessionHost w;
    write_file(w.home.path() / "rules.yml",
               "version: 4\ndefault: {publication: local-direct, approvals: none}\nrules: []\n");
    const fs::path ran = w.home.path() / "hook-ran";
    if (!hook.empty()) {
      const fs::path file = w.work / ".git" / "hooks" / hook;
      write_file(file, "#!/bin/sh\ntouch '" + ran.string() + "'\n");
      fs::permissions(file, fs::perms::owner_all, fs::perm_options::add);
    }
    for (const auto& [name, file] : std::vector<std::pair<std::string, std::string>>{{"p1", "one.txt"}, {"p2", "two.txt"}}) {
      git(w.work, {"checkout", "-q", "-b", name, "main"});
      write_file(w.work / file, name + "\n");
      git(w.work, {"add", "-A"});
      git(w.work, {"commit", "-q", "-m", "feat: " + name + "\n\nbody  \n\n\n"});
      git(w.work, {"checkout", "-q", "main"});
    }
    const fs::path log = w.home.path() / "git.log";
    test_support::log_git_calls(w.home.path() / "bin", log, w.env);
    CmdResult r = test_support::run({KORVEL_BINARY, "integrate", "p1", "p2"}, w.work, w.env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Integration train for main:\n  p1: merged\n  p2: merged\nBase advanced: yes\nPushed: no\n");
    // The checkout's own files follow its branch.
    EXPECT_EQ(test_support::read_file(w.work / "two.txt"), "p2\n");
    EXPECT_EQ(w.git_out(w.work, {"status", "--porcelain"}), "");
    return Landed{test_support::read_file(log), w.git_out(w.work, {"log", "--format=%s%n%b|", "-3", "main"}),
                  w.git_out(w.work, {"rev-parse", "main^{tree}"}), w.git_out(w.work, {"log", "--format=%s", "-1", "p2"}),
                  w.git_out(w.work, {"rev-parse", "p2^{tree}"}), fs::exists(ran)};
  };
  struct Row {
    std::string hook;
    bool worktrees;
  };
  const Landed plain = train("");
  EXPECT_EQ(plain.log.find("worktree add"), std::string::npos) << plain.log;
  EXPECT_EQ(plain.log.find("checkout"), std::string::npos) << plain.log;
  EXPECT_EQ(plain.main_subjects, "feat: p2\n|\nfeat: p1\n|\ninitial\n|");
  // The second candidate was built on the first: its branch now ends in that merge.
  EXPECT_EQ(plain.p2_subject, "Merge integration train main into p2");
  for (const Row& row : {Row{"pre-push", false}, Row{"commit-msg", true}, Row{"post-checkout", true}}) {
    SCOPED_TRACE(row.hook);
    const Landed hooked = train(row.hook);
    EXPECT_EQ(hooked.log.find("worktree add") != std::string::npos, row.worktrees) << hooked.log;
    EXPECT_EQ(hooked.hook_ran, row.worktrees);
    EXPECT_EQ(plain.main_subjects, hooked.main_subjects);
    EXPECT_EQ(plain.main_tree, hooked.main_tree);
    EXPECT_EQ(plain.p2_subject, hooked.p2_subject);
    EXPECT_EQ(plain.p2_tree, hooked.p2_tree);
  }
}

// A train reads what it asks in process, as a publication does: no ancestry, existence or log
// question of a three-branch train starts git, and it lands what the hand steps land.
TEST_F(IntegrateCommand, ATrainReadsItsAnswersInProcess) {
  local_direct();
  for (const char* name : {"one", "two", "three"})
    branch(name, std::string(name) + ".txt", std::string(name) + "\n", std::string("feat: ") + name);
  // No GIT_ variable, as on a user's machine (any of them turns the in-process answers off); the
  // identity comes from the home's configuration instead.
  write_file(host.home.path() / ".gitconfig", "[user]\n\tname = A\n\temail = a@example.com\n");
  std::map<std::string, std::optional<std::string>> env = host.env;
  test_support::without_git_variables(env);
  const fs::path log = host.home.path() / "git-calls";
  test_support::log_git_calls(host.home.path() / "bin", log, env);
  CmdResult r = test_support::run({KORVEL_BINARY, "integrate", "one", "two", "three", "--push"}, host.work, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Pushed: yes"), std::string::npos) << r.out;
  for (const char* file : {"one.txt", "two.txt", "three.txt"})
    EXPECT_EQ(host.git_out(host.repo.origin, {"cat-file", "-t", "main:" + std::string(file)}), "blob");
  const std::string calls = test_support::read_file(log);
  std::map<std::string, int> verbs;
  std::istringstream lines(calls);
  for (std::string call; std::getline(lines, call);) ++verbs[call.substr(0, call.find(' '))];
  EXPECT_EQ(verbs["cat-file"], 0) << calls;
  EXPECT_EQ(verbs["log"], 0) << calls;
  for (const char* verb : {"merge-base", "rev-parse", "config"}) EXPECT_LE(verbs[verb], 1) << verb << "\n" << calls;
}

}  // namespace
}  // namespace korvel::app
