/*
 * Tests what happens to a session's worktree when the session closes, and how a slot left in use
 * is made ready again, on real git repositories. settle_session_places commits loose work, carries
 * the branch to the execution checkout and then gives back the slot or removes a run's worktree,
 * noting `preserved`, `retained` and `returned` in a report. recycle_slot does similar work for a
 * claimed slot, using the stored session record that fits it best, if there is one. Where work
 * could be lost, both refuse and leave the worktree as it is.
 */
#include <gtest/gtest.h>

#include "registry/store.hpp"
#include "slot_world.hpp"
#include "stream/stream.hpp"
#include "workspace/session_store.hpp"
#include "workspace/slot_return.hpp"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;
using slot_test::trimmed;
using slot_test::World;
using test_support::git;
using test_support::git_result;
using test_support::read_file;
using test_support::write_file;

// Gives each test slot 1 of the pool, with a clone and a worktree on the branch `feature`. The
// helpers at the top read the state of that slot, and settle() runs the close under test.
struct Settle : ::testing::Test {
  void SetUp() override {
    // Read before a test commits anything, because the HEAD of a returned slot is compared with
    // this commit.
    origin_main = w.repo.head();
    slot = w.family() / "pool" / "1";
    w.cut(slot, "feature");
  }
  fs::path wt() const { return slot / "worktree"; }
  fs::path clone_dir() const { return slot / "clone"; }
  // Git prints "HEAD" here when the worktree is detached, which is how the tests recognise a slot
  // that has been returned.
  std::string on(const fs::path& dir) const { return trimmed(git(dir, {"rev-parse", "--abbrev-ref", "HEAD"})); }
  Record rec(std::optional<std::uint32_t> n = 1) const { return w.record("s-cccccccccccc", slot, n, "feature"); }
  // The report is filled in place, so a test can look at what it holds after a failure as well.
  Result<void> settle(const Record& r, records::Value& report) {
    auto s = stream::open(r.token);
    if (!s.ok()) return s.error();
    return settle_session_places(r, *s, report);
  }
  World w;
  std::string origin_main;
  fs::path slot;
};

TEST_F(Settle, DirtyWorkIsCommittedCarriedAndTheSlotReturned) {
  write_file(wt() / "work.txt", "uncommitted\n");
  records::Value report = records::Value::object();
  auto r = settle(rec(), report);
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  const records::Value* preserved = report.find("preserved");
  ASSERT_TRUE(preserved && preserved->is_string());
  // `preserved` is the id of the commit made from the loose file. Finding the execution checkout's
  // branch at the same commit shows that the work was carried over and not just committed in the
  // slot.
  EXPECT_EQ(World::tip(w.repo.work, "refs/heads/feature"), preserved->as_string());
  EXPECT_EQ(trimmed(git(w.repo.work, {"show", "feature:work.txt"})), "uncommitted");
  EXPECT_FALSE(report.find("retained"));
  ASSERT_TRUE(report.find("returned"));
  EXPECT_EQ(report.find("returned")->find("slot")->as_uint(), 1u);
  EXPECT_EQ(report.as_object().front().key, "preserved");
  // A returned slot holds nothing of the session: the clone has dropped `feature`, and the
  // worktree is detached at origin's main.
  EXPECT_FALSE(World::tip(clone_dir(), "refs/heads/feature"));
  EXPECT_EQ(on(wt()), "HEAD");
  EXPECT_EQ(World::head_of(wt()), origin_main);
}

TEST_F(Settle, UntrackedWorkIsKeptWhereStatusIsSetToHideUntrackedFiles) {
  // A setting of the user's or the clone's must not make a new file look like a clean tree,
  // which the return's clean would then delete.
  git(clone_dir(), {"config", "status.showUntrackedFiles", "no"});
  write_file(wt() / "new.txt", "untracked work\n");
  records::Value report = records::Value::object();
  auto r = settle(rec(), report);
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  // The entry is there only if the close made a commit, so it shows that the new file was noticed
  // in spite of the setting.
  EXPECT_TRUE(report.find("preserved"));
  EXPECT_EQ(git_result(w.repo.work, {"show", "feature:new.txt"}).out, "untracked work\n");
}

