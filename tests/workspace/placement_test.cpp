#include "workspace/placement.hpp"

#include <gtest/gtest.h>

#include "slot_world.hpp"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;
using merge_path::BaseMergeDecision;
using merge_path::HostUpToDate;
using slot_test::trimmed;
using slot_test::World;
using test_support::git;
using test_support::git_result;
using test_support::write_file;

merge_path::HostQuestion host_says(HostUpToDate answer) {
  return [answer](const std::string&, const std::string&) -> Result<HostUpToDate> { return answer; };
}

struct Place : ::testing::Test {
  void SetUp() override {
    w.repo.commit("a.txt", "start\n", "start");
    git(w.repo.work, {"push", "-q", "origin", "main"});
    root = w.family() / "runs" / "s-eeeeeeeeeeee";
    clone_from_execution_checkout();
  }
  void clone_from_execution_checkout() {
    fs::create_directories(root);
    git(root, {"clone", "-q", "--shared", "--no-checkout", w.repo.work.string(), clone().string()});
    git(clone(), {"remote", "set-url", "origin", w.repo.origin.string()});
    git(clone(), {"fetch", "-q", "origin"});
  }
  // Refreshes the clone's view of origin after the test moved it.
  void refetch() { git(clone(), {"fetch", "-q", "origin"}); }
  fs::path clone() const { return root / "clone"; }
  fs::path wt() const { return root / "worktree"; }
  PlacementRequest request(const std::string& branch, BranchContinuation continuation = {}) const {
    PlacementRequest r;
    r.clone = clone();
    r.worktree = wt();
    r.branch = branch;
    r.base = "main";
    r.origin_default_branch = "main";
    r.continuation = std::move(continuation);
    r.publication_checkout = w.repo.work;
    r.identity.identity = "example.com/acme/tool";
    r.identity.alias = "tool";
    r.identity.checkout = w.repo.work.string();
    return r;
  }
  // A branch in the execution checkout with one commit of its own, cut from main.
  std::string local_branch(const std::string& branch, const std::string& file, const std::string& content) {
    git(w.repo.work, {"checkout", "-q", "-b", branch, "main"});
    std::string tip = w.repo.commit(file, content, "work on " + branch);
    git(w.repo.work, {"checkout", "-q", "main"});
    return tip;
  }
  // main moves on origin (and in the clone's view of it).
  std::string move_main(const std::string& file, const std::string& content) {
    std::string tip = w.repo.commit(file, content, "main moves");
    git(w.repo.work, {"push", "-q", "origin", "main"});
    refetch();
    return tip;
  }
  void rules_base_merge(const std::string& setting) {
    write_file(w.home.path() / "rules.yml", "version: 4\nrules:\n  - {match: {}, base_merge: " + setting +
                                                "}\ndefault: {publication: change-open, approvals: required}\n");
  }
  std::string on(const fs::path& dir) const { return trimmed(git(dir, {"rev-parse", "--abbrev-ref", "HEAD"})); }
  World w;
  fs::path root;
};

// ---- cutting fresh

TEST_F(Place, AFreshBranchIsCutFromOriginsCopyOfTheBaseInANewWorktree) {
  std::string origin_main = w.repo.head();
  w.repo.commit("local.txt", "not pushed\n");  // the execution checkout's main is ahead of origin's
  auto p = place_branch(request("korvel/s-eeeeeeeeeeee"));
  ASSERT_TRUE(p.ok()) << p.error().fmt();
  EXPECT_EQ(on(wt()), "korvel/s-eeeeeeeeeeee");
  EXPECT_EQ(World::head_of(wt()), origin_main);
  EXPECT_FALSE(p->change_base);
  EXPECT_FALSE(p->decision);
  EXPECT_FALSE(p->conflict);
}

TEST_F(Place, AFreshBranchRecordsAChangeBaseOnlyWhenTheBaseIsNotOriginsDefault) {
  git(w.repo.work, {"checkout", "-q", "-b", "dev"});
  std::string dev = w.repo.commit("dev.txt", "dev\n");
  git(w.repo.work, {"push", "-q", "origin", "dev"});
  git(w.repo.work, {"checkout", "-q", "main"});
  refetch();
  struct Case {
    std::string base;
    std::optional<std::string> origin_default;
    std::optional<std::string> change_base;
  };
  for (const Case& c : std::vector<Case>{{"dev", "main", dev}, {"dev", std::nullopt, std::nullopt}, {"dev", "dev", std::nullopt}}) {
    SCOPED_TRACE(c.origin_default.value_or("(unknown)"));
    fs::remove_all(wt());
    git(clone(), {"worktree", "prune"});
    git_result(clone(), {"branch", "-D", "fresh"});
    PlacementRequest r = request("fresh");
    r.base = c.base;
    r.origin_default_branch = c.origin_default;
    auto p = place_branch(r);
    ASSERT_TRUE(p.ok()) << p.error().fmt();
    EXPECT_EQ(p->change_base, c.change_base);
    EXPECT_EQ(World::head_of(wt()), dev);
  }
}

