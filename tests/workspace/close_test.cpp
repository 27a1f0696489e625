#include "workspace/close.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "locks/locks.hpp"
#include "records/json.hpp"
#include "support/scoped_env.hpp"
#include "support/session_world.hpp"
#include "workspace/session_holds.hpp"
#include "workspace/run_clone_upkeep.hpp"
#include "workspace/slot_return.hpp"
#include "support/fixtures.hpp"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;
using test_support::git;
using test_support::git_result;
using test_support::read_file;
using test_support::SessionWorld;
using test_support::write_file;

using test_support::trimmed;

struct Steps {
  int settled = 0;
  std::optional<std::string> recorded_merge;
  Result<void> refusal = Result<void>{};
  std::function<void(const Record&)> meanwhile;

  CloseSteps steps() {
    return CloseSteps{
        [this](const Record& r, stream::EventStream& s, records::Value& payload) -> Result<void> {
          ++settled;
          if (meanwhile) meanwhile(r);
          if (!refusal.ok()) return refusal;
          return settle_session_places(r, s, payload);
        },
        [this](const Record& r) -> std::optional<LandedUnreadableClone> {
          auto found = unreadable_run_clone(r, [this](const Record&) { return recorded_merge; });
          if (!found) return std::nullopt;
          return LandedUnreadableClone{found->merge_commit, found->failure};
        },
    };
  }
};

class Close : public ::testing::Test {
 protected:
  // The session-closed payloads recorded in the session's stream, in order.
  std::vector<records::Value> closed_payloads(const std::string& token) {
    std::vector<records::Value> out;
    const fs::path file = world.home / "streams" / (token + ".ndjson");
    if (!fs::exists(file)) return out;
    std::string text = read_file(file);
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      auto line = records::parse_json(std::string_view(text).substr(start, end - start));
      EXPECT_TRUE(line.ok());
      if (line.ok() && line->find("kind") && line->find("kind")->as_string() == "session-closed")
        out.push_back(*line->find("payload"));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  }
  static std::vector<std::string> keys(const records::Value& v) {
    std::vector<std::string> out;
    for (const auto& m : v.as_object()) out.push_back(m.key);
    return out;
  }

  SessionWorld world;
  Steps steps;
};

TEST_F(Close, CleanRunSessionGivesBackItsWorktreeAndKeepsTheClone) {
  Record r = world.lay_out("s-000000000001", "korvel/one");
  r.labels["run"] = "7";
  world.store(r);
  auto closed = close_session(r.token, steps.steps());
  ASSERT_TRUE(closed.ok()) << closed.error().fmt();
  EXPECT_EQ(closed->state, SessionState::Closed);
  Record expected = r;
  expected.state = SessionState::Closed;
  EXPECT_EQ(world.read(r.token).labels, expected.labels);
  EXPECT_EQ(world.read(r.token).state, SessionState::Closed);
  EXPECT_EQ(world.read(r.token).owner_pid, r.owner_pid);
  EXPECT_FALSE(fs::exists(r.worktree));
  EXPECT_TRUE(fs::is_directory(r.clone));
  auto payloads = closed_payloads(r.token);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(keys(payloads[0]), (std::vector<std::string>{"token", "branch"}));
  EXPECT_EQ(payloads[0].find("token")->as_string(), r.token);
  EXPECT_EQ(payloads[0].find("branch")->as_string(), "korvel/one");
}

TEST_F(Close, DirtySessionHasItsWorkCommittedAndCarried) {
  Record r = world.lay_out("s-000000000001", "korvel/one");
  write_file(r.worktree / "work.txt", "unfinished\n");
  write_file(r.worktree / "README.md", "edited\n");
  auto closed = close_session(r.token, steps.steps());
  ASSERT_TRUE(closed.ok()) << closed.error().fmt();
  auto payloads = closed_payloads(r.token);
  ASSERT_EQ(payloads.size(), 1u);
  ASSERT_TRUE(payloads[0].find("preserved"));
  const std::string commit = payloads[0].find("preserved")->as_string();
  EXPECT_EQ(trimmed(git(world.repo.work, {"rev-parse", "refs/heads/korvel/one"})), commit);
  EXPECT_EQ(git(world.repo.work, {"show", "korvel/one:work.txt"}), "unfinished\n");
  EXPECT_EQ(git(world.repo.work, {"show", "korvel/one:README.md"}), "edited\n");
  EXPECT_FALSE(payloads[0].find("retained"));
  EXPECT_FALSE(fs::exists(r.worktree));
}

