// `korvel retire-finished` and the retirement that follows `korvel session close`, through the
// built program over a real checkout, a bare origin and a lander clone that lands work on the
// origin's main: only branches whose work provably landed are deleted; unlanded work survives.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "records/json.hpp"
#include "stream/stream.hpp"
#include "support/fixtures.hpp"
#include "support/session_world.hpp"
#include "workspace/session_store.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::git_result;
using test_support::kWorldIdentity;
using test_support::write_file;

using test_support::trimmed;

// Tests arrange branch states with plain git, run the built program through `world.korvel`, and
// then read its output together with the refs of the checkout and the origin. The helpers depend
// on order: `work_on` with `push` set comes before `land`, since the lander merges the origin's
// copy of the branch, and `land` comes before the command under test. The squash and the merge
// commit matter as separate shapes: a squash leaves the branch tip outside main's ancestry, so
// ancestry alone cannot show that the work landed.
class RetirementPass : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the checkout's own `refs/remotes/origin/HEAD` at `origin/main`, so that the remote's
    // default branch can be read locally without asking the origin.
    git(work(), {"remote", "set-head", "origin", "main"});
    // Git runs in the parent folder because `lander()` does not exist until this clone creates it.
    git(lander_dir.path(), {"clone", "-q", world.repo.origin.string(), lander().string()});
  }

  fs::path work() const { return world.repo.work; }
  fs::path lander() const { return lander_dir.path() / "lander"; }

  // Stages the whole worktree, not just `file`, and returns the full hash of the new commit. The
  // file's content is the message, so a second call with the same file and message would leave git
  // nothing to commit.
  std::string commit_in(const fs::path& wt, const std::string& file, const std::string& message) {
    write_file(wt / file, message + "\n");
    git(wt, {"add", "-A"});
    git(wt, {"commit", "-q", "-m", message});
    return trimmed(git(wt, {"rev-parse", "HEAD"}));
  }

  // A branch in the checkout with one commit of its own; pushed when asked.
  void work_on(const std::string& branch, bool push) {
    // Starts from the checkout's local main, which `land` does not move: it pushes to the origin
    // from another clone. A branch made after a landing therefore still forks from the older main.
    // It merges without conflict because its file is named after the branch.
    git(work(), {"checkout", "-q", "-b", branch, "main"});
    commit_in(work(), branch + ".txt", "work on " + branch);
    // Without the push, the origin has no such branch and `land` has nothing to merge.
    if (push) git(work(), {"push", "-q", "origin", branch});
    // Leaves the branch unchecked out, because git refuses to delete a branch that a worktree has
    // checked out.
    git(work(), {"checkout", "-q", "main"});
  }

  // The lander lands the origin's branch on main (a merge commit, or a squash that then deletes
  // the origin's branch, as a host does, unless it is told to keep it); returns the new main.
  std::string land(const std::string& branch, bool squash, bool keep_branch = false) {
    // Brings in branches pushed from the checkout or from session worktrees since the last
    // landing, as well as the current main.
    git(lander(), {"fetch", "-q", "origin"});
    // `-B` resets the lander's main to the origin's whatever it held before, so the push below is
    // a fast-forward.
    git(lander(), {"checkout", "-q", "-B", "main", "origin/main"});
    if (squash) {
      // `--squash` only stages the combined change. The commit that follows has main as its single
      // parent, so the branch tip does not become an ancestor of main.
      git(lander(), {"merge", "-q", "--squash", "origin/" + branch});
      git(lander(), {"commit", "-q", "-m", "Squashed " + branch});
    } else {
      // `--no-ff` forces a merge commit even where main could simply move forward, so the branch
      // tip is its second parent and can be reached from main.
      git(lander(), {"merge", "-q", "--no-ff", "-m", "Merge " + branch, "origin/" + branch});
    }
    git(lander(), {"push", "-q", "origin", "main"});
    // `keep_branch` matters for squashes alone; after a merge commit the origin's branch stays in
    // any case.
    if (squash && !keep_branch) git(lander(), {"push", "-q", "origin", "--delete", branch});
    return trimmed(git(lander(), {"rev-parse", "HEAD"}));
  }

  // Uses `git_result` because a missing branch is an ordinary answer here, given by a non-zero
  // exit. The full `refs/heads/` name keeps a tag or a remote-tracking ref of the same name from
  // counting as the branch.
  bool local_branch(const fs::path& repo, const std::string& branch) {
    return git_result(repo, {"rev-parse", "--verify", "-q", "refs/heads/" + branch}).exit_code == 0;
  }
  // Asks the bare repository itself, so a stale `origin/<branch>` ref in the checkout cannot
  // mislead the test.
  bool origin_branch(const std::string& branch) {
    return git_result(world.repo.origin, {"rev-parse", "--verify", "-q", "refs/heads/" + branch}).exit_code == 0;
  }

  // A closed session that names `branch`, so that the pass knows it.
  void known(const std::string& token, const std::string& branch) {
    auto r = world.record(token, branch);
    // The state is written straight into the record; no close command runs, so no retirement
    // follows from it.
    r.state = workspace::SessionState::Closed;
    world.store(r);
  }

  // Three shapes: squash-landed (origin branch deleted), squash-landed with the origin's branch
  // left and named by a closed session, and unlanded work of the checkout alone.
  void three_shapes() {
    work_on("squashed", true);
    // The origin's branch is deleted here, which is why the tests below check the origin for
    // "merged" and not for "squashed".
    land("squashed", true);
    work_on("merged", true);
    land("merged", true, true);
    known("s-merged000001", "merged");
    work_on("unlanded", false);
  }

  test_support::SessionWorld world;
  test_support::TempDir lander_dir{"korvel-lander"};
};