TEST_F(Settle, ASubmodulesUncommittedEditsKeepTheSlotFromBeingReturnedWhereSubmoduleRecurseIsSet) {
  // Preserving cannot commit what is uncommitted inside a submodule, so the slot is not returned,
  // and nothing reaches into the submodule whatever the configuration says.
  test_support::TempDir sub_dir;
  const fs::path sub = sub_dir.path() / "sub";
  fs::create_directories(sub);
  git(sub, {"init", "-q", "-b", "main"});
  w.commit_in(sub, "s.txt", "s\n");
  // Git by default refuses to clone a submodule from a local path, so the command has to allow the
  // file protocol.
  git(wt(), {"-c", "protocol.file.allow=always", "submodule", "-q", "add", sub.string(), "sub"});
  git(wt(), {"commit", "-q", "-m", "add sub"});
  write_file(wt() / "sub" / "s.txt", "edited inside the submodule\n");
  // With this setting, commands such as checkout and reset enter submodules too, where a forced
  // one would overwrite the edit.
  git(clone_dir(), {"config", "submodule.recurse", "true"});
  records::Value report = records::Value::object();
  auto r = settle(rec(), report);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("the submodule sub of its worktree " + wt().string() +
                                     " holds uncommitted changes"),
            std::string::npos)
      << r.error().fmt();
  ASSERT_TRUE(fs::exists(wt() / "sub" / "s.txt"));
  EXPECT_EQ(read_file(wt() / "sub" / "s.txt"), "edited inside the submodule\n");
}

TEST_F(Settle, ABranchTheExecutionCheckoutWillNotTakeIsRetainedInTheSlotClone) {
  git(w.repo.work, {"checkout", "-q", "-b", "feature"});  // checked out there: the fetch is refused
  write_file(wt() / "work.txt", "uncommitted\n");
  records::Value report = records::Value::object();
  auto r = settle(rec(), report);
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  ASSERT_TRUE(report.find("preserved"));
  std::string commit = report.find("preserved")->as_string();
  ASSERT_TRUE(report.find("retained"));
  EXPECT_EQ(report.find("retained")->as_string(), clone_dir().string());
  // The execution checkout did not take the commit, so the clone has to keep its branch even
  // though the slot goes back to the pool. `retained` tells the user where to look.
  EXPECT_EQ(World::tip(clone_dir(), "refs/heads/feature"), commit);
  EXPECT_TRUE(report.find("returned"));
}

TEST_F(Settle, StrayWorkRefusesTheCloseOnceAndTheNextCloseReturnsTheSlot) {
  // `by-hand` is not the session's branch, so its commit is stray work. The first close copies it
  // to the execution checkout and refuses, which makes the user aware of it; the second finds the
  // copy in place and goes through.
  git(clone_dir(), {"branch", "by-hand", "origin/main"});
  git(wt(), {"checkout", "-q", "by-hand"});
  w.commit_in(wt(), "h.txt", "h\n");
  git(wt(), {"checkout", "-q", "feature"});
  records::Value report = records::Value::object();
  auto first = settle(rec(), report);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().kind(), ErrorKind::InvalidInput);
  EXPECT_NE(first.error().message().find("1 commit on by-hand \u2014"), std::string::npos) << first.error().message();
  EXPECT_NE(first.error().message().find("All of it has been copied into " + w.repo.work.string() + "."),
            std::string::npos);
  EXPECT_FALSE(report.find("returned"));
  // The refusal comes before the slot is reset, so the worktree is still on its branch.
  EXPECT_EQ(on(wt()), "feature");

  records::Value again = records::Value::object();
  auto second = settle(rec(), again);
  ASSERT_TRUE(second.ok()) << second.error().fmt();
  EXPECT_TRUE(again.find("returned"));
}

