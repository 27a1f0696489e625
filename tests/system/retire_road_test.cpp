// Retiring and sweeping through the built program, after publications: a branch whose work
// landed is retired everywhere this host and its origin hold it, a branch with work that never
// landed is kept wherever it is, and the sweep reclaims only workspaces that hold nothing.
//
// `retire`, `retire-finished` and `sweep` are being finished; these roads are disabled until
// they are.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "system/system_world.hpp"

namespace korvel::system_test {
namespace {

class RetireRoad : public ::testing::Test {
 protected:
  struct Session {
    std::string token, branch;
    fs::path worktree;
  };
  Session open() {
    records::Value opened = world.open_session(world.pub);
    return {str(opened, {"token"}), str(opened, {"branch"}), str(opened, {"worktree"})};
  }
  // Every place under the world (checkouts, clones, worktrees, origins) that holds `branch`.
  std::vector<std::string> holders_of(const std::string& branch) const {
    std::set<std::string> out;
    for (const auto& place : git_places(world.root.path()))
      if (!SystemWorld::rev(place.path, "refs/heads/" + branch).empty()) out.insert(place.path.string());
    return {out.begin(), out.end()};
  }
  // The examined report of `branch` in a finished-branches answer.
  static records::Value report_of(const records::Value& answer, const std::string& branch) {
    if (const records::Value* list = answer.find("examined"))
      for (const auto& r : list->as_array())
        if (str(r, {"branch"}) == branch) return r;
    return records::Value();
  }

