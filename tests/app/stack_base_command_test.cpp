// `stack-base` through the built program, against a registered checkout with a local bare origin.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/session_host.hpp"
#include "journal/kinds.hpp"
#include "records/json.hpp"
#include "stream/stream.hpp"
#include "support/scoped_env.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::SessionHost;
using test_support::str;
using test_support::write_file;

constexpr const char* kBase = "agent/stack-base/plan-7/node-2";

class StackBaseCommand : public ::testing::Test {
 protected:
  SessionHost host;

  // A branch off main with one commit of `file`, pushed to the origin; the checkout stays on main.
  std::string parent(const std::string& name, const std::string& file, const std::string& text) {
    git(host.work, {"checkout", "-q", "-b", name, "main"});
    std::string tip = host.repo.commit(file, text, "feat: " + name);
    git(host.work, {"push", "-q", "origin", name});
    git(host.work, {"checkout", "-q", "main"});
    return tip;
  }
  CmdResult run(const std::vector<std::string>& parents, bool json = true) const {
    std::vector<std::string> args{"stack-base", host.work.string(), "--branch", kBase, "--root", "main"};
    for (const auto& p : parents) args.insert(args.end(), {"--parent", p});
    if (json) args.push_back("--json");
    return host.korvel(args);
  }
  std::string on_origin(const std::string& branch) const {
    return test_support::rev_of(host.repo.origin, branch);
  }
  static records::Value parsed(const CmdResult& r) {
    auto v = records::parse_json(r.out);
    EXPECT_TRUE(v.ok()) << r.out << r.err;
    return v.ok() ? *v : records::Value();
  }
  static std::string kind(const records::Value& answer) {
    const records::Value* o = answer.find("outcome");
    return o ? str(*o, "kind") : std::string();
  }
  // The payloads of the stack-base-assembled events in every stream of the home.
  std::vector<records::Value> assembled_events() const {
    std::vector<records::Value> out;
    for (const auto& e : fs::directory_iterator(host.home.path() / "streams")) {
      std::string token = e.path().stem().string();
      for (const auto& ev : host.events(token))
        if (str(ev, "kind") == "stack-base-assembled") out.push_back(*ev.find("payload"));
    }
    return out;
  }
};