TEST_F(Close, ABranchTheExecutionCheckoutWillNotTakeIsRetained) {
  Record r = world.lay_out("s-000000000001", "korvel/one");
  write_file(r.worktree / "work.txt", "unfinished\n");
  // The execution checkout has the branch checked out, so the carry fails.
  git(world.repo.work, {"checkout", "-q", "-b", "korvel/one"});
  auto closed = close_session(r.token, steps.steps());
  ASSERT_TRUE(closed.ok()) << closed.error().fmt();
  auto payloads = closed_payloads(r.token);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(keys(payloads[0]), (std::vector<std::string>{"token", "branch", "preserved", "retained"}));
  EXPECT_EQ(payloads[0].find("retained")->as_string(), r.clone.string());
  // The work stays in the clone.
  EXPECT_EQ(git(r.clone, {"show", "korvel/one:work.txt"}), "unfinished\n");
}

TEST_F(Close, ARefusedSettlementLeavesTheRecordOpenAndRecordsNothing) {
  Record r = world.lay_out("s-000000000001", "korvel/one");
  steps.refusal = Error::InvalidInput("session \"s-000000000001\" was not closed: its worktree holds work");
  auto closed = close_session(r.token, steps.steps());
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().fmt(), "invalid input: session \"s-000000000001\" was not closed: its worktree holds work");
  EXPECT_EQ(world.read(r.token).state, SessionState::Open);
  EXPECT_TRUE(closed_payloads(r.token).empty());
  EXPECT_TRUE(fs::is_directory(r.worktree));
}

class UnreadableClone : public Close {
 protected:
  Record damaged() {
    Record r = world.lay_out("s-000000000001", "korvel/one");
    const fs::path objects = r.clone / ".git" / "objects";
    fs::remove_all(objects);
    fs::create_directories(objects / "pack");
    fs::create_directories(objects / "info");
    return r;
  }
};

TEST_F(UnreadableClone, WithALandingOnRecordClosesFromThatRecordAndLeavesTheClone) {
  Record r = damaged();
  steps.recorded_merge = std::string(40, 'c');
  testing::internal::CaptureStderr();
  auto closed = close_session(r.token, steps.steps());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(closed.ok()) << closed.error().fmt();
  EXPECT_EQ(world.read(r.token).state, SessionState::Closed);
  auto payloads = closed_payloads(r.token);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(keys(payloads[0]),
            (std::vector<std::string>{"token", "branch", "landed", "retained", "unreadable_clone"}));
  EXPECT_EQ(payloads[0].find("landed")->as_string(), std::string(40, 'c'));
  EXPECT_EQ(payloads[0].find("retained")->as_string(), r.clone.string());
  const std::string failure = payloads[0].find("unreadable_clone")->as_string();
  EXPECT_FALSE(failure.empty());
  EXPECT_EQ(err, "korvel: warning: the run clone of session s-000000000001 at " + r.clone.string() +
                     " could not be read by git (" + failure + "), and this session's work is recorded as landed at " +
                     std::string(40, 'c') +
                     " — so the session is closed from that record and the clone is left exactly as it is for "
                     "whoever repairs or removes it\n");
  EXPECT_TRUE(fs::is_directory(r.worktree));  // untouched
}

TEST_F(UnreadableClone, RetainedAddedByTheSettlementIsReplacedWhereItStands) {
  Record r = damaged();
  steps.recorded_merge = std::string(40, 'c');
  CloseSteps s = steps.steps();
  s.settle = [](const Record&, stream::EventStream&, records::Value& payload) -> Result<void> {
    payload.set("retained", "somewhere else");
    payload.set("preserved", "abc");
    return Error::InvalidInput("cannot read the worktree");
  };
  testing::internal::CaptureStderr();
  auto closed = close_session(r.token, s);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(closed.ok()) << closed.error().fmt();
  auto payloads = closed_payloads(r.token);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(keys(payloads[0]),
            (std::vector<std::string>{"token", "branch", "retained", "preserved", "landed", "unreadable_clone"}));
  EXPECT_EQ(payloads[0].find("retained")->as_string(), r.clone.string());
}

TEST_F(UnreadableClone, WithoutALandingTheSettlementsErrorStands) {
  Record r = damaged();
  auto closed = close_session(r.token, steps.steps());
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(steps.settled, 1);
  EXPECT_EQ(world.read(r.token).state, SessionState::Open);
  EXPECT_TRUE(closed_payloads(r.token).empty());
}