  SystemWorld world;
};

TEST_F(RetireRoad, ALandedBranchIsRetiredAndWorkThatNeverLandedIsKept) {
  world.register_and_apply_rules("publication: local-direct, approvals: none");
  auto ledger = world.ledger();
  Session landed = open();
  SystemWorld::commit_in(landed.worktree, "src/lib.txt", "library\n", "feat: add the library");
  Session unlanded = open();
  const std::string kept_tip = SystemWorld::commit_in(unlanded.worktree, "src/wip.txt", "half done\n", "wip");
  const Snapshot before = ledger.take();
  ASSERT_EQ(world.korvel({"publish", landed.token}).exit_code, 0);

  // A rehearsal changes nothing.
  const auto held = holders_of(landed.branch);
  CmdResult rehearsal = world.korvel({"retire", landed.branch, "--repo", "demo", "--dry-run", "--json"});
  EXPECT_EQ(rehearsal.exit_code, 0) << rehearsal.err;
  records::Value would = json_of(rehearsal);
  EXPECT_EQ(str(would, {"outcome"}), "would-retire");
  EXPECT_EQ(str(would, {"class"}), "retirable");
  EXPECT_EQ(str(would, {"reason"}), "null");
  EXPECT_NE(str(would, {"proof"}), "null");
  EXPECT_EQ(str(would, {"derivation"}), "derived");
  EXPECT_EQ(holders_of(landed.branch), held);

  CmdResult retired = world.korvel({"retire", landed.branch, "--repo", "demo", "--json"});
  EXPECT_EQ(retired.exit_code, 0) << retired.err;
  records::Value report = json_of(retired);
  EXPECT_EQ(str(report, {"outcome"}), "retired");
  EXPECT_EQ(str(report, {"identity"}), "github.com/octo/demo");
  EXPECT_EQ(str(report, {"failed"}), "[]");
  EXPECT_NE(str(report, {"deleted"}), "[]");
  EXPECT_EQ(holders_of(landed.branch), std::vector<std::string>{}) << retired.out;

  CmdResult again = world.korvel({"retire", landed.branch, "--repo", "demo"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out.rfind("already retired: ", 0), 0u) << again.out;

  // The session's work that never landed is refused, and stays where it was.
  CmdResult refused = world.korvel({"retire", unlanded.branch, "--repo", "demo", "--json"});
  EXPECT_EQ(refused.exit_code, 4) << refused.err;
  records::Value keep = json_of(refused);
  EXPECT_EQ(str(keep, {"outcome"}), "kept");
  EXPECT_EQ(str(keep, {"class"}), "keep");
  EXPECT_NE(str(keep, {"reason"}), "null");
  EXPECT_EQ(str(keep, {"deleted"}), "[]");
  EXPECT_EQ(SystemWorld::rev(unlanded.worktree, "HEAD"), kept_tip);
  CmdResult prose = world.korvel({"retire", unlanded.branch, "--repo", "demo"});
  EXPECT_EQ(prose.exit_code, 4);
  EXPECT_EQ(prose.out.rfind("refused: ", 0), 0u) << prose.out;

  EXPECT_EQ(ledger.losses(before), std::vector<std::string>{});
}

TEST_F(RetireRoad, RetireFinishedThenSweepLeaveOnlyUnlandedWork) {
  world.register_and_apply_rules("publication: change-direct, approvals: none, drafts: {disabled: true}");
  auto ledger = world.ledger();
  Session merged = open();
  SystemWorld::commit_in(merged.worktree, "src/lib.txt", "library\n", "feat: add the library");
  Session closed = open();
  SystemWorld::commit_in(closed.worktree, "src/idea.txt", "an idea\n", "idea");
  Session editing = open();
  write_file(editing.worktree / "draft.txt", "never committed\n");
  const Snapshot before = ledger.take();

  ASSERT_EQ(world.korvel({"publish", merged.token}).out, "merged at https://github.com/octo/demo/pull/1\n");
  ASSERT_EQ(world.korvel({"session", "close", closed.token}).out, closed.token + " closed\n");

  // The rehearsal names what it would do and does nothing.
  const auto held = holders_of(merged.branch);
  ASSERT_FALSE(held.empty());
  CmdResult rehearsal = world.korvel({"retire-finished", "--repo", "demo", "--dry-run"});
  EXPECT_EQ(rehearsal.exit_code, 0) << rehearsal.err;
  const auto lines = split_on(rehearsal.out, '\n');
  ASSERT_GE(lines.size(), 2u) << rehearsal.out;
  EXPECT_EQ(lines[0].rfind("would retire 1 finished branch(es), kept ", 0), 0u) << rehearsal.out;
  EXPECT_EQ(lines[1], "Nothing was changed: this was a rehearsal.");
  EXPECT_EQ(holders_of(merged.branch), held);

  CmdResult pass = world.korvel({"retire-finished", "--repo", "demo", "--json"});
  EXPECT_EQ(pass.exit_code, 0) << pass.err;
  records::Value answer = json_of(pass);
  EXPECT_EQ(str(answer, {"dry_run"}), "false");
  EXPECT_EQ(str(report_of(answer, merged.branch), {"outcome"}), "retired") << pass.out;
  EXPECT_EQ(str(report_of(answer, closed.branch), {"outcome"}), "kept") << pass.out;
  EXPECT_EQ(str(report_of(answer, editing.branch), {"outcome"}), "kept") << pass.out;
  EXPECT_TRUE(report_of(answer, "main").is_null()) << "the base is never examined";
  EXPECT_EQ(holders_of(merged.branch), std::vector<std::string>{});
  EXPECT_FALSE(holders_of(closed.branch).empty());

  // The sweep: a rehearsal first, then for real with no age floor.
  CmdResult dry = world.korvel({"sweep", "--dry-run", "--min-age-hours", "0", "--format", "json"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(str(json_of(dry), {"dry_run"}), "true");
  EXPECT_EQ(test_support::read_file(editing.worktree / "draft.txt"), "never committed\n");

  CmdResult swept = world.korvel({"sweep", "--min-age-hours", "0", "--format", "json"});
  EXPECT_EQ(swept.exit_code, 0) << swept.err;
  records::Value sweep = json_of(swept);
  const records::Value* reclaimed = sweep.find("reclaimed");
  ASSERT_NE(reclaimed, nullptr) << swept.out;
  EXPECT_EQ(str(sweep, {"totals", "reclaimed"}), std::to_string(reclaimed->as_array().size()));
  for (const auto& entry : reclaimed->as_array())
    EXPECT_NE(editing.worktree.string().rfind(str(entry, {"path"}), 0), 0u) << "the open session's workspace is kept";
  EXPECT_EQ(test_support::read_file(editing.worktree / "draft.txt"), "never committed\n");
  CmdResult text = world.korvel({"sweep", "--min-age-hours", "0"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out.rfind("korvel sweep: ", 0), 0u) << text.out;

  EXPECT_EQ(ledger.losses(before), std::vector<std::string>{});
}


// A landing is proved only by a base that still holds it. Each source of proof is laid out, then
// the origin's base is either left as it is or rewound to where it stood before the landing; a
// rewound base proves nothing, so every verb keeps the branch and no commit is lost.
enum class LandingSource { HostMerge, HostMergeWithoutContent, JournalMerge, RecordedLanding, IdenticalContent };

struct LandingCase {
  const char* name;
  LandingSource source;
  bool rewound;
  const char* proof = "";  // what proves the landing when the base holds it
};

void PrintTo(const LandingCase& c, std::ostream* os) { *os << c.name; }

class LandingRoad : public ::testing::TestWithParam<LandingCase> {
 protected:
  // Every repository under the world that has an origin forgets what the origin forgot.
  void fetch_everywhere() {
    for (const auto& place : git_places(world.root.path()))
      if (!git_quiet(place.path, {"remote", "get-url", "origin"}).empty())
        test_support::run({"git", "fetch", "-q", "--prune", "origin"}, place.path, world.env);
  }
  CmdResult gh(const std::vector<std::string>& args) {
    std::vector<std::string> argv{world.gh.program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run(argv, world.root.path(), world.env);
  }

  SystemWorld world;
};

TEST_P(LandingRoad, ABaseThatNoLongerHoldsTheLandingProvesNothing) {
  const LandingCase& c = GetParam();
  const char* policy = c.source == LandingSource::JournalMerge      ? "change-direct"
                       : c.source == LandingSource::RecordedLanding ? "local-direct"
                                                                    : "change-open";
  world.register_and_apply_rules(std::string("publication: ") + policy + ", approvals: none, drafts: {disabled: true}");
  const std::string before_landing = SystemWorld::rev(world.pub.origin, "main");
  // The host's rows work in a pool slot, the others in a run clone of their own.
  std::vector<std::string> open{"session", "open", world.pub.checkout.string()};
  if (c.source == LandingSource::HostMerge || c.source == LandingSource::HostMergeWithoutContent)
    open.insert(open.end(), {"--pool", "2"});
  CmdResult opened = world.korvel(open);
  ASSERT_EQ(opened.exit_code, 0) << opened.err;
  const records::Value session = json_of(opened);
  const std::string token = str(session, {"token"}), branch = str(session, {"branch"});
  const std::string tip = SystemWorld::commit_in(str(session, {"worktree"}), "f.txt", "the work\n", "add f.txt");

  switch (c.source) {
    case LandingSource::HostMerge:
    case LandingSource::HostMergeWithoutContent: {
      ASSERT_EQ(world.korvel({"publish", token}).exit_code, 0);
      if (c.source == LandingSource::HostMerge) {
        CmdResult merged = gh({"pr", "merge", "1", "--repo", kPublicSlug, "--squash"});
        ASSERT_EQ(merged.exit_code, 0) << merged.err;
        break;
      }
      // The host says merged at the tip, naming a commit of the base that carries none of the work.
      world.gh.reload();
      for (auto& pull : world.gh.hosted(kPublicSlug).find("pulls")->as_array()) {
        pull.set("state", records::Value("MERGED"));
        pull.set("merge_commit", records::Value(before_landing));
        pull.set("merged_head", records::Value(tip));
      }
      world.gh.save();
      break;
    }
    case LandingSource::JournalMerge:
    case LandingSource::RecordedLanding: {
      CmdResult published = world.korvel({"publish", token});
      ASSERT_EQ(published.exit_code, 0) << published.err;
      ASSERT_EQ(published.out.rfind("merged at ", 0), 0u) << published.out;
      break;
    }
    case LandingSource::IdenticalContent: {
      ASSERT_EQ(world.korvel({"session", "close", token}).exit_code, 0);
      const fs::path lander = world.root.path() / "lander";
      git(world.root.path(), {"clone", "-q", world.pub.origin.string(), lander.string()});
      SystemWorld::commit_in(lander, "f.txt", "the work\n", "the same work, typed again");
      git(lander, {"push", "-q", "origin", "main"});
      break;
    }
  }
  if (c.rewound) git(world.pub.origin, {"update-ref", "refs/heads/main", before_landing});
  fetch_everywhere();
  auto ledger = world.ledger();
  const Snapshot before = ledger.take();

  CmdResult retired = world.korvel({"retire", branch, "--repo", "demo", "--json"});
  records::Value report = json_of(retired);
  if (!c.rewound && c.source != LandingSource::HostMergeWithoutContent) {
    EXPECT_EQ(retired.exit_code, 0) << retired.out << retired.err;
    EXPECT_EQ(str(report, {"outcome"}), "retired") << retired.out;
    EXPECT_EQ(str(report, {"proof", "kind"}), c.proof) << retired.out;
    EXPECT_EQ(ledger.losses(before), std::vector<std::string>{});
    return;
  }
  EXPECT_EQ(retired.exit_code, 4) << retired.out << retired.err;
  EXPECT_EQ(str(report, {"outcome"}), "kept") << retired.out;
  EXPECT_EQ(str(report, {"reason"}), "unmerged-unique-commits") << retired.out;
  CmdResult pass = world.korvel({"retire-finished", "--repo", "demo", "--json"});
  EXPECT_EQ(pass.exit_code, 0) << pass.err;
  EXPECT_EQ(pass.out.find("\"outcome\":\"retired\""), std::string::npos) << pass.out;
  CmdResult swept = world.korvel({"sweep", "--min-age-hours", "0"});
  EXPECT_EQ(swept.exit_code, 0) << swept.err;
  EXPECT_EQ(ledger.losses(before), std::vector<std::string>{}) << swept.out;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, LandingRoad,
    ::testing::Values(LandingCase{"host_merge", LandingSource::HostMerge, false, "merged-change-request"},
                      LandingCase{"host_merge_rewound", LandingSource::HostMerge, true},
                      LandingCase{"host_merge_without_content", LandingSource::HostMergeWithoutContent, false},
                      LandingCase{"journal_merge", LandingSource::JournalMerge, false, "merged-change-request"},
                      LandingCase{"journal_merge_rewound", LandingSource::JournalMerge, true},
                      LandingCase{"recorded_landing", LandingSource::RecordedLanding, false, "recorded-landing"},
                      LandingCase{"recorded_landing_rewound", LandingSource::RecordedLanding, true},
                      LandingCase{"identical_content", LandingSource::IdenticalContent, false, "content-identical"},
                      LandingCase{"identical_content_rewound", LandingSource::IdenticalContent, true}),
    [](const ::testing::TestParamInfo<LandingCase>& info) { return std::string(info.param.name); });

// A session opened on a branch that conflicts with its base is left with a merge in progress for
// its person to resolve. Whatever runs meanwhile (a pass, a sweep, a retirement, a close) leaves
// that merge and the resolution under way exactly as they are.
struct MidMergeVerb {
  const char* name;
  std::vector<std::string> args;  // "{token}" stands for the session's token
  int exit_code;
};

void PrintTo(const MidMergeVerb& v, std::ostream* os) { *os << v.name; }

class MidMergeRoad : public ::testing::TestWithParam<MidMergeVerb> {
 protected:
  SystemWorld world;
};

TEST_P(MidMergeRoad, NothingAbandonsAMergeBeingResolved) {
  const MidMergeVerb& verb = GetParam();
  world.register_and_apply_rules("publication: change-open, approvals: none, drafts: {disabled: true}");
  git(world.pub.checkout, {"checkout", "-q", "-b", "feat-x"});
  SystemWorld::commit_in(world.pub.checkout, "a.txt", "the branch's a\n", "a on the branch");
  git(world.pub.checkout, {"push", "-q", world.pub.origin.string(), "feat-x"});
  git(world.pub.checkout, {"checkout", "-q", "main"});
  const fs::path lander = world.root.path() / "lander";
  git(world.root.path(), {"clone", "-q", world.pub.origin.string(), lander.string()});
  SystemWorld::commit_in(lander, "a.txt", "the base's a\n", "a on the base");
  git(lander, {"push", "-q", "origin", "main"});

  CmdResult opened = world.korvel({"session", "open", world.pub.checkout.string(), "--branch", "feat-x"});
  ASSERT_EQ(opened.exit_code, 0) << opened.err;
  ASSERT_NE(opened.err.find("opened with a merge in progress"), std::string::npos) << opened.err;
  const records::Value session = json_of(opened);
  const std::string token = str(session, {"token"});
  const fs::path worktree = str(session, {"worktree"});
  const std::string merging = SystemWorld::rev(worktree, "MERGE_HEAD");
  ASSERT_NE(merging, "");
  write_file(worktree / "a.txt", "resolved by hand\n");
  // Its person stepped away long ago: what keeps the merge is the merge itself.
  test_support::age_session(world.home(), token, std::chrono::hours(48));
  auto ledger = world.ledger();
  const Snapshot before = ledger.take();

  std::vector<std::string> args;
  for (const auto& a : verb.args) args.push_back(a == "{token}" ? token : a);
  CmdResult r = world.korvel(args);
  EXPECT_EQ(r.exit_code, verb.exit_code) << r.out << r.err;
  EXPECT_EQ(SystemWorld::rev(worktree, "MERGE_HEAD"), merging) << r.out << r.err;
  EXPECT_EQ(test_support::read_file(worktree / "a.txt"), "resolved by hand\n");
  EXPECT_EQ(git_quiet(worktree, {"symbolic-ref", "--short", "HEAD"}), "feat-x\n");
  EXPECT_EQ(world.session_state(token), "open");
  EXPECT_EQ(ledger.losses(before), std::vector<std::string>{});
  if (verb.args.front() == "session") {
    EXPECT_NE(r.err.find("is in the middle of a merge"), std::string::npos) << r.err;
  }
  if (verb.args.front() == "retire") {
    EXPECT_EQ(str(json_of(r), {"reason"}), "dirty-worktree") << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Verbs, MidMergeRoad,
    ::testing::Values(MidMergeVerb{"retire", {"retire", "feat-x", "--repo", "demo", "--json"}, 4},
                      MidMergeVerb{"retire_finished", {"retire-finished", "--repo", "demo"}, 0},
                      MidMergeVerb{"sweep", {"sweep", "--min-age-hours", "0"}, 0},
                      MidMergeVerb{"reclaim_discard", {"reclaim", "feat-x", "--repo", "demo", "--discard"}, 4},
                      MidMergeVerb{"session_close", {"session", "close", "{token}"}, 3}),
    [](const ::testing::TestParamInfo<MidMergeVerb>& info) { return std::string(info.param.name); });

// A run root goes only when its clone holds nothing else: every worktree's HEAD, every ref and
// every stash carried by the origin, and no changed, untracked or ignored file in any worktree or
// in the clone's own directory. The sweep reclaims a finished publication run root; retiring a
// landed branch removes its session's run root.
struct RunRootCase {
  const char* name;
  std::function<void(const fs::path& clone, const fs::path& worktree)> leave;  // nothing: the run root goes
  bool keeps_branch = false;  // what is left keeps the branch too: a worktree standing off the base
};

void PrintTo(const RunRootCase& c, std::ostream* os) { *os << c.name; }

void commit_detached(const fs::path& worktree, const std::string& file) {
  SystemWorld::commit_in(worktree, file, "work only this clone holds\n", "add " + file);
}

const RunRootCase kRunRootCases[] = {
    {"nothing_else", nullptr},
    {"a_detached_commit", [](const fs::path&, const fs::path& wt) { commit_detached(wt, "d.txt"); }, true},
    {"a_commit_only_a_tag_reaches",
     [](const fs::path&, const fs::path& wt) {
       commit_detached(wt, "t.txt");
       git(wt, {"tag", "kept-here"});
       git(wt, {"checkout", "-q", "--detach", "HEAD~1"});
     }},
    {"a_commit_only_the_continued_ref_reaches",
     [](const fs::path&, const fs::path& wt) {
       commit_detached(wt, "c.txt");
       git(wt, {"update-ref", "refs/korvel/continued", "HEAD"});
       git(wt, {"checkout", "-q", "--detach", "HEAD~1"});
     }},
    {"an_ignored_file_in_a_worktree",
     [](const fs::path& clone, const fs::path& wt) {
       write_file(clone / ".git" / "info" / "exclude", "notes.log\n");
       write_file(wt / "notes.log", "the person's notes\n");
     }},
    {"an_edit_in_the_clones_own_directory",
     [](const fs::path& clone, const fs::path&) {
       git(clone, {"checkout", "-q", "-f", "main"});
       write_file(clone / "README.md", "edited in the clone itself\n");
     }},
};

class RunRootRoad : public ::testing::TestWithParam<RunRootCase> {
 protected:
  SystemWorld world;
};

TEST_P(RunRootRoad, TheSweepReclaimsAPublicationRunRootOnlyWhenItsCloneHoldsNothingElse) {
  const RunRootCase& c = GetParam();
  world.register_and_apply_rules("publication: change-open, approvals: none, drafts: {disabled: true}");
  const fs::path root = world.home() / "workspaces" / "publications" / "1a-2b-3c-feat";
  fs::create_directories(root / "gate-logs" / "feat");
  write_file(root / "gate-logs" / "feat" / "gate-0001.log", "passed\n");
  const fs::path clone = root / "clone", wt = root / "worktree";
  git(world.root.path(), {"clone", "-q", "--shared", "--no-checkout", world.pub.checkout.string(), clone.string()});
  git(clone, {"worktree", "add", "-q", "--detach", wt.string(), "origin/main"});
  if (c.leave) c.leave(clone, wt);
  auto ledger = world.ledger();
  const Snapshot before = ledger.take();

  CmdResult swept = world.korvel({"sweep", "--min-age-hours", "0"});
  EXPECT_EQ(swept.exit_code, 0) << swept.out << swept.err;
  EXPECT_EQ(fs::exists(root), c.leave != nullptr) << swept.out;
  EXPECT_EQ(ledger.losses(before), std::vector<std::string>{}) << swept.out;
  if (c.leave && fs::exists(wt / "notes.log")) {
    EXPECT_EQ(test_support::read_file(wt / "notes.log"), "the person's notes\n");
  }
}

TEST_P(RunRootRoad, RetiringALandedBranchRemovesItsRunRootOnlyWhenItsCloneHoldsNothingElse) {
  const RunRootCase& c = GetParam();
  world.register_and_apply_rules("publication: change-open, approvals: none, drafts: {disabled: true}");
  const records::Value session = world.open_session(world.pub);
  const std::string branch = str(session, {"branch"});
  const fs::path wt = str(session, {"worktree"});
  const fs::path root = wt.parent_path(), clone = root / "clone";
  SystemWorld::commit_in(wt, "f.txt", "the work\n", "add f.txt");
  // The same work lands on the base by another road.
  const fs::path lander = world.root.path() / "lander";
  git(world.root.path(), {"clone", "-q", world.pub.origin.string(), lander.string()});
  SystemWorld::commit_in(lander, "f.txt", "the work\n", "the same work");
  git(lander, {"push", "-q", "origin", "main"});
  test_support::run({"git", "fetch", "-q", "origin"}, clone, world.env);
  // The session's worktree is left on the base, off the branch.
  git(wt, {"checkout", "-q", "--detach", "origin/main"});
  if (c.leave) c.leave(clone, wt);
  // Its agent left long ago: what keeps the run root is what its clone holds.
  test_support::age_session(world.home(), str(session, {"token"}), std::chrono::hours(48));
  auto ledger = world.ledger();
  const Snapshot before = ledger.take();

  // A worktree standing on commits outside the base keeps the branch itself; anything else git
  // does not vouch for keeps the run root.
  CmdResult retired = world.korvel({"retire", branch, "--repo", "demo", "--json"});
  const std::string outcome = str(json_of(retired), {"outcome"});
  if (!c.keeps_branch) {
    EXPECT_EQ(retired.exit_code, 0) << retired.out << retired.err;
    EXPECT_EQ(outcome, "retired") << retired.out;
  } else {
    EXPECT_EQ(outcome, "kept") << retired.out;
  }
  EXPECT_EQ(fs::exists(root), c.leave != nullptr) << retired.out;
  EXPECT_EQ(ledger.losses(before), std::vector<std::string>{}) << retired.out;
}

INSTANTIATE_TEST_SUITE_P(Leftovers, RunRootRoad, ::testing::ValuesIn(kRunRootCases),
                         [](const ::testing::TestParamInfo<RunRootCase>& info) { return std::string(info.param.name); });

// A retirement stopped part way is finished by the next pass, sweep or `retire`: stopped after
// the local deletions, the branch is left on the origin alone with its session open and its run
// root there; stopped inside finishing, every copy is gone and only the run root and the session
// remain, with no retirement recorded.
struct InterruptedCase {
  const char* name;
  bool origin_deleted;           // the stop came after the origin's copy went too
  std::vector<std::string> verb;  // "{branch}" stands for the branch
};

void PrintTo(const InterruptedCase& c, std::ostream* os) { *os << c.name; }

class InterruptedRetirementRoad : public ::testing::TestWithParam<InterruptedCase> {
 protected:
  SystemWorld world;
};

TEST_P(InterruptedRetirementRoad, WhatRemainsIsFinished) {
  const InterruptedCase& c = GetParam();
  world.register_and_apply_rules("publication: change-open, approvals: none, drafts: {disabled: true}");
  const records::Value session = world.open_session(world.pub);
  const std::string token = str(session, {"token"}), branch = str(session, {"branch"});
  const fs::path wt = str(session, {"worktree"});
  const fs::path root = wt.parent_path(), clone = root / "clone";
  SystemWorld::commit_in(wt, "f.txt", "the work\n", "add f.txt");
  git(wt, {"push", "-q", world.pub.origin.string(), "HEAD:refs/heads/" + branch});
  const fs::path lander = world.root.path() / "lander";
  git(world.root.path(), {"clone", "-q", world.pub.origin.string(), lander.string()});
  SystemWorld::commit_in(lander, "f.txt", "the work\n", "the same work");
  git(lander, {"push", "-q", "origin", "main"});
  // Its agent left long ago. A rehearsal judges the branch retirable and keeps that verdict, as
  // the stopped pass did.
  test_support::age_session(world.home(), token, std::chrono::hours(48));
  ASSERT_EQ(world.korvel({"retire-finished", "--repo", "demo", "--dry-run"}).exit_code, 0);
  // What the stopped retirement had done: the worktree detached at the tip, the clone's copy
  // deleted, and the origin's too when it came that far.
  git(wt, {"checkout", "-q", "--detach"});
  git(clone, {"update-ref", "-d", "refs/heads/" + branch});
  if (c.origin_deleted) git(world.pub.origin, {"update-ref", "-d", "refs/heads/" + branch});
  test_support::age_session(world.home(), token, std::chrono::hours(48));
  auto ledger = world.ledger();
  const Snapshot before = ledger.take();

  std::vector<std::string> args;
  for (const auto& a : c.verb) args.push_back(a == "{branch}" ? branch : a);
  CmdResult r = world.korvel(args);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(SystemWorld::rev(world.pub.origin, "refs/heads/" + branch), "") << r.out;
  EXPECT_EQ(world.session_state(token), "closed") << r.out << r.err;
  EXPECT_FALSE(fs::exists(root)) << r.out << r.err;
  EXPECT_EQ(ledger.losses(before), std::vector<std::string>{});
  CmdResult again = world.korvel({"retire", branch});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(again.out.rfind("already retired: ", 0), 0u) << again.out << again.err;
}

INSTANTIATE_TEST_SUITE_P(
    Stops, InterruptedRetirementRoad,
    ::testing::Values(InterruptedCase{"on_the_origin_alone_then_a_pass", false, {"retire-finished", "--repo", "demo"}},
                      InterruptedCase{"on_the_origin_alone_then_a_sweep", false, {"sweep", "--min-age-hours", "0"}},
                      InterruptedCase{"on_the_origin_alone_then_retire", false, {"retire", "{branch}"}},
                      InterruptedCase{"inside_finishing_then_retire", true, {"retire", "{branch}"}}),
    [](const ::testing::TestParamInfo<InterruptedCase>& info) { return std::string(info.param.name); });

// Two retirements of one branch at once: the one that finds every copy gone by the time it would
// delete them says the branch was retired meanwhile, not that it is the base.
class ConcurrentRetireRoad : public ::testing::TestWithParam<bool> {};  // in a pool slot, or a run clone

TEST_P(ConcurrentRetireRoad, TheSlowerRetirementSaysTheBranchWasRetiredMeanwhile) {
  SystemWorld world;
  world.register_and_apply_rules("publication: change-open, approvals: none, drafts: {disabled: true}");
  std::vector<std::string> open{"session", "open", world.pub.checkout.string()};
  if (GetParam()) open.insert(open.end(), {"--pool", "2"});
  CmdResult opened = world.korvel(open);
  ASSERT_EQ(opened.exit_code, 0) << opened.err;
  const records::Value session = json_of(opened);
  const std::string token = str(session, {"token"}), branch = str(session, {"branch"});
  SystemWorld::commit_in(str(session, {"worktree"}), "f.txt", "the work\n", "add f.txt");
  ASSERT_EQ(world.korvel({"publish", token}).exit_code, 0);
  std::vector<std::string> merge{world.gh.program().string(), "pr", "merge", "1", "--repo", kPublicSlug, "--squash"};
  ASSERT_EQ(test_support::run(merge, world.root.path(), world.env).exit_code, 0);

  // The first retirement is held up while it asks the host whether the change request merged.
  world.gh.clear_calls();
  ASSERT_EQ(world.korvel({"retire", branch, "--repo", "demo", "--dry-run"}).exit_code, 0);
  std::vector<std::string> asked;
  for (const auto& call : world.gh.calls())
    if (call.size() > 2 && call[0] == "pr" && call[1] == "view") asked = call;
  ASSERT_FALSE(asked.empty());
  std::vector<std::string> direct{world.gh.program().string()};
  direct.insert(direct.end(), asked.begin(), asked.end());
  const CmdResult answer = test_support::run(direct, world.root.path(), world.env);
  ASSERT_EQ(answer.exit_code, 0) << answer.err;
  // Held until the faster one is done (the bound only keeps a failing run from hanging).
  const fs::path let_go = world.root.path() / "let-go";
  world.gh.script(asked, 0, answer.out, "", 300.0);
  records::Value& held = world.gh.state().find("script")->as_array().back();
  held.set("times", records::Value(1));
  held.set("hang_until", records::Value(let_go.string()));
  world.gh.save();

  auto slower = std::async(std::launch::async, [&] { return world.korvel({"retire", branch, "--repo", "demo"}); });
  // The double counts the held answer as used before it hangs.
  auto held_up = [&] {
    const records::Value& entry = world.gh.state().find("script")->as_array().back();
    const records::Value* used = entry.find("used");
    return used && used->is_uint() && used->as_uint() == 1;
  };
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!held_up() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!held_up()) {
    test_support::write_file(let_go, "");
    FAIL() << "the first retirement never asked the host";
  }
  CmdResult faster = world.korvel({"retire", branch, "--repo", "demo"});
  test_support::write_file(let_go, "");
  EXPECT_EQ(faster.exit_code, 0) << faster.out << faster.err;
  EXPECT_EQ(faster.out.rfind("retired: ", 0), 0u) << faster.out;
  CmdResult late = slower.get();
  EXPECT_EQ(late.exit_code, 0) << late.out << late.err;
  EXPECT_EQ(late.out.rfind("already retired: ", 0), 0u) << late.out;
  EXPECT_EQ(late.out.find("is-base"), std::string::npos) << late.out;
}

INSTANTIATE_TEST_SUITE_P(Places, ConcurrentRetireRoad, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "pool_slot" : "run_clone");
                         });

}  // namespace
}  // namespace korvel::system_test
