// The core of `retire` and `reclaim` in a scratch home: the branch name checked first, the
// identity found with `--repo` or by who holds the branch, the refusals with their exact texts,
// and a branch whose refs are gone reported as retired or its retirement finished.

#include <gtest/gtest.h>

#include "locks/locks.hpp"
#include "registry/repository_resolve.hpp"
#include "retire/retire_command.hpp"
#include "retire/retire_world.hpp"
#include "retire/scripted_host.hpp"

namespace korvel::retire::testing {
namespace {

using test_support::kOtherIdentity;
using test_support::kWorldIdentity;

class RetireCommandTest : public RetireWorld {
 protected:
  Result<RetirementReport> run(const std::string& branch, std::optional<std::string> repo = std::nullopt,
                               bool dry_run = false, RetirementMode mode = RetirementMode::Retire) {
    return retire_command(RetireRequest{branch, std::move(repo), dry_run, mode}, hosts);
  }

  // `feature` pushed and squashed into the origin's main.
  void landed() {
    branch_in_checkout("feature");
    git(checkout(), {"push", "-q", "origin", "feature"});
    squash_onto_main("feature");
  }

  // The other registered identity's checkout, a clone of the same origin.
  fs::path other_checkout() {
    fs::path other = world.repo.dir.path() / "other";
    if (!fs::exists(other)) git(world.repo.dir.path(), {"clone", "-q", world.repo.origin.string(), other.string()});
    return other;
  }

  test_support::RetireHosts hosts;
};

TEST_F(RetireCommandTest, ABranchNameGitRefusesFailsBeforeAnyRepositoryIsResolved) {
  for (std::string name : {"", "-x", "a..b", "has space"}) {
    SCOPED_TRACE(name);
    auto r = run(name, std::string("no-such-repository"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().fmt(), "invalid input: " + name +
                                   " is not a valid branch name; `korvel recoverable --all` lists every preserved "
                                   "branch by name");
    EXPECT_EQ(exit_code_of(r.error().kind()), 2);
  }
}

TEST_F(RetireCommandTest, AnUnknownRepositoryFailsWithTheResolversError) {
  load();
  auto expected = registry::resolve_repository(context->registry, "no-such-repository");
  ASSERT_FALSE(expected.ok());
  auto r = run("feature", std::string("no-such-repository"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().fmt(), expected.error().fmt());
}

TEST_F(RetireCommandTest, WithoutRepoTheOneIdentityHoldingTheBranchIsChosen) {
  other_checkout();
  auto nobody = run("feature");
  ASSERT_FALSE(nobody.ok());
  EXPECT_EQ(nobody.error().fmt(),
            "invalid input: no checkout, pool slot or run clone of a registered identity holds feature, and no "
            "retirement of it is recorded; `korvel recoverable --all` lists every preserved branch by name");

  landed();
  auto one = run("feature", std::nullopt, true);
  ASSERT_TRUE(one.ok()) << one.error().fmt();
  EXPECT_EQ(one->verdict.identity, kWorldIdentity);
  EXPECT_EQ(one->outcome, RetirementOutcome::WouldRetire);

  git(other_checkout(), {"fetch", "-q", "origin"});
  git(other_checkout(), {"branch", "-q", "feature", "origin/feature"});
  auto two = run("feature");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().fmt(), std::string("invalid input: feature is held by 2 identities — ") + kOtherIdentity +
                                   ", " + kWorldIdentity +
                                   " — so which one is meant cannot be decided; name it with `--repo`");
  // Naming one settles it.
  auto named = run("feature", std::string(kWorldIdentity), true);
  ASSERT_TRUE(named.ok()) << named.error().fmt();
  EXPECT_EQ(named->outcome, RetirementOutcome::WouldRetire);
}

TEST_F(RetireCommandTest, ABranchNothingHoldsOrRecordedIsNotFound) {
  auto r = run("feature", std::string(kWorldIdentity));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().fmt(), std::string("invalid input: nothing this host keeps for ") + kWorldIdentity +
                                 " holds feature — no registered checkout, pool slot, run clone or the origin — and "
                                 "no retirement of it is recorded");
}

TEST_F(RetireCommandTest, ARetiredBranchIsReportedAlreadyRetired) {
  landed();
  auto first = run("feature", std::string(kWorldIdentity));
  ASSERT_TRUE(first.ok()) << first.error().fmt();
  ASSERT_EQ(first->outcome, RetirementOutcome::Retired);
  for (bool dry_run : {true, false}) {
    // Found without `--repo` too: its retirement is recorded for this identity only.
    auto again = run("feature", std::nullopt, dry_run);
    ASSERT_TRUE(again.ok()) << again.error().fmt();
    EXPECT_EQ(again->outcome, RetirementOutcome::AlreadyRetired);
    EXPECT_EQ(again->derivation, VerdictDerivation::Derived);
    EXPECT_EQ(again->verdict.klass, RetirementClass::Retirable);
    EXPECT_EQ(again->verdict.tip, first->verdict.tip);
    EXPECT_EQ(again->verdict.base, "main");
    EXPECT_EQ(again->verdict.proof, first->verdict.proof);
    EXPECT_TRUE(again->verdict.holders.empty());
    EXPECT_TRUE(again->deleted.empty());
    EXPECT_TRUE(again->sessions_closed.empty());
  }
}

TEST_F(RetireCommandTest, ARetirementThatLeftASessionBehindIsFinished) {
  landed();
  ASSERT_TRUE(run("feature", std::string(kWorldIdentity)).ok());
  workspace::Record left = world.record("s-00000000000b", "feature");
  fs::create_directories(left.run_root / "gate-logs");
  world.store(left);
  test_support::age_session(world.home.path(), left.token, std::chrono::hours(48));  // its agent crashed long ago

  auto rehearsal = run("feature", std::string(kWorldIdentity), true);
  ASSERT_TRUE(rehearsal.ok()) << rehearsal.error().fmt();
  EXPECT_EQ(rehearsal->outcome, RetirementOutcome::WouldRetire);
  EXPECT_EQ(rehearsal->sessions_closed, (std::vector<std::string>{left.token}));
  EXPECT_EQ(rehearsal->run_roots_removed, (std::vector<std::string>{left.run_root.string()}));
  EXPECT_TRUE(fs::exists(left.run_root));

  auto finished = run("feature", std::string(kWorldIdentity), false, RetirementMode::Reclaim);
  ASSERT_TRUE(finished.ok()) << finished.error().fmt();
  EXPECT_EQ(finished->outcome, RetirementOutcome::Retired);
  EXPECT_EQ(finished->derivation, VerdictDerivation::Derived);
  EXPECT_EQ(finished->sessions_closed, (std::vector<std::string>{left.token}));
  EXPECT_FALSE(fs::exists(left.run_root));
  EXPECT_EQ(world.read(left.token).state, workspace::SessionState::Closed);

  auto after = run("feature", std::string(kWorldIdentity));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->outcome, RetirementOutcome::AlreadyRetired);
}

// The pool is busy while the retirement returns the slot: the branch goes, the slot is left
// detached at the retired tip, and the re-run the report asks for returns it.
TEST_F(RetireCommandTest, ARerunReturnsTheSlotARetirementCouldNotReturn) {
  const fs::path slot = make_slot("1", "feature");
  const fs::path worktree = slot / "worktree";
  world.repo.commit("unused.txt", "x\n", "base");
  write_file(worktree / "landed.txt", "landed\n");
  git(worktree, {"add", "-A"});
  git(worktree, {"commit", "-q", "-m", "land feature"});
  git(worktree, {"push", "-q", "origin", "feature"});
  squash_onto_main("feature");
  git(slot / "clone", {"fetch", "-q", "origin"});
  const std::string retired_tip = trimmed(git(worktree, {"rev-parse", "HEAD"}));

  {
    auto busy = locks::try_lock("pool:" + (family() / "pool").string(), false);
    ASSERT_TRUE(busy.ok() && busy->has_value());
    auto r = world.korvel({"retire", "feature", "--repo", kWorldIdentity}, "1");
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("retired in part: ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Re-run `korvel retire feature --repo "), std::string::npos) << r.out;
  }
  EXPECT_EQ(trimmed(git(worktree, {"rev-parse", "HEAD"})), retired_tip);

