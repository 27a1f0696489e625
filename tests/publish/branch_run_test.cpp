/*
 * Exercises the steps a branch verb goes through against real git repositories: catching a branch
 * up with its base, wording the commands and refusals the user sees, and handing the branch back
 * after a publication. Most tests build a world first, cutting branches and moving origin, then
 * read the branch into a BranchRun and pass that to the function under test. Results are judged
 * from the run's worktree, the checkout that holds the user's branch, and the events read back
 * from the journal. Stacked branches skip the reading step and fill the BranchRun by hand, with
 * its checkout paths all naming one checkout.
 */
#include "publish/branch_run.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/program_read_out_services.hpp"
#include "branch_world.hpp"
#include "journal_lines.hpp"
#include "records/json.hpp"
#include "stream/stream.hpp"

namespace korvel::publish {
namespace {

namespace fs = std::filesystem;
using test_support::git;
using test_support::git_result;
using test_support::rev_of;
using test_support::write_file;

struct RunWorld : test_support::BranchWorld {
  stream::EventStream events;

  // The base class has already filled reg and pointed KORVEL_HOME at the scratch home, so the
  // registry saved here lands there and not in the developer's own home.
  RunWorld() {
    save_registry();
    auto opened = stream::open("branch-run-test");
    EXPECT_TRUE(opened.ok());
    events = std::move(*opened);
  }

  // Passes the in-memory reg rather than the saved copy. Cut the branch and move origin before
  // calling this, because the run is built from the repositories as they stand at that moment.
  BranchRun read(const std::string& branch, bool publishing = true) {
    auto r = branch_locate::read_branch_out(reg, publishing, work, branch, std::nullopt, app::read_out_services());
    EXPECT_TRUE(r.ok()) << r.error().fmt();
    return std::move(*r);
  }

  // Reads the journal back from the stream's path, so a test sees what was really written and not
  // what the stream holds in memory.
  std::vector<journal::Envelope> events_of(std::string_view kind) {
    return test_support::records_of_kind(events.path, kind);
  }

  // A commit on origin's main touching `files`, so a branch touching them too conflicts.
  void origin_main_touches(const std::vector<std::string>& files) {
    // The commit is made in a separate clone, so the checkout's own origin/main stays behind until
    // something fetches.
    test_support::TempDir other("korvel-other");
    git(other.path(), {"clone", "-q", repo.origin.string(), "c"});
    auto c = other.path() / "c";
    for (const auto& f : files) write_file(c / f, "theirs\n");
    git(c, {"add", "-A"});
    git(c, {"commit", "-q", "-m", "chore: theirs"});
    git(c, {"push", "-q", "origin", "HEAD:main"});
  }