// Two landed branches and one unlanded branch give the counts 2 and 1. The first line is compared
// whole. The report lines are searched with a leading newline, so each must begin a line of its
// own.
TEST_F(RetirementPass, RetiresOnlyWhatLandedAndSaysSo) {
  three_shapes();
  CmdResult r = world.korvel({"retire-finished", "--repo", kWorldIdentity});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "retired 2 finished branch(es), kept 1.") << r.out;
  EXPECT_NE(r.out.find("\nretired: merged of " + std::string(kWorldIdentity)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nretired: squashed of "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nrefused: unlanded of "), std::string::npos) << r.out;
  EXPECT_FALSE(local_branch(work(), "squashed"));
  EXPECT_FALSE(local_branch(work(), "merged"));
  // Retirement reaches the origin too: the squash left this branch there, and the pass has to
  // delete it.
  EXPECT_FALSE(origin_branch("merged"));
  EXPECT_TRUE(local_branch(work(), "unlanded"));
}

TEST_F(RetirementPass, ARehearsalChangesNothing) {
  three_shapes();
  // The rehearsal does not fetch: the checkout learns here that the origin dropped "squashed".
  git(work(), {"fetch", "-q", "--prune", "origin"});
  CmdResult r = world.korvel({"retire-finished", "--dry-run"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto lines = r.out;
  // The text before the first "would retire" line must be exactly the two header lines. If no such
  // line exists, `find` gives `npos`, the whole output is compared, and the check fails.
  EXPECT_EQ(lines.substr(0, lines.find("\nwould retire: ")),
            "would retire 2 finished branch(es), kept 1.\nNothing was changed: this was a rehearsal.")
      << r.out;
  // The landed branches must survive as well as the unlanded one, although the answer counts two
  // of them as ready to retire.
  for (const char* branch : {"squashed", "merged", "unlanded"}) EXPECT_TRUE(local_branch(work(), branch)) << branch;
  EXPECT_TRUE(origin_branch("merged"));
}

TEST_F(RetirementPass, TheJsonAnswerListsEveryExaminedReport) {
  three_shapes();
  // The repository is given here by the short name "tool" instead of the full identity, and the
  // same three branches are examined.
  CmdResult r = world.korvel({"retire-finished", "--repo", "tool", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto doc = records::parse_json(r.out);
  ASSERT_TRUE(doc.ok()) << r.out;
  ASSERT_TRUE(doc->is_object());
  EXPECT_EQ(doc->find("dry_run")->as_bool(), false);
  const auto& examined = doc->find("examined")->as_array();
  std::vector<std::string> seen;
  for (const auto& report : examined)
    seen.push_back(report.find("branch")->as_string() + " " + report.find("outcome")->as_string());
  // The comparison includes order. The branches were made as squashed, merged, unlanded but are
  // reported by name, and the kept branch is listed beside the retired ones.
  EXPECT_EQ(seen, (std::vector<std::string>{"merged retired", "squashed retired", "unlanded kept"}));
  EXPECT_EQ(r.out.back(), '\n');
}

TEST_F(RetirementPass, AnExcludedBranchIsKeptWithAndWithoutRepo) {
  for (bool with_repo : {true, false}) {
    SCOPED_TRACE(with_repo ? "--repo" : "every identity");
    // The second round needs a new name because the first round's branch is still in the checkout,
    // kept by its exclusion.
    const std::string branch = with_repo ? "squashed" : "squashed-too";
    work_on(branch, true);
    land(branch, true);
    std::vector<std::string> args{"retire-finished", "--exclude", branch, "--json"};
    if (with_repo) args.insert(args.end(), {"--repo", kWorldIdentity});
    CmdResult r = world.korvel(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto doc = records::parse_json(r.out);
    ASSERT_TRUE(doc.ok()) << r.out;
    // Points into `doc`, so it may be used only while `doc` lives, which is until the end of the
    // round.
    const records::Value* excluded = nullptr;
    for (const auto& report : doc->find("examined")->as_array())
      if (report.find("branch")->as_string() == branch) excluded = &report;
    // An excluded branch is still reported. It had landed and would otherwise be retired, so the
    // reason "excluded" shows that the option is what kept it.
    ASSERT_NE(excluded, nullptr) << r.out;
    EXPECT_EQ(excluded->find("reason")->as_string(), "excluded");
    EXPECT_EQ(excluded->find("outcome")->as_string(), "kept");
    EXPECT_TRUE(local_branch(work(), branch));
  }
}

TEST_F(RetirementPass, AnExclusionOfNoBranchFailsBeforeAnythingRuns) {
  // Git does not allow ".." in a branch name, so this exclusion could never match a branch. It is
  // an input error with exit code 2 and an empty standard output, not an exclusion that silently
  // does nothing.
  CmdResult r = world.korvel({"retire-finished", "--repo", kWorldIdentity, "--exclude", "bad..name"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "korvel: invalid input: bad..name of " + std::string(kWorldIdentity) +
                       " is not a branch a pass can leave alone: an exclusion names an identity and a valid branch "
                       "name\n");
}

// The origin refuses every deletion of a branch, so a retirement there stays incomplete.
void refuse_deletions(const fs::path& origin) {
  // Git feeds a pre-receive hook one "old new ref" line per updated ref, and a deletion has an
  // all-zero new id. Exit code 1 rejects the whole push. Install the hook after any landing that
  // deletes its branch, since that deletion would be refused too.
  write_file(origin / "hooks" / "pre-receive",
             "#!/bin/sh\nwhile read old new ref; do\n  case $new in 0000000000000000000000000000000000000000) "
             "echo \"deleting $ref is not allowed\" >&2; exit 1;; esac\ndone\nexit 0\n");
  // Git does not run a hook that is not executable.
  fs::permissions(origin / "hooks" / "pre-receive", fs::perms::owner_all);
}

TEST_F(RetirementPass, ARetirementInPartIsCountedAndTheCommandStillSucceeds) {
  work_on("merged", true);
  land("merged", true, true);
  known("s-merged000001", "merged");
  refuse_deletions(world.repo.origin);
  CmdResult r = world.korvel({"retire-finished", "--repo", kWorldIdentity});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The branch counts neither as retired nor as kept: its local half is gone while the origin
  // still has it. The exit code stays 0, so a caller has to read the counts to notice.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "retired 0 finished branch(es), kept 0, and retired 1 in part.")
      << r.out;
  EXPECT_NE(r.out.find("\nretired in part: merged of "), std::string::npos) << r.out;
  EXPECT_FALSE(local_branch(work(), "merged"));
  EXPECT_TRUE(origin_branch("merged"));
}

// ---- the retirement that follows a session's close ----------------------------------------------

class CloseRetirement : public RetirementPass {
 protected:
  // A session whose branch carries one commit, pushed; returns its worktree.
  fs::path session_with_work(const std::string& token, const std::string& branch) {
    // The worktree belongs to the session, so its branch is pushed from there and the checkout's
    // own worktree is not touched.
    auto r = world.lay_out(token, branch);
    commit_in(r.worktree, branch + ".txt", "work on " + branch);
    git(r.worktree, {"push", "-q", "origin", branch});
    return r.worktree;
  }

  // The landing of the session's branch on the base, recorded in the session's stream.
  void record_merge(const std::string& token, const std::string& sha) {
    // Callers pass `land(...)` as the `sha` argument, so main has already moved on the origin
    // before the event is written. A failed `ASSERT` here leaves this helper alone; the calling
    // test goes on.
    auto s = stream::open(token);
    ASSERT_TRUE(s.ok()) << s.error().fmt();
    stream::with_label(*s, "identity", kWorldIdentity);
    records::Value m = records::Value::object();
    m.set("sha", records::Value(sha));
    stream::record_operation_event(*s, stream::EventKind::ChangeMerged, stream::Phase::Review, std::move(m), {},
                                   stream::EventOutcome::none());
  }

  // Idle past the age floor, as a crashed agent leaves its session.
  void age(const std::string& token) { test_support::age_session(world.home.path(), token, std::chrono::hours(48)); }
};

// The close prints its result on standard output and the retirement on standard error.
// `rfind(text, 0) == 0` tests for a prefix, and a count of one newline means that exactly one line
// was written.
TEST_F(CloseRetirement, ALandedBranchIsRetiredWhenItsSessionCloses) {
  session_with_work("s-landed000001", "feature");
  record_merge("s-landed000001", land("feature", true, true));
  CmdResult r = world.korvel({"session", "close", "s-landed000001"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "s-landed000001 closed\n");
  EXPECT_EQ(r.err.rfind("korvel: retired feature: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_FALSE(origin_branch("feature"));
  EXPECT_FALSE(local_branch(work(), "feature"));
}

TEST_F(CloseRetirement, ARetirementInPartSaysHowToFinishIt) {
  session_with_work("s-inpart000001", "feature");
  record_merge("s-inpart000001", land("feature", true, true));
  refuse_deletions(world.repo.origin);
  CmdResult r = world.korvel({"session", "close", "s-inpart000001"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The warning has to hold a command that can be run as it stands, with the checkout's path in
  // it, followed by the place that was not finished and, in brackets, git's reason. The hook's
  // refusal does not fail the close.
  const std::string expected = "korvel: warning: feature was retired in part; `korvel retire feature --repo " +
                               world.repo.work.string() + "` finishes it: " + world.repo.origin.string() + " (";
  EXPECT_EQ(r.err.rfind(expected, 0), 0u) << r.err;
  EXPECT_NE(r.err.find("pre-receive hook declined"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_TRUE(origin_branch("feature"));
}

TEST_F(CloseRetirement, WorkBeyondTheMergeIsKeptSilently) {
  fs::path worktree = session_with_work("s-kept00000001", "feature");
  record_merge("s-kept00000001", land("feature", false));
  // Moves the branch past the commit that was merged. The recorded merge is real, but the tip now
  // holds work that main lacks, so deleting the branch would lose it.
  commit_in(worktree, "more.txt", "more work after the merge");
  git(worktree, {"push", "-q", "origin", "feature"});
  CmdResult r = world.korvel({"session", "close", "s-kept00000001"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(origin_branch("feature"));
}

// The branch is fully merged, but its session's stream has no `ChangeMerged` event, so the close
// does not try to retire it. The tests of `retire-finished` above record no such event and still
// see branches retired.
TEST_F(CloseRetirement, NoRecordedMergeMeansNoAttempt) {
  session_with_work("s-nomerge00001", "feature");
  land("feature", false);
  CmdResult r = world.korvel({"session", "close", "s-nomerge00001"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(origin_branch("feature"));
}

TEST_F(CloseRetirement, AContextThatCannotBeBuiltIsOneWarningAndTheCloseSucceeds) {
  session_with_work("s-norules00001", "feature");
  record_merge("s-norules00001", land("feature", false));
  // The unclosed bracket makes the rules invalid YAML. It is written after the landing and the
  // recorded merge, so it affects the close alone.
  write_file(world.home.path() / "rules.yml", "version: [unclosed\n");
  CmdResult r = world.korvel({"session", "close", "s-norules00001"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "s-norules00001 closed\n");
  // An undecided retirement keeps the branch and adds one warning; the session is closed all the
  // same.
  EXPECT_EQ(r.err.rfind("korvel: warning: whether feature could be retired was not decided: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_TRUE(origin_branch("feature"));
}

// The lists of what a pass did (or would do) to the branch's sessions and run roots, by branch.
std::map<std::string, std::string> finishing_of(const CmdResult& r) {
  std::map<std::string, std::string> out;
  auto doc = records::parse_json(r.out);
  // This function returns a value, and googletest's `ASSERT` macros work only in functions
  // returning void. Hence the `EXPECT` and the separate early return of an empty map.
  EXPECT_TRUE(doc.ok()) << r.out << r.err;
  if (!doc.ok()) return out;
  for (const auto& report : doc->find("examined")->as_array()) {
    std::string lists;
    for (const char* key : {"sessions_closed", "run_roots_removed", "slots_returned"}) {
      // An empty list leaves just the key and its colon, as in "slots_returned:", with no space
      // after it. The expected strings in the rehearsal test rely on that.
      lists += std::string(key) + ":";
      for (const auto& item : report.find(key)->as_array()) lists += " " + item.as_string();
      lists += "\n";
    }
    out[report.find("branch")->as_string()] = lists;
  }
  return out;
}

TEST_F(CloseRetirement, RetiredSessionsHoldNothingAndTheSweepLetsTheirRecordsGo) {
  const std::vector<std::string> tokens{"s-retired00001", "s-retired00002"};
  for (const auto& token : tokens) {
    session_with_work(token, "feat-" + token);
    // Each branch lands before the next session is laid out, so the second squash sits on top of
    // the first.
    record_merge(token, land("feat-" + token, true, true));
    age(token);
  }
  CmdResult retired = world.korvel({"retire-finished", "--repo", "tool"});
  ASSERT_EQ(retired.exit_code, 0) << retired.err;
  ASSERT_EQ(retired.out.substr(0, retired.out.find('\n')), "retired 2 finished branch(es), kept 0.") << retired.out;
  // After the pass, neither session may still be listed as holding anything of the repository.
  CmdResult holders = world.korvel({"session", "holders", "tool"});
  EXPECT_EQ(holders.exit_code, 0) << holders.err;
  EXPECT_EQ(holders.out, "");
  CmdResult sweep = world.korvel({"sweep", "--dry-run"});
  EXPECT_EQ(sweep.exit_code, 0) << sweep.err;
  const std::string left = "Session records with nothing left behind them:\n";
  // Tokens are searched for from this heading onwards, so a mention in an earlier section does not
  // count.
  const auto at = sweep.out.find(left);
  ASSERT_NE(at, std::string::npos) << sweep.out;
  for (const auto& token : tokens) EXPECT_NE(sweep.out.find(token, at), std::string::npos) << sweep.out;
  // The floor of 0 hours keeps age from holding back a record. This run must really delete what
  // the rehearsal listed.
  CmdResult swept = world.korvel({"sweep", "--min-age-hours", "0"});
  EXPECT_EQ(swept.exit_code, 0) << swept.err;
  for (const auto& token : tokens) {
    auto record = workspace::session_record_path(token);
    ASSERT_TRUE(record.ok());
    EXPECT_FALSE(fs::exists(*record)) << token << "\n" << swept.out;
  }
}

TEST_F(CloseRetirement, ARehearsalNamesOnlyTheClosesAndRemovalsTheRunMakes) {
  // A run root whose clone keeps unpushed work of another branch stays; a session already closed
  // is not closed again.
  session_with_work("s-rehearse0001", "feature");
  record_merge("s-rehearse0001", land("feature", true, true));
  const fs::path clone = world.run_root("s-rehearse0001") / "clone";
  // `commit-tree` writes a commit with main's own tree and parent without touching the index or
  // the worktree. Once "side" names it, that local branch is all that reaches it, so removing the
  // clone would lose it.
  const std::string side = trimmed(git(clone, {"commit-tree", "origin/main^{tree}", "-p", "origin/main", "-m", "side work nobody pushed"}));
  git(clone, {"branch", "side", side});
  known("s-rehearse0002", "feature");
  // A second branch whose run root goes with it, so the lists are not empty by accident.
  session_with_work("s-rehearse0003", "other");
  record_merge("s-rehearse0003", land("other", true, true));
  age("s-rehearse0001");
  age("s-rehearse0003");

  // The rehearsal has to come first, since the real run closes the sessions and removes a run
  // root, which would change its answer.
  const auto rehearsed = finishing_of(world.korvel({"retire-finished", "--dry-run", "--json"}));
  CmdResult real = world.korvel({"retire-finished", "--json"});
  const auto done = finishing_of(real);
  // Equality alone would also pass for two empty maps. The literal lists below rule that out, and
  // `at` throws if a branch is missing.
  EXPECT_EQ(rehearsed, done);
  // The already closed s-rehearse0002 is absent although it names the same branch, and the removal
  // list is empty because of the side branch.
  EXPECT_EQ(done.at("feature"), "sessions_closed: s-rehearse0001\nrun_roots_removed:\nslots_returned:\n");
  EXPECT_EQ(done.at("other"), "sessions_closed: s-rehearse0003\nrun_roots_removed: " +
                                  world.run_root("s-rehearse0003").string() + "\nslots_returned:\n");
  EXPECT_TRUE(fs::exists(world.run_root("s-rehearse0001")));
}

}  // namespace
}  // namespace korvel::app