  auto rehearsal = world.korvel({"retire", "feature", "--repo", kWorldIdentity, "--dry-run"});
  EXPECT_EQ(rehearsal.exit_code, 0) << rehearsal.out << rehearsal.err;
  EXPECT_NE(rehearsal.out.find("  would return slot " + slot.string()), std::string::npos) << rehearsal.out;
  EXPECT_EQ(rehearsal.out.find("  returned slot "), std::string::npos) << rehearsal.out;
  EXPECT_EQ(trimmed(git(worktree, {"rev-parse", "HEAD"})), retired_tip);

  auto again = world.korvel({"retire", "feature", "--repo", kWorldIdentity});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(again.out.rfind("retired: ", 0), 0u) << again.out;
  EXPECT_NE(again.out.find("  returned slot " + slot.string()), std::string::npos) << again.out;
  EXPECT_EQ(trimmed(git(worktree, {"rev-parse", "HEAD"})), trimmed(git(slot / "clone", {"rev-parse", "origin/main"})));

  auto done = world.korvel({"retire", "feature", "--repo", kWorldIdentity});
  EXPECT_EQ(done.exit_code, 0) << done.out << done.err;
  EXPECT_EQ(done.out.rfind("already retired: ", 0), 0u) << done.out;
}

// The run root of a session left on the retired branch goes, but not while its clone's reflog is
// the only way back to a commit.
TEST_F(RetireCommandTest, ARunRootWhoseReflogAloneLeadsToACommitStays) {
  landed();
  workspace::Record left = world.record("s-00000000000c", "feature");
  fs::create_directories(left.run_root);
  git(left.run_root, {"clone", "-q", world.repo.origin.string(), left.clone.string()});
  git(left.clone, {"checkout", "-q", "--detach"});
  write_file(left.clone / "left.txt", "left behind\n");
  git(left.clone, {"add", "-A"});
  git(left.clone, {"commit", "-q", "-m", "left behind"});
  const std::string behind = trimmed(git(left.clone, {"rev-parse", "HEAD"}));
  git(left.clone, {"checkout", "-q", "main"});
  world.store(left);

  auto r = world.korvel({"reclaim", "feature", "--repo", kWorldIdentity});
  EXPECT_TRUE(fs::exists(left.clone)) << r.out << r.err;
  EXPECT_EQ(trimmed(git(left.clone, {"rev-parse", "HEAD@{1}"})), behind) << r.out << r.err;
}