TEST_F(StackBaseCommand, RefusalsComeBeforeAnythingIsWritten) {
  parent("p1", "p1.txt", "one\n");
  git(host.work, {"branch", "local-only", "main"});
  const std::string b = kBase;
  struct Case {
    std::string branch;
    std::string root;
    std::vector<std::string> parents;
    std::string fragment;
  } cases[] = {
      {b, "main", {"p1"}, "a stack base merges at least two parents and 1 was named, so nothing was assembled"},
      {b, "main", {"p1", "a..b"}, "a..b is not a valid branch name, so nothing was assembled or pushed"},
      {"main", "main", {"p1", "p2"}, "main is not in the stack-base namespace"},
      {"stack-base/a", "main", {"p1", "p2"}, "stack-base/a is not in the stack-base namespace"},
      {b, "main", {"p1", b}, "stack base " + b + " is also named as its own root or parent"},
      {b, "main", {"p1", "main"}, "main is named as both the root and a parent"},
      {b, "main", {"p1", "p2", "p1"}, "parent p1 is named twice"},
      {b, "nowhere", {"p1", "p2"}, "root nowhere is not a branch on the origin of"},
      {b, "main", {"p1", "local-only"}, "parent local-only is not a branch on the origin of"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"stack-base", host.work.string(), "--branch", c.branch, "--root", c.root};
    for (const auto& p : c.parents) args.insert(args.end(), {"--parent", p});
    CmdResult r = host.korvel(args);
    EXPECT_EQ(r.exit_code, 2) << c.fragment << "\n" << r.err;
    EXPECT_NE(r.err.find(c.fragment), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
  EXPECT_FALSE(fs::exists(host.home.path() / "sessions"));
  EXPECT_EQ(on_origin(kBase), "");
}

TEST_F(StackBaseCommand, CreatedThenUnchangedThenAdvanced) {
  std::string p1 = parent("p1", "p1.txt", "one\n");
  std::string p2 = parent("p2", "p2.txt", "two\n");

  CmdResult created = run({"p1", "p2"}, /*json=*/false);
  ASSERT_EQ(created.exit_code, 0) << created.err;
  std::string head = on_origin(kBase);
  EXPECT_EQ(created.out, "created: stack base \"" + std::string(kBase) + "\" at " + head +
                            ", cut from main and merging p1@" + p1 + ", p2@" + p2 + "; pushed with no change request\n");
  // One merge commit per branch, each with its trailer line.
  std::string messages = git(host.repo.origin, {"log", "--format=%B%x00", "main.." + std::string(kBase)});
  EXPECT_NE(messages.find("Merge p1 into stack base " + std::string(kBase) + "\n\nKorvel-Stack-Base: p1@" + p1),
            std::string::npos)
      << messages;
  EXPECT_NE(messages.find("Korvel-Stack-Base: p2@" + p2), std::string::npos);

  CmdResult same = run({"p1", "p2"});
  ASSERT_EQ(same.exit_code, 0) << same.err;
  EXPECT_EQ(same.out, "{\"branch\":\"" + std::string(kBase) + "\",\"head\":\"" + head +
                          "\",\"parents\":[{\"branch\":\"p1\",\"head\":\"" + p1 + "\"},{\"branch\":\"p2\",\"head\":\"" +
                          p2 + "\"}],\"outcome\":{\"kind\":\"unchanged\"}}\n");
  EXPECT_EQ(on_origin(kBase), head);

  // p2 moves on: one new merge, pushed forward.
  git(host.work, {"checkout", "-q", "p2"});
  std::string p2b = host.repo.commit("p2.txt", "two again\n", "fix: p2");
  git(host.work, {"push", "-q", "origin", "p2"});
  git(host.work, {"checkout", "-q", "main"});
  CmdResult advanced = run({"p1", "p2"});
  ASSERT_EQ(advanced.exit_code, 0) << advanced.err;
  auto answer = parsed(advanced);
  EXPECT_EQ(kind(answer), "advanced");
  EXPECT_EQ(str(answer, "head"), on_origin(kBase));
  EXPECT_EQ(git(host.repo.origin, {"rev-parse", std::string(kBase) + "^1"}).substr(0, 40), head);

  auto events = assembled_events();
  ASSERT_EQ(events.size(), 3u);
  std::vector<std::string> outcomes;
  for (const auto& e : events) outcomes.push_back(str(e, "outcome"));
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"advanced", "created", "unchanged"}));
  for (const auto& e : events) EXPECT_EQ(str(e, "root"), "main");
  // Every session the runs opened is closed.
  for (const auto& e : fs::directory_iterator(host.home.path() / "sessions"))
    EXPECT_EQ(str(host.record(e.path().stem().string()), "state"), "closed");
  (void)p2b;
}