  // Writes "ours" where origin_main_touches writes "theirs", so the two sides give one path
  // different content and git cannot merge them. Cutting from the local main keeps the other
  // side's commit out of this branch's history.
  std::string branch_touching(const std::string& branch, const std::vector<std::string>& files) {
    git(work, {"checkout", "-q", "-b", branch, "main"});
    for (const auto& f : files) write_file(work / f, "ours\n");
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", "feat: ours"});
    // Goes back to main so the checkout's HEAD is not on the branch when a run is read from it.
    git(work, {"checkout", "-q", "main"});
    return rev_of(work, branch);
  }
};

// The verb follows the flag: true gives publish-branch, false gives recover. The path is quoted
// when it holds something a shell would act on, here a space or a backslash, and left bare
// otherwise.
TEST(LandCommand, BothVerbsQuotedForAShell) {
  BranchRun run;
  run.branch = "feature/x";
  struct Case {
    std::string repository;
    bool publishing;
    std::string command;
  };
  const Case cases[] = {
      {"/srv/work", true, "korvel publish-branch feature/x --repo /srv/work"},
      {"/srv/work", false, "korvel recover feature/x --repo /srv/work"},
      {"/srv/my work", true, "korvel publish-branch feature/x --repo '/srv/my work'"},
      {"/srv/a\\b", false, "korvel recover feature/x --repo '/srv/a\\b'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repository);
    run.repository_path = c.repository;
    // One function takes the verb from its argument and the other from the run, so both are set
    // from the same flag and must give the same text.
    run.publishing = c.publishing;
    EXPECT_EQ(land_command(run, c.publishing), c.command);
    EXPECT_EQ(run_land_command(run), c.command);
  }
}

// Origin has not moved since the branch was cut, so there is nothing to merge. The event is still
// written, with the decision "skipped" and its reason, so the journal shows that the question was
// asked.
TEST(CatchUpWithBase, ABranchCarryingItsBaseIsLeftAloneAndTheDecisionJournaled) {
  RunWorld w;
  std::string tip = w.make_branch("feature/a");
  BranchRun run = w.read("feature/a");
  auto r = catch_up_with_base(run, w.events, w.hosts);
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_EQ(rev_of(run.checkouts.worktree, "HEAD"), tip);
  auto merges = w.events_of("base-merge");
  ASSERT_EQ(merges.size(), 1u);
  EXPECT_EQ(records::to_compact(merges[0].payload),
            "{\"branch\":\"feature/a\",\"base\":\"main\",\"decision\":\"skipped\",\"because\":\"the branch already "
            "carries origin/main\"}");
}

// The branch is behind origin/main in both rounds and just the host's answer differs. With false
// the tip stays where it was; with true a merge commit is made. One base-merge event is journaled
// either way.
TEST(CatchUpWithBase, TheBaseMergedInWhenTheHostWantsBranchesUpToDate) {
  for (bool required : {false, true}) {
    SCOPED_TRACE(required);
    RunWorld w;
    std::string tip = w.make_branch("feature/a");
    w.advance_origin_main();
    // The run reaches this answer through w.hosts, whose handles forward requires_up_to_date to
    // w.host.
    w.host.up_to_date = required;
    BranchRun run = w.read("feature/a");
    auto r = catch_up_with_base(run, w.events, w.hosts);
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    if (required) {
      // Parent order shows the direction of the merge: the old branch tip comes first and
      // origin/main second, so the base went into the branch and not the other way round.
      EXPECT_EQ(rev_of(run.checkouts.worktree, "HEAD^1"), tip);
      EXPECT_EQ(rev_of(run.checkouts.worktree, "HEAD^2"), rev_of(run.checkouts.work, "origin/main"));
    } else {
      EXPECT_EQ(rev_of(run.checkouts.worktree, "HEAD"), tip);
    }
    EXPECT_EQ(w.events_of("base-merge").size(), 1u);
  }
}

// Twelve files conflict, f00.txt to f11.txt. The message names the first ten and folds the rest
// into "and 2 more", so a large conflict stays readable.
TEST(CatchUpWithBase, AConflictNamesTenPathsAndSendsTheUserToTheHoldingCheckout) {
  RunWorld w;
  std::vector<std::string> files;
  for (int i = 0; i < 12; ++i) files.push_back(fmt::format("f{:02}.txt", i));
  std::string tip = w.branch_touching("feature/c", files);
  w.origin_main_touches(files);
  w.rules("change-auto", "");
  BranchRun run = w.read("feature/c");
  // The host does not ask for up-to-date branches here, and the test above shows that a branch
  // merely behind its base is then left alone. A conflict is an error all the same.
  auto r = catch_up_with_base(run, w.events, w.hosts);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::SyncConflict);
  EXPECT_EQ(r.error().message(),
            fmt::format("origin/main conflicts with feature/c in f00.txt, f01.txt, f02.txt, f03.txt, f04.txt, f05.txt, "
                        "f06.txt, f07.txt, f08.txt, f09.txt, and 2 more, and re-running will conflict again: this "
                        "verb merges origin/main into the branch and nothing about either has changed. The branch is "
                        "retained in {} \u2014 resolve the conflict on it there, by merging origin/main into it and "
                        "committing the resolution, and then land it with `korvel publish-branch feature/c --repo "
                        "{}`, which is what publishes it",
                        w.work.string(), w.work.string()));
  // The holding checkout is not touched and the run's branch is as it was.
  EXPECT_EQ(rev_of(w.work, "feature/c"), tip);
  EXPECT_EQ(rev_of(run.checkouts.worktree, "HEAD"), tip);
  auto conflicts = w.events_of("sync-conflict");
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(records::to_compact(*conflicts[0].payload.find("base")), "\"main\"");
  // find gives a null pointer for a missing key, so this pins that the event carries no "attempts"
  // field.
  EXPECT_EQ(conflicts[0].payload.find("attempts"), nullptr);
}

// A branch stacked on a lower branch that has since landed: only its own commits are replayed.
struct StackedRun {
  RunWorld w;
  BranchRun run;
  // Marks where the lower branch ends and upper's own commits begin. It becomes the run's
  // stack_tip and the old base in the suggested git rebase --onto.
  std::string lower_tip;
  // The tip of upper before any catch-up, which a failed replay must leave in place.
  std::string own;

