// Removals that fail closed, through the built program: a removal that cannot finish says so and
// exits non-zero, nothing written while a place is given back is reset away, a place korvel
// cannot give back is passed over, and what korvel prints as a way out runs.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/session_host.hpp"
#include "records/json.hpp"
#include "support/fixtures.hpp"

namespace korvel::app {
namespace removals_fail_closed {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::SessionHost;
using test_support::str;
using test_support::write_file;

// The text between the back quotes that follow `after` in `text`; empty when there is none.
std::string quoted_after(const std::string& text, const std::string& after) {
  const auto at = text.find(after + " `");
  if (at == std::string::npos) return {};
  const auto open = at + after.size() + 1;
  const auto close = text.find('`', open + 1);
  return close == std::string::npos ? std::string() : text.substr(open + 1, close - open - 1);
}

CmdResult sh(const std::string& command_line, const SessionHost& host) {
  return test_support::run({"sh", "-c", command_line}, {}, host.env);
}

// An immutable file, for as long as it lives; nothing when this host cannot make one.
struct Immutable {
  explicit Immutable(fs::path p) : path(std::move(p)) {
    made = test_support::run({"chattr", "+i", path.string()}).exit_code == 0;
  }
  ~Immutable() { release(); }
  void release() {
    if (made) test_support::run({"chattr", "-i", path.string()});
    made = false;
  }
  fs::path path;
  bool made = false;
};

// A host whose sessions are placed in a pool of one slot.
struct PooledHost {
  explicit PooledHost(const std::string& more = "") {
    write_file(host.home.path() / "workspaces.yml", "version: 1\ndefault:\n  pool: 1\n" + more);
  }
  SessionHost host;
};

void commit_all(const fs::path& dir, const std::string& message) {
  git(dir, {"add", "-A"});
  git(dir, {"commit", "-q", "-m", message});
}

// ---- a removal git or the file system stops half-way

TEST(RemovalsFailClosed, ARunCloneCloseWhoseWorktreeCannotBeRemovedStaysOpenAndSaysHowToFinish) {
  SessionHost host;
  const records::Value opened = host.open();
  const std::string token = str(opened, "token");
  const fs::path wt = str(opened, "worktree");
  write_file(wt / "stuck.txt", "kept\n");
  commit_all(wt, "feat: stuck");
  Immutable stuck(wt / "stuck.txt");
  if (!stuck.made) GTEST_SKIP() << "no immutable files here";

  CmdResult closed = host.korvel({"session", "close", token});
  // What stopped the removal is cleared where the file is now: the worktree may have been taken
  // out of its place before its deletion stopped.
  for (const auto& e : fs::recursive_directory_iterator(wt.parent_path()))
    if (e.path().filename() == "stuck.txt") stuck.path = e.path();
  stuck.release();
  EXPECT_EQ(closed.exit_code, 2) << closed.out;
  EXPECT_NE(closed.err.find("session \"" + token + "\" was not closed: its worktree " + wt.string() +
                            " could not be removed ("),
            std::string::npos)
      << closed.err;
  EXPECT_EQ(str(host.record(token), "state"), "open");
  EXPECT_EQ(host.git_out(host.work, {"log", "-1", "--format=%s", str(opened, "branch")}), "feat: stuck");

  // What it says finishes the removal, and the close then goes through.
  const std::string finish = quoted_after(closed.err, "finish it with");
  ASSERT_FALSE(finish.empty()) << closed.err;
  EXPECT_EQ(sh(finish, host).exit_code, 0) << finish;
  CmdResult again = host.korvel({"session", "close", token});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(str(host.record(token), "state"), "closed");
}

// Run again before what stopped the removal is cleared, the close does not call the session
// closed beside what is left of its worktree: it says what is left and what finishes it.
TEST(RemovalsFailClosed, ARunCloneCloseRunAgainBesideWhatTheFirstLeftSaysWhatIsLeft) {
  SessionHost host;
  const records::Value opened = host.open();
  const std::string token = str(opened, "token");
  const fs::path wt = str(opened, "worktree");
  write_file(wt / "stuck.txt", "kept\n");
  commit_all(wt, "feat: stuck");
  Immutable stuck(wt / "stuck.txt");
  if (!stuck.made) GTEST_SKIP() << "no immutable files here";

  CmdResult first = host.korvel({"session", "close", token});
  EXPECT_EQ(first.exit_code, 2) << first.out;
  CmdResult again = host.korvel({"session", "close", token});
  for (const auto& e : fs::recursive_directory_iterator(wt.parent_path()))
    if (e.path().filename() == "stuck.txt") stuck.path = e.path();
  const fs::path left = stuck.path.parent_path();
  stuck.release();
  EXPECT_EQ(again.exit_code, 2) << again.out;
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err.rfind("korvel: invalid input: session \"" + token +
                                "\" was not closed: what an earlier close took out of its run root " +
                                wt.parent_path().string() + " could not all be removed: " + left.string() + " (",
                            0),
            0u)
      << again.err;
  EXPECT_EQ(str(host.record(token), "state"), "open");
  EXPECT_EQ(host.git_out(host.work, {"log", "-1", "--format=%s", str(opened, "branch")}), "feat: stuck");