TEST_F(StackBaseCommand, AConflictKeepsTheSessionAndTheResolutionUntilItIsCommitted) {
  std::string p1 = parent("p1", "shared.txt", "one\n");
  std::string p2 = parent("p2", "other.txt", "two\n");
  std::string p3 = parent("p3", "shared.txt", "three\n");

  CmdResult stopped = run({"p1", "p2", "p3"});
  ASSERT_EQ(stopped.exit_code, 3) << stopped.err;
  auto answer = parsed(stopped);
  EXPECT_EQ(kind(answer), "conflicted");
  const records::Value* outcome = answer.find("outcome");
  ASSERT_NE(outcome, nullptr);
  const std::string token = str(*outcome, "session");
  const records::Value* conflict = outcome->find("conflict");
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(str(*conflict, "base_commit"), p3);
  EXPECT_EQ(records::to_compact(*conflict->find("paths")), "[\"shared.txt\"]");
  fs::path worktree = str(host.record(token), "worktree");
  // The tip the merge stopped on carries both earlier merges.
  EXPECT_EQ(str(*conflict, "branch_tip"), host.git_out(worktree, {"rev-parse", "HEAD"}));
  EXPECT_EQ(str(answer, "head"), str(*conflict, "branch_tip"));
  EXPECT_EQ(on_origin(kBase), "");
  EXPECT_EQ(str(host.record(token), "state"), "open");
  CmdResult prose = run({"p1", "p2", "p3"}, /*json=*/false);
  EXPECT_EQ(prose.exit_code, 3);
  EXPECT_NE(prose.out.find("conflicted: stack base \"" + std::string(kBase) + "\" stopped merging " + p3 +
                           " on shared.txt; session " + token + " holds the merge in progress"),
            std::string::npos)
      << prose.out;
  EXPECT_NE(prose.err.find("korvel: resolve the conflict in " + worktree.string()), std::string::npos) << prose.err;

  // Half resolved, nothing staged: still conflicted, and the person's edit stays as it is.
  write_file(worktree / "shared.txt", "half done\n");
  CmdResult again = run({"p1", "p2", "p3"});
  EXPECT_EQ(again.exit_code, 3) << again.err;
  EXPECT_EQ(kind(parsed(again)), "conflicted");
  EXPECT_EQ(test_support::read_file(worktree / "shared.txt"), "half done\n");
  EXPECT_EQ(str(host.record(token), "state"), "open");

  // Resolved and staged, not committed: the run says what is left and changes nothing.
  write_file(worktree / "shared.txt", "one and three\n");
  git(worktree, {"add", "shared.txt"});
  CmdResult staged = run({"p1", "p2", "p3"});
  EXPECT_EQ(staged.exit_code, 3) << staged.err;
  EXPECT_NE(staged.err.find("session " + token + " holds the merge stack base " + std::string(kBase) +
                            " stopped on with every conflict staged and nothing committed"),
            std::string::npos)
      << staged.err;
  EXPECT_EQ(test_support::read_file(worktree / "shared.txt"), "one and three\n");
  EXPECT_EQ(str(host.record(token), "state"), "open");

  git(worktree, {"commit", "-q", "--no-edit"});
  CmdResult done = run({"p1", "p2", "p3"});
  ASSERT_EQ(done.exit_code, 0) << done.err;
  // The session continued the branch it had cut, so this run advances it.
  auto finished = parsed(done);
  EXPECT_EQ(kind(finished), "advanced");
  EXPECT_EQ(on_origin(kBase), str(finished, "head"));
  EXPECT_EQ(str(host.record(token), "state"), "closed");
  (void)p1;
  (void)p2;
}