TEST_F(Settle, DetachedWorkAtCloseIsNamedInTheRefusal) {
  git(wt(), {"checkout", "-q", "--detach"});
  // A commit on a detached HEAD belongs to no branch. The close gives it one in the execution
  // checkout, named after the session's branch, the word `detached` and the first 12 digits of the
  // commit id.
  std::string commit = w.commit_in(wt(), "d.txt", "d\n");
  records::Value report = records::Value::object();
  auto r = settle(rec(), report);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("on feature-detached-" + commit.substr(0, 12) + " \u2014"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(World::tip(w.repo.work, "refs/heads/feature-detached-" + commit.substr(0, 12)), commit);
}

// An operation stopped in the worktree is someone's work under way: the close refuses, and the
// worktree (the operation, its edits, the edit beside it, HEAD) stays exactly as it was.
TEST_F(Settle, AnOperationInProgressRefusesTheCloseAndLeavesTheWorktreeAsItIs) {
  struct Row {
    const char* what;
    const char* marker;  // what git keeps of the operation, under the worktree's git directory
    std::vector<std::vector<std::string>> stop;  // git commands in the worktree; the last one stops
  };
  const Row rows[] = {
      {"a merge", "MERGE_HEAD", {{"merge", "-q", "other"}}},
      {"a cherry-pick", "CHERRY_PICK_HEAD", {{"cherry-pick", "other"}}},
      {"a revert", "REVERT_HEAD", {{"revert", "--no-edit", "HEAD~1"}}},
      {"a rebase", "rebase-merge", {{"rebase", "-q", "--merge", "other"}}},
      {"a bisect", "BISECT_LOG", {{"bisect", "start"}}},
  };
  // Prepares the conflicts: `other` and `feature` each change a.txt in their own way, which stops
  // the merge, the cherry-pick and the rebase. The second commit on `feature` does the same for
  // the revert, because undoing HEAD~1 no longer fits the current text.
  git(w.repo.work, {"checkout", "-q", "-b", "other"});
  w.repo.commit("a.txt", "other\n");
  git(w.repo.work, {"checkout", "-q", "main"});
  // The worktree belongs to the clone, so `other` has to exist there before the rows can name it.
  git(clone_dir(), {"fetch", "-q", w.repo.work.string(), "other:other"});
  w.commit_in(wt(), "a.txt", "feature\n");
  w.commit_in(wt(), "a.txt", "feature, again\n");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The result is ignored, since a command that stops on a conflict exits with an error. The
    // marker checked below proves that the operation is under way.
    for (const auto& args : row.stop) (void)git_result(wt(), args);
    // A linked worktree has a git directory of its own, and git keeps these markers there rather
    // than in the clone's.
    const fs::path git_dir = trimmed(git(wt(), {"rev-parse", "--absolute-git-dir"}));
    ASSERT_TRUE(fs::exists(git_dir / row.marker));
    write_file(wt() / "README.md", "edited beside it\n");
    const std::string head = World::head_of(wt());
    const std::string a = read_file(wt() / "a.txt");
    records::Value report = records::Value::object();
    auto r = settle(rec(), report);
    ASSERT_FALSE(r.ok());
    // This differs from stray work, which is refused as InvalidInput.
    EXPECT_EQ(r.error().kind(), ErrorKind::SyncConflict);
    EXPECT_NE(r.error().message().find(std::string("is in the middle of ") + row.what + ", which korvel leaves"),
              std::string::npos)
        << r.error().message();
    EXPECT_TRUE(fs::exists(git_dir / row.marker));
    EXPECT_EQ(World::head_of(wt()), head);
    EXPECT_EQ(read_file(wt() / "a.txt"), a);
    EXPECT_EQ(read_file(wt() / "README.md"), "edited beside it\n");
    EXPECT_FALSE(report.find("preserved"));
    // Concluded by the person, the next row starts from the branch again.
    git(wt(), {"checkout", "-q", "README.md"});
    // Bisect has no --abort and ends with reset. The other operations are ended by their own
    // command with --abort, whose name is the first word of the row's last command.
    if (std::string(row.marker) == "BISECT_LOG") git(wt(), {"bisect", "reset"});
    else if (std::string(row.marker) == "rebase-merge") git(wt(), {"rebase", "--abort"});
    else git(wt(), {row.stop.back().front(), "--abort"});
    // The rows share one worktree, so each has to end on `feature` for the next to start from the
    // same state.
    ASSERT_EQ(on(wt()), "feature");
  }
}

TEST_F(Settle, AMergeThatCannotBeAbandonedRefusesTheCloseAndKeepsEverything) {
  git(wt(), {"checkout", "-q", "-b", "other"});
  w.commit_in(wt(), "a.txt", "other\n");
  w.commit_in(wt(), "b.txt", "other b\n");
  git(wt(), {"checkout", "-q", "feature"});
  w.commit_in(wt(), "a.txt", "feature\n");
  ASSERT_NE(git_result(wt(), {"merge", "-q", "other"}).exit_code, 0);
  // The merge stops on a.txt, while b.txt arrives from `other` without a conflict. Editing b.txt
  // now prevents git from aborting the merge, as that would overwrite the edit.
  write_file(wt() / "b.txt", "edited after the stop\n");
  records::Value report = records::Value::object();
  auto r = settle(rec(), report);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::SyncConflict) << r.error().fmt();
  EXPECT_EQ(read_file(wt() / "b.txt"), "edited after the stop\n");
  EXPECT_EQ(on(wt()), "feature");
}