TEST_F(Place, ABaseWithoutARemoteTrackingCopyStartsFromItsOwnName) {
  git(clone(), {"branch", "local-base", "origin/main"});
  std::string tip = trimmed(git(clone(), {"rev-parse", "local-base"}));
  EXPECT_EQ(start_point(clone(), "local-base"), "refs/heads/local-base");
  PlacementRequest r = request("fresh");
  r.base = "local-base";
  auto p = place_branch(r);
  ASSERT_TRUE(p.ok()) << p.error().fmt();
  EXPECT_EQ(World::head_of(wt()), tip);
}

TEST_F(Place, AFreshBranchInARecycledSlotIsCheckedOutWithoutABaseMerge) {
  git(clone(), {"worktree", "add", "-q", "--detach", wt().string(), "origin/main"});
  PlacementRequest r = request("fresh");
  r.existing_worktree = true;
  auto p = place_branch(r);
  ASSERT_TRUE(p.ok()) << p.error().fmt();
  EXPECT_EQ(on(wt()), "fresh");
  EXPECT_FALSE(p->decision);
}

// ---- continuing copies

TEST_F(Place, OneLocalCopyIsContinuedAndTheScratchReferenceIsGone) {
  std::string tip = local_branch("feature", "f.txt", "f\n");
  auto p = place_branch(request("feature", {ContinuedCopy{tip, w.repo.work}, std::nullopt}));
  ASSERT_TRUE(p.ok()) << p.error().fmt();
  EXPECT_EQ(on(wt()), "feature");
  EXPECT_EQ(World::head_of(wt()), tip);
  EXPECT_FALSE(World::tip(clone(), kContinuedRef));
  EXPECT_EQ(trimmed(git_result(clone(), {"symbolic-ref", "-q", "HEAD"}).out), "");  // detached
  ASSERT_TRUE(p->decision);
  EXPECT_EQ(p->decision->decision, BaseMergeDecision::Decision::Skipped);
  EXPECT_FALSE(p->change_base);
}

TEST_F(Place, OriginsCopyAloneIsContinued) {
  std::string tip = local_branch("feature", "f.txt", "f\n");
  git(w.repo.work, {"push", "-q", "origin", "feature"});
  git(w.repo.work, {"branch", "-q", "-D", "feature"});
  refetch();
  auto p = place_branch(request("feature", {std::nullopt, ContinuedCopy{tip, std::nullopt}}));
  ASSERT_TRUE(p.ok()) << p.error().fmt();
  EXPECT_EQ(World::head_of(wt()), tip);
}

TEST_F(Place, OfTwoCopiesTheOneThatCarriesTheOtherIsContinued) {
  std::string behind = local_branch("feature", "f.txt", "f\n");
  git(w.repo.work, {"checkout", "-q", "feature"});
  std::string ahead = w.repo.commit("g.txt", "g\n");
  git(w.repo.work, {"checkout", "-q", "main"});
  struct Case {
    const char* name;
    std::string local, origin, continued;
  };
  for (const Case& c : std::vector<Case>{{"equal tips continue the local copy", behind, behind, behind},
                                        {"a local copy behind continues origin's", behind, ahead, ahead},
                                        {"a local copy ahead continues the local one", ahead, behind, ahead}}) {
    SCOPED_TRACE(c.name);
    git(w.repo.work, {"push", "-q", "-f", "origin", c.origin + ":refs/heads/feature"});
    git(w.repo.work, {"update-ref", "refs/heads/feature", c.local});
    refetch();
    fs::remove_all(wt());
    git(clone(), {"worktree", "prune"});
    auto p = place_branch(request("feature", {ContinuedCopy{c.local, w.repo.work}, ContinuedCopy{c.origin, std::nullopt}}));
    ASSERT_TRUE(p.ok()) << p.error().fmt();
    EXPECT_EQ(World::head_of(wt()), c.continued);
  }
}