// A run killed after git wrote MERGE_HEAD and before it wrote the merge commit leaves its own
// merge in progress with nothing unmerged: the next run concludes it, unless what is staged is
// not the merge that run makes next (a parent moved on meanwhile), which it leaves as it is.
TEST_F(StackBaseCommand, AMergeKilledBeforeItsCommitIsConcludedByTheNextRun) {
  std::string p1 = parent("p1", "p1.txt", "one\n");
  std::string p2 = parent("p2", "p2.txt", "two\n");
  const fs::path hooks = host.home.path() / "hooks";
  const fs::path count = host.home.path() / "merges-seen";
  git(host.work, {"config", "core.hooksPath", hooks.string()});
  struct Row {
    std::string branch;
    int kill_at;        // which stack-base merge of the first run is killed
    bool parent_moves;  // p2 gains a commit on the origin before the next run
  } rows[] = {
      {"agent/stack-base/killed/first", 1, false},
      {"agent/stack-base/killed/second", 2, false},
      // Last: it moves p2 for good.
      {"agent/stack-base/killed/moved", 2, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.branch);
    auto stack_base = [&] {
      return host.korvel({"stack-base", host.work.string(), "--branch", row.branch, "--root", "main", "--parent", "p1",
                          "--parent", "p2", "--json"});
    };
    // Once, in the row's merge: kill the korvel that runs it, and git with it.
    fs::remove(count);
    write_file(hooks / "prepare-commit-msg",
               "#!/bin/sh\n"
               "grep -q 'into stack base' \"$1\" || exit 0\n"
               "n=$(($(cat '" + count.string() + "' 2>/dev/null || echo 0) + 1))\n"
               "echo $n > '" + count.string() + "'\n"
               "[ $n -eq " + std::to_string(row.kill_at) + " ] || exit 0\n"
               "pid=$PPID; chain=\n"
               "while [ \"$pid\" -gt 1 ]; do\n"
               "  chain=\"$chain $pid\"\n"
               "  [ \"$(cat /proc/$pid/comm)\" = korvel ] && break\n"
               "  pid=$(awk '{print $4}' /proc/$pid/stat)\n"
               "done\n"
               "kill -9 $chain\n");
    fs::permissions(hooks / "prepare-commit-msg", fs::perms::owner_all);

    CmdResult killed = stack_base();
    ASSERT_EQ(killed.exit_code, 128 + 9) << killed.out << killed.err;
    std::string token;
    for (const auto& e : fs::directory_iterator(host.home.path() / "sessions"))
      if (str(host.record(e.path().stem().string()), "branch") == row.branch) token = e.path().stem().string();
    ASSERT_FALSE(token.empty());
    const fs::path worktree = str(host.record(token), "worktree");
    ASSERT_TRUE(test_support::git_result(worktree, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}).exit_code == 0);
    EXPECT_EQ(on_origin(row.branch), "");

    if (row.parent_moves) {
      git(host.work, {"checkout", "-q", "p2"});
      p2 = host.repo.commit("p2.txt", "two again\n", "fix: p2");
      git(host.work, {"push", "-q", "origin", "p2"});
      git(host.work, {"checkout", "-q", "main"});
      CmdResult left = stack_base();
      EXPECT_EQ(left.exit_code, 3) << left.err;
      EXPECT_NE(left.err.find("session " + token + " holds an uncommitted merge of "), std::string::npos) << left.err;
      EXPECT_NE(left.err.find(" that is not exactly the merge this run makes next, so nothing was changed"),
                std::string::npos)
          << left.err;
      EXPECT_EQ(left.err.find(" in ."), std::string::npos) << left.err;
      EXPECT_EQ(str(host.record(token), "state"), "open");
      EXPECT_EQ(test_support::git_result(worktree, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}).exit_code, 0);
      git(worktree, {"merge", "--abort"});
    }

    CmdResult done = stack_base();
    ASSERT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(done.err.find(" in ."), std::string::npos) << done.err;
    EXPECT_EQ(done.err.find("merge in progress"), std::string::npos) << done.err;
    auto answer = parsed(done);
    // A first merge committed before the kill is where this run starts, so it advances the branch.
    EXPECT_EQ(kind(answer), row.kill_at == 1 ? "created" : "advanced");
    EXPECT_EQ(str(answer, "head"), on_origin(row.branch));
    // One merge commit per parent, in order, each with its own trailer line.
    EXPECT_EQ(host.git_out(host.repo.origin, {"log", "--format=%B", "--merges", "main.." + row.branch}),
              "Merge p2 into stack base " + row.branch + "\n\nKorvel-Stack-Base: p2@" + p2 + "\n\nMerge p1 into stack base " +
                  row.branch + "\n\nKorvel-Stack-Base: p1@" + p1);
    EXPECT_EQ(str(host.record(token), "state"), "closed");
  }
}

TEST_F(StackBaseCommand, ARefusedPushPutsTheWorktreeBackAndReplacesNothing) {
  parent("p1", "p1.txt", "one\n");
  parent("p2", "p2.txt", "two\n");
  fs::path hook = host.repo.origin / "hooks" / "pre-receive";
  write_file(hook, "#!/bin/sh\necho 'nobody moves this today' >&2\nexit 1\n");
  fs::permissions(hook, fs::perms::owner_all);

  CmdResult refused = run({"p1", "p2"});
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  EXPECT_NE(refused.err.find("declined stack base " + std::string(kBase) + ": "), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("Nothing was replaced"), std::string::npos);
  EXPECT_EQ(on_origin(kBase), "");
  for (const auto& e : fs::directory_iterator(host.home.path() / "sessions")) {
    auto record = host.record(e.path().stem().string());
    EXPECT_EQ(str(record, "state"), "closed");
  }
  EXPECT_TRUE(assembled_events().empty());
}