TEST_F(Close, ASecondCloseRecordsAgainAndStoresClosedAgain) {
  Record r = world.lay_out("s-000000000001", "korvel/one");
  ASSERT_TRUE(close_session(r.token, steps.steps()).ok());
  auto again = close_session(r.token, steps.steps());
  ASSERT_TRUE(again.ok()) << again.error().fmt();
  EXPECT_EQ(again->state, SessionState::Closed);
  EXPECT_EQ(closed_payloads(r.token).size(), 2u);
  EXPECT_EQ(steps.settled, 2);  // a run clone still owns its tree, and the clone is there
}

TEST_F(Close, ASlotClosedNormallyIsReturnedAndNotSettledAgain) {
  Record r = world.lay_out("s-000000000001", "korvel/one", 0);
  ASSERT_TRUE(close_session(r.token, steps.steps()).ok());
  EXPECT_EQ(trimmed(git(r.worktree, {"rev-parse", "--abbrev-ref", "HEAD"})), "HEAD");
  ASSERT_TRUE(close_session(r.token, steps.steps()).ok());
  EXPECT_EQ(steps.settled, 1);
  auto payloads = closed_payloads(r.token);
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(records::to_compact(payloads[0]), R"({"token":"s-000000000001","branch":"korvel/one","returned":{"slot":0}})");
  EXPECT_EQ(keys(payloads[1]), (std::vector<std::string>{"token", "branch"}));
  // Carried, so the slot clone no longer keeps the branch.
  EXPECT_NE(git_result(r.clone, {"rev-parse", "--verify", "-q", "refs/heads/korvel/one"}).exit_code, 0);
  EXPECT_EQ(git_result(world.repo.work, {"rev-parse", "--verify", "-q", "refs/heads/korvel/one"}).exit_code, 0);
}

TEST_F(Close, StrayWorkInTheCloneRefusesOnceThenCloses) {
  Record r = world.lay_out("s-000000000001", "korvel/one");
  git(r.clone, {"branch", "by-hand", "origin/main"});
  git(r.clone, {"worktree", "add", "-q", (r.run_root / "side").string(), "by-hand"});
  write_file(r.run_root / "side" / "only-here.txt", "unique\n");
  git(r.run_root / "side", {"add", "-A"});
  git(r.run_root / "side", {"commit", "-q", "-m", "only in the clone"});
  git(r.clone, {"worktree", "remove", "--force", (r.run_root / "side").string()});
  auto refused = close_session(r.token, steps.steps());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().fmt().rfind("invalid input: session \"s-000000000001\" was not closed: its worktree ", 0),
            0u)
      << refused.error().fmt();
  EXPECT_EQ(world.read(r.token).state, SessionState::Open);
  EXPECT_TRUE(closed_payloads(r.token).empty());
  EXPECT_TRUE(fs::is_directory(r.worktree));
  // The copy made then lets the next close through.
  EXPECT_EQ(git_result(world.repo.work, {"rev-parse", "--verify", "-q", "refs/heads/by-hand"}).exit_code, 0);
  auto closed = close_session(r.token, steps.steps());
  ASSERT_TRUE(closed.ok()) << closed.error().fmt();
  EXPECT_FALSE(fs::exists(r.worktree));
}