TEST_F(Place, DivergedCopiesAreRefused) {
  std::string local = local_branch("feature", "f.txt", "local\n");
  git(w.repo.work, {"checkout", "-q", "-b", "elsewhere", "main"});
  std::string theirs = w.repo.commit("f.txt", "origin\n");
  git(w.repo.work, {"push", "-q", "origin", "elsewhere:feature"});
  git(w.repo.work, {"checkout", "-q", "main"});
  refetch();
  auto p = place_branch(request("feature", {ContinuedCopy{local, w.repo.work}, ContinuedCopy{theirs, std::nullopt}}));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(p.error().message(),
            "branch feature stands at " + local + " in " + w.repo.work.string() + " and at " + theirs +
                " on origin, and neither copy carries the other, so a session continuing it would have to leave one "
                "of them behind. Reconcile them where the branch is \u2014 `git -C " + w.repo.work.string() +
                " fetch origin feature` brings origin's copy in as FETCH_HEAD, to merge or rebase onto the one that "
                "is there \u2014 and then open this session again, which continues the copy that is left");
  EXPECT_FALSE(fs::exists(wt()));
  EXPECT_FALSE(World::tip(clone(), "refs/heads/feature"));
}

TEST_F(Place, AContinuedBranchOffAnotherBaseRecordsItsMergeBase) {
  git(w.repo.work, {"checkout", "-q", "-b", "dev"});
  std::string dev = w.repo.commit("dev.txt", "dev\n");
  git(w.repo.work, {"push", "-q", "origin", "dev"});
  std::string tip = w.repo.commit("f.txt", "f\n");
  git(w.repo.work, {"branch", "-q", "feature"});
  git(w.repo.work, {"checkout", "-q", "main"});
  refetch();
  PlacementRequest r = request("feature", {ContinuedCopy{tip, w.repo.work}, std::nullopt});
  r.base = "dev";
  r.skip_base_merge = true;
  auto p = place_branch(r);
  ASSERT_TRUE(p.ok()) << p.error().fmt();
  EXPECT_EQ(p->change_base, dev);
  EXPECT_FALSE(p->decision);
}

// ---- the base merge

TEST_F(Place, BaseMergeFollowsThePolicyAndTheHost) {
  std::string tip = local_branch("feature", "f.txt", "f\n");
  move_main("m.txt", "m\n");
  struct Case {
    const char* name;
    std::string setting;
    HostUpToDate host;
    bool merged;
  };
  for (const Case& c : std::vector<Case>{{"on-conflict, clean, no host", "on-conflict", HostUpToDate::NoHost, false},
                                        {"on-conflict, host wants it up to date", "on-conflict", HostUpToDate::Required, true},
                                        {"always", "always", HostUpToDate::NotRequired, true}}) {
    SCOPED_TRACE(c.name);
    rules_base_merge(c.setting);
    fs::remove_all(wt());
    git(clone(), {"worktree", "prune"});
    PlacementRequest r = request("feature", {ContinuedCopy{tip, w.repo.work}, std::nullopt});
    r.hosts = host_says(c.host);
    auto p = place_branch(r);
    ASSERT_TRUE(p.ok()) << p.error().fmt();
    ASSERT_TRUE(p->decision);
    EXPECT_EQ(p->decision->decision == BaseMergeDecision::Decision::Merged, c.merged) << p->decision->because;
    EXPECT_FALSE(p->conflict);
    std::string subject = trimmed(git(wt(), {"log", "-1", "--format=%s"}));
    if (c.merged) EXPECT_EQ(subject, "Merge origin/main into feature");
    else EXPECT_EQ(World::head_of(wt()), tip);
  }
}

struct Conflicting : Place {
  void SetUp() override {
    Place::SetUp();
    git(w.repo.work, {"checkout", "-q", "-b", "feature", "main"});
    for (int i = 0; i < 12; ++i) write_file(w.repo.work / ("c" + std::to_string(i) + ".txt"), "feature\n");
    tip = w.repo.commit("a.txt", "feature\n");
    git(w.repo.work, {"checkout", "-q", "main"});
    for (int i = 0; i < 12; ++i) write_file(w.repo.work / ("c" + std::to_string(i) + ".txt"), "main\n");
    main_tip = move_main("a.txt", "main\n");
  }
  PlacementRequest conflicting(bool keep) const {
    PlacementRequest r = request("feature", {ContinuedCopy{tip, w.repo.work}, std::nullopt});
    r.keep_conflicts = keep;
    return r;
  }
  std::string tip, main_tip;
};

TEST_F(Conflicting, KeptConflictStaysInProgressAndIsAnnounced) {
  auto p = place_branch(conflicting(true));
  ASSERT_TRUE(p.ok()) << p.error().fmt();
  ASSERT_TRUE(p->conflict);
  EXPECT_EQ(p->conflict->paths.size(), 13u);
  EXPECT_EQ(p->conflict->merge_head, main_tip);
  EXPECT_EQ(p->conflict->continued_tip, tip);
  EXPECT_EQ(World::tip(wt(), "MERGE_HEAD"), main_tip);

  Record rec = w.record("s-eeeeeeeeeeee", root, std::nullopt, "feature");
  ::testing::internal::CaptureStderr();
  warn_merge_in_progress(rec, *p->conflict);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "korvel: session s-eeeeeeeeeeee opened with a merge in progress: " + main_tip +
                " conflicts with branch feature in a.txt, c0.txt, c1.txt, c10.txt, c11.txt, c2.txt, c3.txt, c4.txt, "
                "c5.txt, c6.txt, and 3 more. Conclude it in " + wt().string() +
                " \u2014 resolve, stage and commit the merge \u2014 before publishing; publication refuses the session "
                "until then\n");
}