  // Builds lower, then upper on top of it, then squashes lower into main. With `conflicting`,
  // upper and main also write different text to shared.txt, so replaying upper's single commit has
  // to stop there.
  explicit StackedRun(bool conflicting) {
    lower_tip = w.make_branch("lower", {"feat: lower"});
    git(w.work, {"checkout", "-q", "-b", "upper", "lower"});
    write_file(w.work / "upper.txt", "upper\n");
    if (conflicting) write_file(w.work / "shared.txt", "upper's\n");
    git(w.work, {"add", "-A"});
    git(w.work, {"commit", "-q", "-m", "feat: upper"});
    own = rev_of(w.work, "HEAD");
    // The lower branch lands on main by squash, as another commit with the same content.
    git(w.work, {"checkout", "-q", "main"});
    // A squash merge stages lower's changes without recording lower as a parent. Main therefore
    // has the content but not lower_tip in its history, and an ancestry check alone would not see
    // that lower landed.
    git(w.work, {"merge", "-q", "--squash", "lower"});
    if (conflicting) write_file(w.work / "shared.txt", "main's\n");
    git(w.work, {"add", "-A"});
    git(w.work, {"commit", "-q", "-m", "feat: lower (squashed)"});
    run.repository_path = w.work;
    run.checkouts.execution = w.work;
    run.checkouts.holding = w.work;
    run.checkouts.work = w.work;
    // The worktree is the checkout itself, so a catch-up rewrites `upper` in place and the tests
    // can look for the result in w.work.
    run.checkouts.worktree = w.work;
    run.branch = "upper";
    run.base = "main";
    // The base is the local main and not origin/main, which is why the conflict text below says
    // "main conflicts with upper".
    run.base_ref = "main";
    run.stack_tip = lower_tip;
    // Not publishing, so the conflict text sends the user to `korvel recover`.
    run.publishing = false;
    // The run's worktree has to be on the branch that is to be replayed, and the steps above left
    // it on main.
    git(w.work, {"checkout", "-q", "upper"});
  }
};

TEST(CatchUpWithBase, AStackedBranchIsReplayedNotMerged) {
  StackedRun s(false);
  auto r = catch_up_with_base(s.run, s.w.events, s.w.hosts);
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  // After the replay, upper's one commit sits directly on main. A merge would have kept its old
  // parent, lower_tip.
  EXPECT_EQ(rev_of(s.w.work, "upper^"), rev_of(s.w.work, "main"));
  // The original "feat: lower" commit must be gone from the range. Were it replayed too, main's
  // content would be carried a second time under another commit.
  EXPECT_EQ(git(s.w.work, {"log", "--format=%s", "main..upper"}), "feat: upper\n");
  EXPECT_TRUE(s.w.events_of("base-merge").empty());
}

// The advice is a rebase from lower_tip and not a merge, since merging would bring lower's
// original commit along.
TEST(CatchUpWithBase, AStackedConflictNamesTheReplay) {
  StackedRun s(true);
  auto r = catch_up_with_base(s.run, s.w.events, s.w.hosts);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::SyncConflict);
  EXPECT_EQ(r.error().message(),
            fmt::format("main conflicts with upper in shared.txt, and re-running will conflict again: main already "
                        "carries what upper was stacked on, so this verb replays only its own commits onto main and "
                        "nothing about either has changed. The branch is retained in {0} \u2014 resolve the conflict on "
                        "it there, by replaying it with `git rebase --onto main {1} upper` and committing the "
                        "resolution, and then land it with `korvel recover upper --repo {0}`, which is what publishes it",
                        s.w.work.string(), s.lower_tip));
  EXPECT_EQ(rev_of(s.w.work, "upper"), s.own);
  EXPECT_EQ(s.w.events_of("sync-conflict").size(), 1u);
}

TEST(ForeignTrailerPrefixRefusal, NamesThePrefixTwiceAndTheRecoverCommand) {
  BranchRun run;
  run.branch = "feature/x";
  run.repository_path = "/srv/my work";
  run.rules_path = "/home/u/.korvel/rules.yml";
  // The run is a publishing one, yet the refusal names `korvel recover`, so the verb in this text
  // does not follow the flag.
  run.publishing = true;
  EXPECT_EQ(foreign_trailer_prefix_refusal(run, "Other-"),
            "branch feature/x carries provenance under the trailer prefix \"Other-\", which this host is not "
            "configured to read. Set trailer_prefix to \"Other-\" in the rules file at /home/u/.korvel/rules.yml, "
            "which must declare version 4 to carry that key; confirm it with `korvel rules check --repo '/srv/my "
            "work'`, then land it with `korvel recover feature/x --repo '/srv/my work'`. Until then nothing may "
            "publish it as though it were complete");
}

// A rejected push and an armed merge still waiting give the branch back with the commits the run
// added. The four other outcomes leave the holding checkout's branch at its old tip.
TEST(HandOff, TheBranchGoesBackToTheHoldingCheckoutOnlyWhenThePublicationStopsShort) {
  struct Case {
    std::string name;
    Result<publish::PublicationOutcome> outcome;
    bool handed_back;
  };
  host::ChangeRequest change;
  change.number = "7";
  change.url = *url::parse("https://github.com/o/r/pull/7");
  const Case cases[] = {
      {"failed", Error::PushRejected("origin declined"), true},
      {"armed, waiting", publish::PublicationOutcome(publish::MergeArmedWaiting{change, "h", "checks ran long"}), true},
      {"landed", publish::PublicationOutcome(publish::Landed{"abc"}), false},
      {"change opened", publish::PublicationOutcome(publish::ChangeOpened{"u"}), false},
      {"left open", publish::PublicationOutcome(publish::LeftOpen{change}), false},
      {"nothing to publish", publish::PublicationOutcome(publish::NothingToPublish{}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunWorld w;
    std::string tip = w.make_branch("feature/h");
    BranchRun run = w.read("feature/h");
    std::optional<subject::Subject> title = subject::Subject::of_line("feat: handed");
    std::optional<std::string> body = "the body";
    boundary::TermScope scope = boundary::TermScope::of({"x"});
    int drives = 0;
    std::string moved;
    // Takes the place of the publisher. Comparing addresses proves that the run and the stream are
    // handed through by reference and not as copies.
    auto drive = [&](const BranchPublication& p) -> Result<publish::PublicationOutcome> {
      ++drives;
      EXPECT_EQ(&p.run, &run);
      EXPECT_EQ(p.title, title);
      EXPECT_EQ(p.body, body);
      EXPECT_EQ(p.term_scope, scope);
      EXPECT_EQ(&p.stream, &w.events);
      // The drive moves the branch in the run (as an attestation or a base merge would).
      git(p.run.checkouts.worktree, {"commit", "-q", "--allow-empty", "-m", "chore: in the run"});
      moved = rev_of(p.run.checkouts.worktree, "HEAD");
      return c.outcome;
    };
    auto r = hand_off(run, title, body, scope, w.hosts, w.events, drive);
    EXPECT_EQ(drives, 1);
    EXPECT_EQ(r.ok(), c.outcome.ok());
    if (r.ok()) {
      EXPECT_EQ(*r, *c.outcome);
    } else {
      EXPECT_EQ(r.error(), c.outcome.error());
    }
    // The commit made in the run does not reach this checkout by itself: after "landed" the branch
    // is still at tip. Finding `moved` here therefore means hand_off brought it over.
    EXPECT_EQ(rev_of(w.work, "feature/h"), c.handed_back ? moved : tip);
  }
}

// After the run is read, both copies gain a commit on the same tip, so neither contains the other.
// Moving the holding branch to the run's tip would drop the user's "feat: later", so it stays put.
TEST(HandOff, AHoldingCopyThatMovedOnIsLeftAsItIs) {
  RunWorld w;
  w.make_branch("feature/h");
  BranchRun run = w.read("feature/h");
  git(w.work, {"checkout", "-q", "feature/h"});
  std::string theirs = w.repo.commit("later.txt", "later\n", "feat: later");
  git(w.work, {"checkout", "-q", "main"});
  auto drive = [&](const BranchPublication& p) -> Result<publish::PublicationOutcome> {
    git(p.run.checkouts.worktree, {"commit", "-q", "--allow-empty", "-m", "chore: in the run"});
    return Error::PushRejected("origin declined");
  };
  auto r = hand_off(run, std::nullopt, std::nullopt, boundary::TermScope::all_private(), w.hosts, w.events, drive);
  ASSERT_FALSE(r.ok());
  // Being unable to hand the branch back does not replace the publisher's own error.
  EXPECT_EQ(r.error().kind(), ErrorKind::PushRejected);
  EXPECT_EQ(rev_of(w.work, "feature/h"), theirs);
}

}  // namespace
}  // namespace korvel::publish