// A repository an agent cloned or made inside its worktree: the branch could only record a link
// to it, so the close refuses and leaves everything where it is.
TEST_F(Close, ANestedRepositoryInTheWorktreeRefusesTheClose) {
  for (std::optional<std::uint32_t> slot : {std::optional<std::uint32_t>(1), std::optional<std::uint32_t>()}) {
    SCOPED_TRACE(slot ? "slot session" : "run-clone session");
    const std::string token = slot ? "s-000000000001" : "s-000000000002";
    const std::string branch = "korvel/" + token;
    Record r = world.lay_out(token, branch, slot);
    const fs::path lib = r.worktree / "vendor" / "lib";
    fs::create_directories(lib);
    git(lib, {"init", "-q"});
    write_file(lib / "lib.c", "int x;\n");
    git(lib, {"add", "-A"});
    git(lib, {"commit", "-q", "-m", "the library's own history"});
    const std::string lib_head = trimmed(git(lib, {"rev-parse", "HEAD"}));
    write_file(lib / "draft.c", "unsaved\n");
    auto refused = close_session(r.token, steps.steps());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().fmt(),
              "invalid input: session \"" + token + "\" was not closed: its worktree " + r.worktree.string() +
                  " holds a repository of its own at " + lib.string() +
                  ", whose commits and files its branch cannot carry and giving the worktree back would lose. Move it "
                  "out of the worktree (or push its work somewhere), then re-run `korvel session close " +
                  token + "`");
    EXPECT_EQ(world.read(r.token).state, SessionState::Open);
    EXPECT_TRUE(closed_payloads(r.token).empty());
    EXPECT_EQ(trimmed(git(lib, {"rev-parse", "HEAD"})), lib_head);
    EXPECT_EQ(read_file(lib / "draft.c"), "unsaved\n");
    EXPECT_EQ(trimmed(git(r.worktree, {"rev-parse", "--abbrev-ref", "HEAD"})), branch);
    EXPECT_NE(git_result(world.repo.work, {"rev-parse", "--verify", "-q", "refs/heads/" + branch}).exit_code, 0)
        << "nothing was carried";
    // Once the repository is moved out, the close goes through.
    fs::rename(lib, world.home.path() / ("lib-of-" + token));
    auto closed = close_session(r.token, steps.steps());
    ASSERT_TRUE(closed.ok()) << closed.error().fmt();
  }
}

// The agent commits while its session is being closed (here: as the execution checkout takes the
// branch). The commit must stay on a branch, and a run worktree holding it is not removed.
TEST_F(Close, ACommitMadeDuringTheCloseStaysOnABranch) {
  for (std::optional<std::uint32_t> slot : {std::optional<std::uint32_t>(1), std::optional<std::uint32_t>()}) {
    SCOPED_TRACE(slot ? "slot session" : "run-clone session");
    const std::string token = slot ? "s-000000000001" : "s-000000000002";
    const std::string branch = "korvel/" + token;
    Record r = world.lay_out(token, branch, slot);
    const std::string carried = trimmed(git(r.worktree, {"rev-parse", "HEAD"}));
    const fs::path mark = world.home.path() / ("hook-ran-" + token);
    const fs::path hook = world.repo.work / ".git" / "hooks" / "reference-transaction";
    write_file(hook, "#!/bin/sh\n"
                     "[ \"$1\" = committed ] || exit 0\n"
                     "grep -q ' refs/heads/" + branch + "$' || exit 0\n"
                     "[ -e '" + mark.string() + "' ] && exit 0\n"
                     ": > '" + mark.string() + "'\n"
                     "unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE GIT_PREFIX GIT_COMMON_DIR GIT_OBJECT_DIRECTORY "
                     "GIT_ALTERNATE_OBJECT_DIRECTORIES GIT_QUARANTINE_PATH\n"
                     "cd '" + r.worktree.string() + "' && git commit -q --allow-empty -m 'made during the close'\n");
    fs::permissions(hook, fs::perms::owner_all);
    auto first = close_session(r.token, steps.steps());
    ASSERT_TRUE(fs::exists(mark)) << "the hook did not run";
    fs::remove(hook);
    const std::string later = trimmed(git(r.clone, {"rev-parse", "refs/heads/" + branch}));
    ASSERT_NE(later, carried);
    EXPECT_EQ(trimmed(git(world.repo.work, {"rev-parse", "refs/heads/" + branch})), carried);
    if (slot) {
      // Not given back: the reset would move the worktree off the newer commit.
      ASSERT_FALSE(first.ok());
      EXPECT_NE(first.error().fmt().find("changed while it was being closed"), std::string::npos) << first.error().fmt();
      EXPECT_EQ(trimmed(git(r.worktree, {"rev-parse", "HEAD"})), later);
    } else {
      ASSERT_FALSE(first.ok());
      EXPECT_EQ(first.error().fmt(), "invalid input: session \"" + token + "\" was not closed: its worktree " +
                                         r.worktree.string() + " changed while it was being closed (its HEAD moved "
                                         "from " + carried + " to " + later + "), so it was not removed. Re-run "
                                         "`korvel session close " + token + "`, which keeps that work too");
      EXPECT_EQ(trimmed(git(r.worktree, {"rev-parse", "HEAD"})), later);
      EXPECT_EQ(world.read(r.token).state, SessionState::Open);
      auto again = close_session(r.token, steps.steps());
      ASSERT_TRUE(again.ok()) << again.error().fmt();
      EXPECT_EQ(trimmed(git(world.repo.work, {"rev-parse", "refs/heads/" + branch})), later);
      EXPECT_FALSE(fs::exists(r.worktree));
    }
  }
}