TEST_F(Conflicting, RefusedConflictLeavesTheBranchUntouchedAndExitsThree) {
  auto p = place_branch(conflicting(false));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().kind(), ErrorKind::SyncConflict);
  EXPECT_EQ(p.error().exit_code(), 3);
  std::string pub = w.repo.work.string();
  EXPECT_EQ(p.error().message(),
            "origin/main conflicts with branch feature in a.txt, c0.txt, c1.txt, c10.txt, c11.txt, c2.txt, c3.txt, "
            "c4.txt, c5.txt, c6.txt, and 3 more at " + tip + ", which is the copy in " + pub +
                " this session would continue, so opening it would leave a conflict in a worktree nobody asked to "
                "resolve. The branch is untouched. Resolve the conflict on it \u2014 check it out in " + pub +
                " and merge origin/main into it \u2014 and open this session again, or land it as it stands with "
                "`korvel publish-branch feature --repo " + pub + "`");
  EXPECT_FALSE(World::tip(wt(), "MERGE_HEAD"));
  EXPECT_EQ(World::head_of(wt()), tip);
  EXPECT_EQ(World::status(wt()), "");
}

// ---- resuming

TEST_F(Conflicting, ResumeMergesOnlyWhenThePolicyLeavesItToOpen) {
  git(clone(), {"fetch", "-q", w.repo.work.string(), "feature:feature"});
  git(clone(), {"worktree", "add", "-q", wt().string(), "feature"});
  Record rec = w.record("s-eeeeeeeeeeee", root, std::nullopt, "feature");

  Record stacked = rec;
  stacked.stack_tip = tip;
  auto s = merge_base_on_resume({}, request("feature").identity, stacked, true);
  ASSERT_TRUE(s.ok()) << s.error().fmt();
  EXPECT_EQ(s->not_merged_because,
            "main is a stacked base or one this session's clone does not name, so the publication's sync decides "
            "whether the branch is merged or replayed");

  rules_base_merge("always");
  auto a = merge_base_on_resume({}, request("feature").identity, rec, true);
  ASSERT_TRUE(a.ok()) << a.error().fmt();
  EXPECT_EQ(a->not_merged_because, "base_merge is always and a resumed session is not merged at open, so origin/main "
                                   "is merged by the publication's sync");
  EXPECT_FALSE(World::tip(wt(), "MERGE_HEAD"));

  rules_base_merge("on-conflict");
  auto c = merge_base_on_resume({}, request("feature").identity, rec, true);
  ASSERT_TRUE(c.ok()) << c.error().fmt();
  EXPECT_FALSE(c->not_merged_because);
  ASSERT_TRUE(c->decision);
  ASSERT_TRUE(c->conflict);
  EXPECT_EQ(c->conflict->continued_tip, tip);
  EXPECT_EQ(World::tip(wt(), "MERGE_HEAD"), main_tip);
}

// ---- notices and refusals

TEST(PlacementTexts, BaseNotCarriedWarningAndBranchIsBase) {
  git::OriginRefresh level;
  ::testing::internal::CaptureStderr();
  warn_base_not_carried(level, "main", "/h/wt", "/src/tool");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  git::OriginRefresh diverged{git::OriginRefresh::Kind::Diverged, "1111", "2222"};
  ::testing::internal::CaptureStderr();
  warn_base_not_carried(diverged, "main", "/h/wt", "/src/my tool");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "korvel: warning: this session's base main stands at 1111, which origin/main at 2222 does not carry, so "
            "it was left where it was rather than moved off work nothing else holds. A `main` typed in /h/wt names "
            "that commit; what korvel computes is addressed from origin/main either way. The copy came from /src/my "
            "tool, so publish it from there with `git -C '/src/my tool' push origin main` \u2014 or reconcile it "
            "against origin \u2014 and open this session again\n");

  Error e = refuse_branch_is_base("main", true);
  EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(e.message(),
            "branch \"main\" is also this session's base, so it would be published into itself and every publication "
            "of it would answer that there is nothing to publish. Give --base the branch this work is merged with and "
            "published into, or leave it out to publish into the branch origin's HEAD names");

  EXPECT_EQ(copy_place_name({"1", std::nullopt}), "origin");
  EXPECT_EQ(copy_place_name({"1", fs::path("/src/tool")}), "/src/tool");
}

}  // namespace
}  // namespace korvel::workspace