// A run clone git can no longer read by the time the run closes its session, after the session's
// work was recorded as landed: the close answers from that record and leaves the clone alone,
// whether the run pushed or was refused.
TEST_F(StackBaseCommand, ACloneUnreadableAtTheCloseIsClosedFromTheRecordedLanding) {
  parent("p1", "shared.txt", "one\n");
  parent("p2", "other.txt", "two\n");
  parent("p3", "shared.txt", "three\n");
  struct Case {
    std::string branch;
    int origin_exit;  // what the origin's hook answers the push
    int exit_code;
  } cases[] = {
      {"agent/stack-base/plan-7/node-3", 0, 0},
      {"agent/stack-base/plan-7/node-4", 1, 1},
  };
  const fs::path hook = host.repo.origin / "hooks" / "pre-receive";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch);
    fs::remove(hook);
    auto stack_base = [&] {
      return host.korvel({"stack-base", host.work.string(), "--branch", c.branch, "--root", "main", "--parent", "p1",
                          "--parent", "p2", "--parent", "p3", "--json"});
    };
    CmdResult stopped = stack_base();
    ASSERT_EQ(stopped.exit_code, 3) << stopped.err;
    const records::Value answer = parsed(stopped);
    const records::Value* outcome = answer.find("outcome");
    ASSERT_NE(outcome, nullptr);
    const std::string token = str(*outcome, "session");
    const fs::path worktree = str(host.record(token), "worktree");
    const fs::path clone = str(host.record(token), "clone");
    write_file(worktree / "shared.txt", "one and three\n");
    git(worktree, {"add", "shared.txt"});
    git(worktree, {"commit", "-q", "--no-edit"});
    const std::string landed = host.git_out(worktree, {"rev-parse", "HEAD"});
    {
      test_support::ScopedEnv home("KORVEL_HOME", host.home.path().string());
      auto s = stream::open(token);
      ASSERT_TRUE(s.ok()) << s.error().fmt();
      stream::with_label(*s, "identity", str(host.record(token), "identity"));
      records::Value payload = records::Value::object();
      payload.push_member("sha", records::Value(landed));
      payload.push_member("landed_at", records::Value(nullptr));
      payload.push_member("landing", records::Value(landed));
      stream::record_operation_event(*s, journal::EventKind::ChangeMerged, records::Phase::Review, std::move(payload),
                                     {}, journal::EventOutcome::none());
    }
    // The origin answers the push and, meanwhile, the clone loses its object store.
    write_file(hook, "#!/bin/sh\nrm -rf '" + (clone / ".git" / "objects").string() + "'\nexit " +
                         std::to_string(c.origin_exit) + "\n");
    fs::permissions(hook, fs::perms::owner_all);

    CmdResult done = stack_base();
    EXPECT_EQ(done.exit_code, c.exit_code) << done.err;
    EXPECT_EQ(on_origin(c.branch), c.exit_code == 0 ? landed : "");
    EXPECT_NE(done.err.find("the run clone of session " + token + " at " + clone.string() + " could not be read by git ("),
              std::string::npos)
        << done.err;
    EXPECT_NE(done.err.find("recorded as landed at " + landed), std::string::npos) << done.err;
    EXPECT_EQ(done.err.find("could not be closed"), std::string::npos) << done.err;
    EXPECT_EQ(str(host.record(token), "state"), "closed");
    const records::Value* closed = nullptr;
    std::vector<records::Value> events = host.events(token);
    for (const auto& ev : events)
      if (str(ev, "kind") == "session-closed") closed = ev.find("payload");
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ(str(*closed, "landed"), landed);
    EXPECT_EQ(str(*closed, "retained"), clone.string());
    EXPECT_TRUE(fs::exists(clone / ".git" / "HEAD"));
  }
}

}  // namespace
}  // namespace korvel::app