TEST_F(Close, AClosedSlotSessionWhoseSlotServesAnotherIsClosedWithoutTouchingIt) {
  Record old = world.lay_out("s-000000000001", "korvel/one", 0);
  old.state = SessionState::Closed;
  world.store(old);
  Record next = world.record("s-000000000002", "korvel/two", 0);
  world.store(next);
  auto closed = close_session(old.token, steps.steps());
  ASSERT_TRUE(closed.ok()) << closed.error().fmt();
  EXPECT_EQ(steps.settled, 0);
  EXPECT_EQ(closed_payloads(old.token).size(), 1u);
  EXPECT_TRUE(fs::is_directory(old.worktree));
}

TEST_F(Close, AGoneCloneClosesWithoutSettlement) {
  Record r = world.record("s-000000000001", "korvel/one");
  world.store(r);
  auto closed = close_session(r.token, steps.steps());
  ASSERT_TRUE(closed.ok()) << closed.error().fmt();
  EXPECT_EQ(steps.settled, 0);
  auto payloads = closed_payloads(r.token);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(keys(payloads[0]), (std::vector<std::string>{"token", "branch"}));
}

TEST_F(Close, AChangeStoredMeanwhileIsKept) {
  Record r = world.lay_out("s-000000000001", "korvel/one");
  world.store(world.record("s-000000000002", "korvel/one"));
  steps.meanwhile = [](const Record& rec) {
    Record changed = rec;
    changed.retried_by = "s-000000000002";
    SessionWorld::store(changed);
  };
  auto closed = close_session(r.token, steps.steps());
  ASSERT_TRUE(closed.ok()) << closed.error().fmt();
  EXPECT_EQ(closed->retried_by, std::optional<std::string>("s-000000000002"));
  EXPECT_EQ(world.read(r.token).retried_by, std::optional<std::string>("s-000000000002"));
  EXPECT_EQ(world.read(r.token).state, SessionState::Closed);
}

TEST_F(Close, Refusals) {
  EXPECT_EQ(close_session("../x", steps.steps()).error().fmt(),
            "invalid input: \"../x\" is not a session token; `korvel session open` prints one");
  EXPECT_EQ(close_session("s-000000000404", steps.steps()).error().fmt(),
            "invalid input: no session \"s-000000000404\" is open; `korvel session open` prints a token");

  Record r = world.lay_out("s-000000000001", "korvel/one");
  {
    auto held = locks::try_lock(run_lock_name(r.run_root), /*shared=*/false);
    ASSERT_TRUE(held.ok() && held->has_value());
    test_support::ScopedEnv short_wait("KORVEL_LOCK_TIMEOUT_SECONDS", "0.2");
    auto occupied = close_session(r.token, steps.steps());
    ASSERT_FALSE(occupied.ok());
    EXPECT_EQ(occupied.error().fmt().rfind("invalid input: session \"s-000000000001\" is occupied by another process "
                                           "(pid=" + std::to_string(::getpid()) + "), which is resetting or removing "
                                           "the place it worked in, " + r.run_root.string() + ": timed out after 0.2s",
                                           0),
              0u)
        << occupied.error().fmt();
    EXPECT_EQ(steps.settled, 0);
  }
  // Another session sharing the run lock does not stop it.
  {
    auto shared = locks::try_lock(run_lock_name(r.run_root), /*shared=*/true);
    ASSERT_TRUE(shared.ok() && shared->has_value());
    EXPECT_TRUE(close_session(r.token, steps.steps()).ok());
  }

  // The own-tree test of a closed slot session lists every record: a bad one stops the close.
  Record slot = world.lay_out("s-000000000003", "korvel/three", 1);
  slot.state = SessionState::Closed;
  world.store(slot);
  write_file(world.home / "sessions" / "s-bad.json", "{");
  auto unlisted = close_session(slot.token, steps.steps());
  ASSERT_FALSE(unlisted.ok());
  EXPECT_EQ(unlisted.error().fmt().rfind("invalid input: ", 0), 0u);
  EXPECT_TRUE(closed_payloads(slot.token).empty());
}

}  // namespace
}  // namespace korvel::workspace