// Returning the slot deletes the workspaces file's delete entries whole: a repository inside one,
// holding a commit no remote of it holds, keeps the slot as it is.
TEST_F(RetireCommandTest, ASlotWhoseDeletedPathHoldsARepositoryIsNotReturned) {
  write_file(world.home.path() / "workspaces.yml", "version: 1\ndefault:\n  delete:\n    - vendor\n");
  const fs::path slot = make_slot("1", "feature");
  const fs::path worktree = slot / "worktree";
  write_file(worktree / "landed.txt", "landed\n");
  git(worktree, {"add", "-A"});
  git(worktree, {"commit", "-q", "-m", "land feature"});
  git(worktree, {"push", "-q", "origin", "feature"});
  squash_onto_main("feature");
  git(slot / "clone", {"fetch", "-q", "origin"});
  write_file(slot / "clone" / ".git" / "info" / "exclude", "vendor/\n");
  const fs::path dep = worktree / "vendor" / "dep";
  fs::create_directories(dep);
  git(dep, {"init", "-q", "-b", "main"});
  write_file(dep / "own.txt", "only here\n");
  git(dep, {"add", "-A"});
  git(dep, {"commit", "-q", "-m", "only here"});

  // The rehearsal says what the retirement does: the slot stays.
  for (const bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run ? "dry run" : "retire");
    std::vector<std::string> args = {"retire", "feature", "--repo", kWorldIdentity};
    if (dry_run) args.push_back("--dry-run");
    auto r = world.korvel(args);
    EXPECT_EQ(r.out.find("returned slot " + slot.string()), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("would return slot " + slot.string()), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(fs::exists(dep / ".git")) << r.out << r.err;
  }
}

TEST(RetireCommandPieces, IdentityKeysVerdictsAndOpenSessions) {
  RetirementContext context;
  context.registry.identities["b.example/o/n"] = {};
  context.registry.identities["a.example/o/n"] = {};
  context.registry.identities["c.example/o/n"] = {};
  context.registry.checkouts["x"] = registry::Checkout{"/x", "b.example/o/n"};
  context.registry.checkouts["y"] = registry::Checkout{"/y", "c.example/o/n"};
  // An identity no checkout names is passed over.
  EXPECT_EQ(registered_identity_keys(context), (std::vector<std::string>{"b.example/o/n", "c.example/o/n"}));

  records::fold::RetiredRecord record;
  record.payload.identity = "a.example/o/n";
  record.payload.branch = "feature";
  record.payload.tip = records::fold::Sha{std::string(40, 'a')};
  record.payload.klass = RetirementClass::Keep;
  record.payload.reason = KeepReason::UnmergedUniqueCommits;
  record.payload.differing_paths = {"a.txt"};
  record.payload.deleted = {BranchHolder{HolderKind::Checkout, "/x"}};
  AnyRetirement v = verdict_from_record(record, std::string("main"));
  EXPECT_EQ(v.identity, "a.example/o/n");
  EXPECT_EQ(v.branch, "feature");
  EXPECT_EQ(v.tip, std::string(40, 'a'));
  EXPECT_EQ(v.base, "main");
  EXPECT_EQ(v.klass, RetirementClass::Keep);
  EXPECT_EQ(v.reason, KeepReason::UnmergedUniqueCommits);
  EXPECT_EQ(v.differing_paths, (std::vector<std::string>{"a.txt"}));
  EXPECT_TRUE(v.holders.empty());
  EXPECT_FALSE(v.cause.has_value());
  EXPECT_EQ(verdict_from_record(record, std::nullopt).base, "");

  workspace::Record open, closed, also_open;
  open.token = "s-1";
  closed.token = "s-2";
  closed.state = workspace::SessionState::Closed;
  also_open.token = "s-3";
  EXPECT_EQ(unclosed_session_tokens({open, closed, also_open}), (std::vector<std::string>{"s-1", "s-3"}));
}

}  // namespace
}  // namespace korvel::retire::testing