  const std::string finish = quoted_after(again.err, "finish it with");
  ASSERT_FALSE(finish.empty()) << again.err;
  EXPECT_EQ(sh(finish, host).exit_code, 0) << finish;
  EXPECT_FALSE(fs::exists(left));
  CmdResult last = host.korvel({"session", "close", token});
  EXPECT_EQ(last.exit_code, 0) << last.err;
  EXPECT_EQ(str(host.record(token), "state"), "closed");
}

// A retirement whose run root could not all be deleted prints what finishes what is left, and
// not a re-run of itself, which would find nothing left to retire.
TEST(RemovalsFailClosed, ARetirementThatLeavesARunRootHalfDeletedPrintsWhatFinishesIt) {
  SessionHost host;
  host.land_topic_by_squash("topic.txt", "topic\n");
  host.env["KORVEL_POOL"] = "0";
  CmdResult open = test_support::run_from_a_passing_shell(
      {KORVEL_BINARY, "session", "open", host.work.string(), "--branch", "topic"}, {}, host.env);
  ASSERT_EQ(open.exit_code, 0) << open.err;
  const auto opened = records::parse_json(open.out);
  ASSERT_TRUE(opened.ok()) << open.out;
  const std::string token = str(*opened, "token");
  const fs::path run_root = fs::path(str(*opened, "worktree")).parent_path();
  // Its agent long gone: the retirement closes the session and removes its run root.
  test_support::age_session(host.home.path(), token, std::chrono::hours(25));
  Immutable stuck(run_root / "clone" / ".git" / "description");
  if (!stuck.made) GTEST_SKIP() << "no immutable files here";

  CmdResult retired = host.korvel({"retire", "topic", "--repo", host.work.string()});
  for (const auto& e : fs::recursive_directory_iterator(run_root.parent_path()))
    if (e.path().filename() == "description" && e.path().parent_path().filename() == ".git") stuck.path = e.path();
  const fs::path left = stuck.path.parent_path().parent_path().parent_path();
  stuck.release();
  EXPECT_NE(retired.out.find("retired in part: topic of "), std::string::npos) << retired.out << retired.err;
  EXPECT_NE(retired.out.find("and not from run-clone " + run_root.string() + " (it was taken out of use, and what is "
                             "left of it at " + left.string() + " could not all be deleted ("),
            std::string::npos)
      << retired.out;
  EXPECT_EQ(retired.out.find("Re-run"), std::string::npos) << retired.out;
  EXPECT_EQ(retired.out.find("the next `korvel session open`"), std::string::npos) << retired.out;

  const std::string finish = quoted_after(retired.out, "Once what stopped its deletion is cleared,");
  ASSERT_FALSE(finish.empty()) << retired.out;
  EXPECT_EQ(sh(finish, host).exit_code, 0) << finish;
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(run_root));
}