TEST_F(Settle, ARunCloseLosesOnlyItsWorktree) {
  fs::path run = w.family() / "runs" / "s-dddddddddddd";
  w.cut(run, "feature-run");
  // There is no slot number, so this session is settled as a run: its worktree is removed, its
  // clone stays with the branch, and no slot is returned.
  Record r = w.record("s-dddddddddddd", run, std::nullopt, "feature-run");
  std::string tip = w.commit_in(run / "worktree", "r.txt", "r\n");
  records::Value report = records::Value::object();
  auto settled = settle(r, report);
  ASSERT_TRUE(settled.ok()) << settled.error().fmt();
  EXPECT_FALSE(fs::exists(run / "worktree"));
  EXPECT_EQ(World::tip(run / "clone", "refs/heads/feature-run"), tip);
  EXPECT_EQ(World::tip(w.repo.work, "refs/heads/feature-run"), tip);
  EXPECT_FALSE(report.find("returned"));
  // The work was committed beforehand, so there was nothing loose to preserve; the branch was
  // carried over all the same.
  EXPECT_FALSE(report.find("preserved"));

  // A worktree that is already gone is not removed again.
  records::Value again = records::Value::object();
  auto second = settle(r, again);
  ASSERT_TRUE(second.ok()) << second.error().fmt();
}

// ---- recycling a claimed slot