TEST(RemovalsFailClosed, APruneThatCannotFinishLeavesNoSlotWithoutItsRecordAndExitsNonZero) {
  PooledHost pooled;
  SessionHost& host = pooled.host;
  const records::Value opened = host.open();
  const fs::path slot = fs::path(str(opened, "worktree")).parent_path();
  ASSERT_EQ(host.korvel({"session", "close", str(opened, "token")}).exit_code, 0);
  // Ignored build state the slot keeps, one file of it immutable.
  write_file(slot / "clone" / ".git" / "info" / "exclude", "build/\n");
  write_file(slot / "worktree" / "build" / "out.o", "built\n");
  Immutable stuck(slot / "worktree" / "build" / "out.o");
  if (!stuck.made) GTEST_SKIP() << "no immutable files here";

  CmdResult pruned = host.korvel({"pool", "prune", host.work.string()});
  EXPECT_EQ(pruned.exit_code, 1) << pruned.out << pruned.err;
  EXPECT_EQ(pruned.out.find("kept slot 1"), std::string::npos) << pruned.out;
  EXPECT_NE(pruned.out.find("unfinished: slot 1 left the pool, but "), std::string::npos) << pruned.out;
  // No slot is left without its record: slot 1 left the pool whole, and what is left lies beside it
  // under a name no slot has.
  EXPECT_FALSE(fs::exists(slot));
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(slot.parent_path())) left.push_back(e.path());
  ASSERT_EQ(left.size(), 1u) << pruned.out;
  EXPECT_NE(pruned.out.find(left[0].string() + " could not all be deleted ("), std::string::npos) << pruned.out;

  // Once what stopped it is cleared, the prune it names finishes the removal.
  const fs::path moved = left[0] / "worktree" / "build" / "out.o";
  test_support::run({"chattr", "-i", moved.string()});
  stuck.made = false;
  const std::string again = quoted_after(pruned.out, "clear what stops it, then run");
  ASSERT_FALSE(again.empty()) << pruned.out;
  CmdResult finished = test_support::run({"sh", "-c", "PATH=" + fs::path(KORVEL_BINARY).parent_path().string() +
                                                          ":$PATH " + again},
                                         {}, host.env);
  EXPECT_EQ(finished.exit_code, 0) << finished.out << finished.err;
  EXPECT_FALSE(fs::exists(left[0]));
}

// ---- what is written while a slot is given back

TEST(RemovalsFailClosed, FilesWrittenWhileASlotIsGivenBackAreKeptAndTheCloseRefuses) {
  PooledHost pooled;
  SessionHost& host = pooled.host;
  const records::Value opened = host.open();
  const std::string token = str(opened, "token");
  const fs::path wt = str(opened, "worktree");
  write_file(wt / "work.txt", "the session's work\n");
  // A process the agent started writes into the worktree while the close carries the branch.
  const fs::path marker = host.home.path() / "written";
  test_support::git_first_on_path(
      host.home.path() / "bin",
      "#!/bin/sh\ncase \" $* \" in\n  *\" fetch \"*\":refs/heads/\"*)\n    if [ ! -e '" + marker.string() +
          "' ]; then touch '" + marker.string() + "'; echo late > '" + (wt / "late.txt").string() +
          "'; fi ;;\nesac\nexec '" + test_support::real_git() + "' \"$@\"\n",
      host.env);

  CmdResult closed = host.korvel({"session", "close", token});
  ASSERT_TRUE(fs::exists(marker)) << "the carrying fetch was never run";
  EXPECT_NE(closed.exit_code, 0) << closed.out;
  EXPECT_NE(closed.err.find("changed while it was being closed"), std::string::npos) << closed.err;
  EXPECT_EQ(test_support::read_file(wt / "late.txt"), "late\n");
  EXPECT_EQ(str(host.record(token), "state"), "open");

  CmdResult again = host.korvel({"session", "close", token});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(host.git_out(host.work, {"show", str(opened, "branch") + ":late.txt"}), "late");
}

// ---- delete entries that would take the worktree or a repository with them

TEST(RemovalsFailClosed, DeleteEntriesNamingTheWorktreeOrAGitDirectoryAreRefused) {
  struct Case {
    std::string entry, why;
  };
  const std::vector<Case> cases = {
      {".", "names the worktree itself"},
      {"./", "names the worktree itself"},
      {"a/..", "climbs out of the worktree"},
      {".git", "names a repository's .git"},
      {"./.git/hooks", "names a repository's .git"},
      {"vendor/dep/.GIT", "names a repository's .git"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    PooledHost pooled("  delete: ['" + c.entry + "']\n");
    SessionHost& host = pooled.host;
    CmdResult opened = host.korvel({"session", "open", host.work.string()});
    EXPECT_EQ(opened.exit_code, 2) << opened.out;
    EXPECT_NE(opened.err.find("names \"" + c.entry + "\" under delete in default, which " + c.why),
              std::string::npos)
        << opened.err;
  }
}

// ---- submodules, and slots that cannot be given back

TEST(RemovalsFailClosed, ACloseRefusesWhileASubmoduleHoldsChangesAndNamesIt) {
  for (const bool pooled : {true, false}) {
    SCOPED_TRACE(pooled ? "a slot" : "a run clone");
    SessionHost host;
    if (pooled) write_file(host.home.path() / "workspaces.yml", "version: 1\ndefault:\n  pool: 1\n");
    const records::Value opened = host.open();
    const std::string token = str(opened, "token");
    const fs::path wt = str(opened, "worktree");
    const fs::path lib_seed = host.repo.dir.path() / "lib-seed";
    fs::create_directories(lib_seed);
    git(lib_seed, {"init", "-q", "-b", "main"});
    write_file(lib_seed / "lib.txt", "lib\n");
    commit_all(lib_seed, "lib");
    git(wt, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib_seed.string(), "lib"});
    commit_all(wt, "chore: the library as a submodule");
    write_file(wt / "lib" / "lib.txt", "edited in the submodule\n");

    for (int attempt = 0; attempt < 2; ++attempt) {
      CmdResult closed = host.korvel({"session", "close", token});
      EXPECT_NE(closed.exit_code, 0) << closed.out;
      EXPECT_NE(closed.err.find("session \"" + token + "\" was not closed: the submodule lib of its worktree " +
                                wt.string() + " holds uncommitted changes"),
                std::string::npos)
          << closed.err;
    }
    EXPECT_EQ(test_support::read_file(wt / "lib" / "lib.txt"), "edited in the submodule\n");
    EXPECT_EQ(str(host.record(token), "state"), "open");
  }
}

TEST(RemovalsFailClosed, AnOpenThatCannotGiveBackTheSlotGoesElsewhere) {
  PooledHost pooled;
  SessionHost& host = pooled.host;
  const records::Value first = host.open();
  const fs::path slot_wt = str(first, "worktree");
  ASSERT_EQ(host.korvel({"session", "close", str(first, "token")}).exit_code, 0);
  // Work on the idle slot's detached HEAD that no branch carries: the slot is not given back.
  write_file(slot_wt / "stray.txt", "stray\n");
  commit_all(slot_wt, "stray work");
  const std::string stray = host.git_out(slot_wt, {"rev-parse", "HEAD"});

  CmdResult opened = host.korvel({"session", "open", host.work.string()});
  ASSERT_EQ(opened.exit_code, 0) << opened.err;
  auto parsed = records::parse_json(opened.out);
  ASSERT_TRUE(parsed.ok()) << opened.out;
  EXPECT_NE(str(*parsed, "worktree"), slot_wt.string());
  EXPECT_NE(opened.err.find("slot 1 at " + slot_wt.parent_path().string() +
                            " is left as it is and this session goes elsewhere"),
            std::string::npos)
      << opened.err;
  EXPECT_EQ(host.git_out(slot_wt, {"rev-parse", "HEAD"}), stray);
}

// ---- printed advice that runs

TEST(RemovalsFailClosed, TheWayOutForABranchNamedLikeAnOptionRuns) {
  PooledHost pooled;
  SessionHost& host = pooled.host;
  const records::Value opened = host.open();
  const std::string token = str(opened, "token");
  const fs::path wt = str(opened, "worktree");
  const fs::path clone = wt.parent_path() / "clone";
  write_file(wt / "forced.txt", "on a branch named like an option\n");
  commit_all(wt, "stray work");
  git(clone, {"update-ref", "refs/heads/--force", host.git_out(wt, {"rev-parse", "HEAD"})});
  git(wt, {"reset", "-q", "--hard", "HEAD~1"});

  CmdResult closed = host.korvel({"session", "close", token});
  EXPECT_NE(closed.exit_code, 0) << closed.out;
  const std::string advice = quoted_after(closed.err, "under a name that checkout will accept with");
  ASSERT_FALSE(advice.empty()) << closed.err;
  CmdResult ran = sh(advice, host);
  EXPECT_EQ(ran.exit_code, 0) << advice << "\n" << ran.err;
  EXPECT_EQ(host.git_out(host.work, {"log", "-1", "--format=%s", "refs/heads/preserved/--force"}), "stray work");
  CmdResult again = host.korvel({"session", "close", token});
  EXPECT_EQ(again.exit_code, 0) << again.err;
}

}  // namespace removals_fail_closed
}  // namespace korvel::app