struct Recycle : Settle {
  // Sets the age of the record file by hand. Two files written moments apart would give no
  // dependable order, and the tests below need a clear older and newer record.
  void store(const Record& r, int age_seconds) {
    ASSERT_TRUE(create_session_record(r).ok());
    auto path = session_record_path(r.token);
    ASSERT_TRUE(path.ok());
    fs::last_write_time(*path, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
  }
};

TEST_F(Recycle, AnIdleWorktreeIsLeftAsItIs) {
  git(wt(), {"checkout", "-q", "--detach"});
  write_file(wt() / "ignored-by-nobody.txt", "x");
  git(wt(), {"add", "-A"});
  // The file was added to the index, so the hard reset deletes it. What remains is a detached,
  // clean worktree at origin's main, which needs no recycling.
  git(wt(), {"reset", "-q", "--hard"});
  ASSERT_TRUE(recycle_slot(slot, {}).ok());
  EXPECT_EQ(World::head_of(wt()), origin_main);
}

TEST_F(Recycle, TheRecordOnTheWorktreesBranchWinsEvenWhenOlder) {
  Record older = w.record("s-000000000001", slot, 1, "feature");
  Record newer = w.record("s-000000000002", slot, 1, "elsewhere");
  // The older record names `feature`, the branch the worktree is on, and the newer one names
  // `elsewhere`. A matching branch counts before age, so the leftover file is committed to
  // `feature`.
  store(older, 100);
  store(newer, 1);
  write_file(wt() / "left.txt", "left behind\n");
  auto r = recycle_slot(slot, {});
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_EQ(trimmed(git(w.repo.work, {"show", "feature:left.txt"})), "left behind");
  // The commit made for the leftover file is marked in its message, which sets it apart from the
  // session's own commits.
  EXPECT_NE(git(w.repo.work, {"log", "-1", "--format=%B", "feature"}).find("(incomplete step)"), std::string::npos);
  EXPECT_EQ(on(wt()), "HEAD");
  EXPECT_FALSE(World::tip(clone_dir(), "refs/heads/feature"));
}

TEST_F(Recycle, WithNoRecordOnTheBranchTheNewerRecordWins) {
  Record older = w.record("s-000000000001", slot, 1, "one");
  Record newer = w.record("s-000000000002", slot, 1, "two");
  store(older, 100);
  store(newer, 1);
  // Neither record names `feature`, so age decides: the file aged 1 second beats the one aged 100,
  // and the refusal names its session. The commit is stray work for that session, so it is copied
  // to the execution checkout before the slot is refused.
  w.commit_in(wt(), "f.txt", "f\n");
  auto r = recycle_slot(slot, {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("session \"s-000000000002\" was not closed"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(World::tip(w.repo.work, "refs/heads/feature"), World::tip(clone_dir(), "refs/heads/feature"));
}

TEST_F(Recycle, ASlotNoRecordNamesIsResetToOriginsDefaultBranch) {
  git(w.repo.work, {"checkout", "-q", "-b", "dev"});
  std::string dev = w.repo.commit("dev.txt", "dev\n");
  git(w.repo.work, {"push", "-q", "origin", "dev"});
  git(w.repo.work, {"checkout", "-q", "main"});
  git(clone_dir(), {"fetch", "-q", "origin"});
  // Makes dev the default branch as the clone sees it. A reset to a fixed name such as main would
  // end at a different commit and fail the HEAD check below.
  git(clone_dir(), {"remote", "set-head", "origin", "dev"});
  auto r = recycle_slot(slot, {});
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_EQ(on(wt()), "HEAD");
  EXPECT_EQ(World::head_of(wt()), dev);
  // Without a record it is not known which branch a session used, so `feature` is left in the
  // clone.
  EXPECT_TRUE(World::tip(clone_dir(), "refs/heads/feature"));
}

TEST_F(Recycle, WorkInASlotNoRecordNamesIsNeverResetAway) {
  // No record tells whose work this is or where to carry it, so the slot is refused. The test goes
  // through three states: an uncommitted edit, a commit on a detached HEAD and a bisect.
  write_file(wt() / "README.md", "nobody's uncommitted work\n");
  auto dirty = recycle_slot(slot, {});
  ASSERT_FALSE(dirty.ok());
  EXPECT_NE(dirty.error().message().find("holds uncommitted changes"), std::string::npos) << dirty.error().message();
  EXPECT_EQ(read_file(wt() / "README.md"), "nobody's uncommitted work\n");

  // Removes the first state, so that the next refusal can only come from the detached commit.
  git(wt(), {"checkout", "-q", "--", "README.md"});
  git(wt(), {"checkout", "-q", "--detach"});
  // Only HEAD leads to this commit; moving HEAD away would leave it on no branch, for git to
  // discard in time.
  std::string loose = w.commit_in(wt(), "l.txt", "l\n");
  auto detached = recycle_slot(slot, {});
  ASSERT_FALSE(detached.ok());
  EXPECT_NE(detached.error().message().find("commits on a detached HEAD that no branch carries"), std::string::npos);
  EXPECT_EQ(World::head_of(wt()), loose);

  // A bisect under way leaves the tree clean, and returning the slot would end it.
  git(wt(), {"checkout", "-q", "feature"});
  git(wt(), {"bisect", "start"});
  auto bisecting = recycle_slot(slot, {});
  ASSERT_FALSE(bisecting.ok());
  EXPECT_NE(bisecting.error().message().find("holds a bisect in progress"), std::string::npos)
      << bisecting.error().message();
  EXPECT_TRUE(fs::exists(fs::path(trimmed(git(wt(), {"rev-parse", "--absolute-git-dir"}))) / "BISECT_LOG"));
  EXPECT_EQ(on(wt()), "feature");
}

}  // namespace
}  // namespace korvel::workspace

namespace korvel::workspace {
namespace {

TEST_F(Settle, ASlotOfARegisteredIdentityLosesItsDeleteEntriesOnReturn) {
  // Links the execution checkout to a registered identity, the condition under which this test
  // expects the delete entries to apply.
  auto registered = registry::update([&](registry::Registry& reg) -> Result<void> {
    reg.identities["example.com/acme/tool"] = registry::Identity{"https://example.com/acme/tool", registry::kNoGate};
    reg.checkouts["tool"] = registry::Checkout{w.repo.work.string(), "example.com/acme/tool"};
    return ok();
  });
  ASSERT_TRUE(registered.ok()) << registered.error().fmt();
  write_file(w.home.path() / "workspaces.yml", "version: 1\ndefault:\n  delete:\n    - build/cache\n");
  // With build/ ignored, its files count neither as work to preserve nor as untracked files to
  // clean. The delete entry alone then decides: build/cache goes and build/kept stays. The clone's
  // exclude file also applies to its linked worktrees.
  write_file(clone_dir() / ".git" / "info" / "exclude", "build/\n");
  write_file(wt() / "build" / "cache" / "blob", "b");
  write_file(wt() / "build" / "kept", "k");
  records::Value report = records::Value::object();
  auto r = settle(rec(), report);
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_FALSE(fs::exists(wt() / "build" / "cache"));
  EXPECT_TRUE(fs::exists(wt() / "build" / "kept"));
  EXPECT_TRUE(report.find("returned"));
}

}  // namespace
}  // namespace korvel::workspace
