/*
 * Runs read_branch_out on scratch git repositories and checks the clone, worktree, base and locks
 * it hands back, or the refusal it gives. ReadOutFixture supplies the home directory, registry and
 * checkout; its helpers shape branches, landings and rules, and read() makes the call. The tests
 * arrange git state first, then read, then compare with tips noted earlier. Some refusals come
 * before a run root is cut and others after, so several tests also look for run roots left on disk
 * and check that their locks are free.
 */
#include "branch_locate/read_out.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "locks/locks.hpp"
#include "vcs/branch_holders.hpp"

#include "../git/git_env.hpp"
#include "app/program_read_out_services.hpp"
#include "branch_locate/unfinished_merges.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"
#include "workspace/session_store.hpp"

namespace korvel::branch_locate {
namespace {

namespace fs = std::filesystem;
using test_support::git;
using test_support::git_result;
using test_support::write_file;

std::string rev(const fs::path& dir, const std::string& revision) { return test_support::rev_of(dir, revision); }

// A registered checkout with a bare origin, the home directory in a scratch place.
struct ReadOutFixture {
  test_support::TempDir home{"korvel-home"};
  test_support::ScopedEnv env;
  test_support::RepoFixture repo;
  fs::path work;
  registry::Registry reg;
  const std::string identity = "local/work";

  explicit ReadOutFixture(bool with_origin = true) : repo(with_origin) {
    git_test::hermetic_process_env();
    env.set("KORVEL_HOME", home.path().string());
    // Paths are compared literally, also inside error messages, so a scratch directory reached
    // through a symlink has to be resolved first.
    work = fs::canonical(repo.work);
    // Without an origin the checkout's own path is registered as the identity's origin.
    reg.identities[identity] = registry::Identity{with_origin ? repo.origin.string() : work.string(), "<no-op>"};
    reg.checkouts["work"] = registry::Checkout{work.string(), identity};
  }

  // `branch` cut from main in the checkout, with one commit; the checkout goes back to main.
  std::string make_branch(const std::string& branch, const std::string& from = "main",
                          const std::string& message = "feat: work") {
    git(work, {"checkout", "-q", "-b", branch, from});
    // The file is named after the branch, as in feature/one.txt, so branches made here do not
    // conflict when one is merged or stacked on another.
    std::string tip = repo.commit(branch + ".txt", branch + "\n", message);
    git(work, {"checkout", "-q", "main"});
    return tip;
  }

  // Lands `branch` on origin's main as one squashed commit, as a host's squash merge does.
  void land_by_squash(const std::string& branch) {
    git(work, {"fetch", "-q", "origin"});
    // Cut from origin/main and not from the local main, which therefore stays where it was while
    // origin's main moves on.
    git(work, {"checkout", "-q", "-B", "landing", "origin/main"});
    // A squash merge stages the changes without committing or recording a second parent. The
    // landed commit is thus no descendant of the branch, and ancestry alone cannot show that the
    // branch landed.
    git(work, {"merge", "-q", "--squash", branch});
    git(work, {"commit", "-q", "-m", "feat: landed (#1)"});
    git(work, {"push", "-q", "origin", "landing:main"});
    git(work, {"checkout", "-q", "main"});
    git(work, {"branch", "-q", "-D", "landing"});
  }

  void rules(const std::string& publication, const std::string& extra = "") {
    // `extra` is pasted in as raw YAML between two top-level keys, so it has to end with a
    // newline. Approvals follow the publication: none for local-direct, required for the others.
    write_file(home.path() / "rules.yml", "version: 4\n" + extra + "rules: []\ndefault: {publication: " + publication +
                                              ", approvals: " +
                                              (publication == "local-direct" ? "none" : "required") + "}\n");
  }

  // An empty policy leaves the choice to the rules; a given one is the per-run request that may be
  // refused.
  Result<BranchReadOut> read(const std::string& branch, bool publishing = true,
                             std::optional<records::MergePolicy> policy = {}) {
    return read_branch_out(reg, publishing, work, branch, policy, app::read_out_services());
  }

  fs::path family(bool publishing = true) const {
    return home.path() / "workspaces" / (publishing ? "publications" : "recoveries");
  }
  std::vector<fs::path> run_roots(bool publishing = true) const {
    std::vector<fs::path> out;
    // The family directory is absent until a run root is cut, and listing a missing directory
    // would throw.
    if (fs::exists(family(publishing)))
      for (const auto& e : fs::directory_iterator(family(publishing))) out.push_back(e.path());
    return out;
  }
};

bool run_lock_free(const fs::path& run_root) {
  // An error and an empty optional both count as not free, so true means the lock was really
  // obtained. It is held by a local and does not outlast the probe.
  auto l = locks::try_lock("run:" + run_root.string(), false);
  return l.ok() && l->has_value();
}

TEST(ReadBranchOut, OneCopyNoStackBase) {
  // Publishing and recovering must give the same read-out; the run root's family is the one
  // expectation that differs.
  for (bool publishing : {true, false}) {
    SCOPED_TRACE(publishing);
    ReadOutFixture f;
    std::string tip = f.make_branch("feature/one");
    auto r = f.read("feature/one", publishing);
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    EXPECT_EQ(r->checkouts.holding, f.work);
    EXPECT_EQ(r->checkouts.execution, f.work);
    EXPECT_EQ(r->base, "main");
    EXPECT_EQ(r->base_ref, "refs/remotes/origin/main");
    EXPECT_EQ(r->stack_tip, std::nullopt);
    // make_branch does not push, so there is no copy of the branch on origin to have been seen.
    EXPECT_EQ(r->seen_tip, std::nullopt);
    // No rules.yml is written in this test, so this is the policy when neither the rules nor the
    // caller names one. rules_path still gives the place where the file would be.
    EXPECT_EQ(r->run_policy, records::MergePolicy::ChangeOpen);
    EXPECT_EQ(r->rules_path, f.home.path() / "rules.yml");
    EXPECT_EQ(r->trailer_keys, trailers::TrailerKeys::defaults());
    EXPECT_EQ(r->run_root.parent_path(), f.family(publishing));
    // The slash in the branch name becomes a dash, giving "feature-one-" and then a suffix. rfind
    // with position 0 makes this a prefix test.
    EXPECT_EQ(r->run_root.filename().string().rfind("feature-one-", 0), 0u);
    EXPECT_EQ(r->checkouts.work, r->run_root / "clone");
    EXPECT_EQ(r->checkouts.worktree, r->run_root / "worktree");
    EXPECT_EQ(rev(r->checkouts.worktree, "HEAD"), tip);
    EXPECT_EQ(git(r->checkouts.worktree, {"rev-parse", "--abbrev-ref", "HEAD"}), "feature/one\n");
    // Nothing has landed since the fixture was built, so the clone's view of origin's main equals
    // the checkout's own main.
    EXPECT_EQ(rev(r->checkouts.work, "refs/remotes/origin/main"), rev(f.work, "main"));
    // Zero turns off git's automatic garbage collection in the checkout that was read from.
    EXPECT_EQ(git(f.work, {"config", "gc.auto"}), "0\n");
    // The run root is held until the read-out is dropped.
    EXPECT_TRUE(r->hold.held());
    EXPECT_FALSE(run_lock_free(r->run_root));
    // Released by hand, not by dropping r, so that the paths in r can still be used to look at
    // what is left.
    r->hold.release();
    EXPECT_TRUE(run_lock_free(r->run_root));
    // The branch is in the checkout it was read out of, so the run root's build output goes.
    EXPECT_TRUE(fs::exists(r->run_root / "released"));
    EXPECT_FALSE(fs::exists(r->checkouts.work));
  }
}

TEST(ReadBranchOut, TheBranchCheckedOutInTheChosenCheckout) {
  ReadOutFixture f;
  // Leaves the branch checked out, where make_branch would return to main. Git by default refuses
  // one branch in two worktrees of a repository, so adding the worktree straight to this checkout
  // would fail.
  git(f.work, {"checkout", "-q", "-b", "feature/here"});
  std::string tip = f.repo.commit("h.txt", "h\n", "fix: here");
  auto r = f.read("feature/here");
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_EQ(rev(r->checkouts.worktree, "HEAD"), tip);
}

TEST(ReadBranchOut, RefusalsBeforeAnythingIsCut) {
  ReadOutFixture f;
  f.make_branch("feature/ok");
  struct Case {
    std::string name;
    std::function<Result<BranchReadOut>()> run;
    std::string message;
  };
  // The cases share one fixture, which works because a refusal here leaves nothing behind for the
  // next. In the path case the lone byte e9 is not valid UTF-8, and the message shows it as the
  // replacement character, bytes ef bf bd.
  const Case cases[] = {
      {"branch with a space", [&] { return f.read("a b"); },
       "\"a b\" is not a valid branch name; `korvel recoverable` lists every preserved branch by name and the "
       "checkout it is in"},
      {"branch read as an option", [&] { return f.read("--upload-pack=touch"); },
       "\"--upload-pack=touch\" is not a valid branch name; `korvel recoverable` lists every preserved branch by name "
       "and the checkout it is in"},
      {"path not text", [&] { return read_branch_out(f.reg, true, fs::path("/tmp/caf\xe9"), "feature/ok", {}, app::read_out_services()); },
       "the repository path /tmp/caf\xef\xbf\xbd is not valid UTF-8, so it can name no registered checkout; `korvel "
       "repos` lists them as they are recorded"},
      {"branch nowhere", [&] { return f.read("feature/none"); },
       "branch \"feature/none\" is in none of the checkouts of identity \"local/work\": " + f.work.string() +
           ". `korvel recoverable` lists every preserved branch and the checkout it is in"},
      {"the base itself", [&] { return f.read("main"); },
       "branch \"main\" is the base of identity \"local/work\", so publishing it would push it straight onto origin's "
       "main with nothing judging it, and no change request can run from a branch into itself. Nothing was pushed. "
       "Put its commits on a branch of their own, cut from it, and publish that branch"},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // Run roots live below this directory, so its absence shows that no case got as far as cutting
  // one.
  EXPECT_FALSE(fs::exists(f.home.path() / "workspaces"));
}

TEST(ReadBranchOut, PerRunPolicyMayNarrowButNeverWiden) {
  using P = records::MergePolicy;
  struct Case {
    const char* effective;
    P per_run;
    bool accepted;
  };
  // A request equal to the effective policy is accepted, as change-auto with ChangeAuto. Going
  // from change-auto to ChangeOpen narrows and passes; going from change-auto to LocalDirect, or
  // from change-open to ChangeDirect, widens and is refused.
  const Case cases[] = {
      {"local-direct", P::ChangeOpen, true},
      {"change-auto", P::ChangeAuto, true},
      {"change-auto", P::ChangeOpen, true},
      {"change-auto", P::LocalDirect, false},
      {"change-open", P::ChangeDirect, false},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case, since the rules file and the branch are written anew.
    ReadOutFixture f;
    f.rules(c.effective);
    f.make_branch("feature/p");
    auto r = f.read("feature/p", true, c.per_run);
    EXPECT_EQ(r.ok(), c.accepted) << c.effective << " " << records::word(c.per_run);
    if (r.ok()) {
      EXPECT_EQ(r->run_policy, c.per_run);
      EXPECT_EQ(r->rules_path, f.home.path() / "rules.yml");
    } else {
      EXPECT_EQ(r.error().message(), fmt::format("--policy {} would widen the policy this repository resolves to ({}); "
                                                 "a per-run policy may narrow but never widen",
                                                 records::word(c.per_run), c.effective));
    }
  }
}

TEST(ReadBranchOut, UnfinishedMergeOnTheBranchIsRefusedWithTheLandingHint) {
  ReadOutFixture f;
  f.make_branch("feature/m");
  fs::path wt = f.repo.dir.path() / "wt";
  // The merge will be left open in a linked worktree, not in the registered checkout, so the
  // refusal has to look at the other worktrees of the repository too.
  git(f.work, {"worktree", "add", "-q", wt.string(), "feature/m"});
  write_file(wt / "README.md", "ours\n");
  git(wt, {"commit", "-q", "-am", "ours"});
  // The checkout is on main, so this rewrites the same file that feature/m just changed. The merge
  // below then has to stop on a conflict.
  f.repo.commit("README.md", "theirs\n", "theirs");
  // The non-zero exit is part of the setup: had the merge succeeded, there would be nothing
  // unfinished to refuse.
  ASSERT_NE(git_result(wt, {"merge", "-q", "main"}).exit_code, 0);
  auto r = f.read("feature/m");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::SyncConflict);
  EXPECT_NE(r.error().message().find("README.md still unmerged"), std::string::npos) << r.error().message();
  const std::string ending = "; then land it with `korvel publish-branch feature/m --repo " + f.work.string() + "`";
  EXPECT_EQ(r.error().message().substr(r.error().message().size() - ending.size()), ending);
  EXPECT_FALSE(fs::exists(f.home.path() / "workspaces"));
  // A merge on another branch, or in a detached worktree, is no business of the branch asked about.
  registry::ResolvedRepository resolved;
  resolved.identity = f.identity;
  resolved.alias = "work";
  resolved.checkout = f.work.string();
  // The open merge is on feature/m, so asking about main passes.
  EXPECT_TRUE(refuse_unfinished_merges(f.reg, resolved, "main", "x").ok());
  // Git will not switch away in the middle of a merge, so the first merge is aborted before HEAD
  // is detached and the conflict made again. The worktree then has an open merge but no branch.
  git(wt, {"merge", "--abort"});
  git(wt, {"checkout", "-q", "--detach"});
  ASSERT_NE(git_result(wt, {"merge", "-q", "main"}).exit_code, 0);
  EXPECT_TRUE(refuse_unfinished_merges(f.reg, resolved, "feature/m", "x").ok());
}

// The branch feature/b is stacked on feature/a, and the trailer in its commit says so. The base
// stays feature/a unless that change has landed and has not moved on; then it becomes main, with
// the old tip of feature/a marking where the branch's own commits start.
TEST(ReadBranchOut, StackBaseFromTheIncompleteStepTrailer) {
  struct Case {
    const char* name;
    bool below_landed;    // feature/a was squashed into main
    bool below_moved_on;  // feature/a gained a commit the branch does not carry
    bool host_has_unseen_copy;
  };
  const Case cases[] = {{"change below not landed", false, false, false},
                        {"change below squashed into main", true, false, false},
                        {"base moved on", true, true, false},
                        {"host copy nobody here has seen", true, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadOutFixture f;
    std::string below = f.make_branch("feature/a");
    git(f.work, {"push", "-q", "origin", "feature/a"});
    git(f.work, {"checkout", "-q", "-b", "feature/b", "feature/a"});
    // The trailers have to form the last paragraph of the message to be read as trailers.
    // Korvel-Change-Base is what names feature/a as the base.
    f.repo.commit("b.txt", "b\n",
                  "chore: preserve work on feature/b (incomplete step)\n\nPreserved by korvel after the session did not "
                  "complete.\n\nKorvel-Status: incomplete\nKorvel-Change-Base: feature/a");
    git(f.work, {"checkout", "-q", "main"});
    if (c.below_landed) f.land_by_squash("feature/a");
    if (c.below_moved_on) {
      // The new commit is made on a branch of its own and pushed over origin's feature/a. The
      // local feature/a and feature/b stay as they were, so feature/b lacks that commit.
      below = f.make_branch("more", "feature/a");
      git(f.work, {"push", "-q", "origin", "more:feature/a"});
    }
    if (c.host_has_unseen_copy) {
      git(f.work, {"push", "-q", "origin", "feature/b"});
      // The push also recorded a remote-tracking ref. Deleting it leaves a branch on the host that
      // this checkout has no trace of.
      git(f.work, {"update-ref", "-d", "refs/remotes/origin/feature/b"});
    }
    auto r = f.read("feature/b");
    // This case also has feature/a landed, so feature/b must be replayed onto main. A replay
    // replaces the host's copy, which is why an unseen copy matters here.
    if (c.host_has_unseen_copy) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ErrorKind::SyncConflict);
      std::string host = rev(f.repo.origin, "feature/b");
      EXPECT_EQ(r.error().message(),
                "\"feature/b\" is on the host at " + host + ", and nothing in " + f.work.string() +
                    " has ever seen it there — so this run has no commit it can safely replace. This publication "
                    "replays the branch onto \"main\", and pushing it without knowing what it replaces could overwrite "
                    "work nobody here has seen. Nothing was pushed and the branch is retained. Fetch the host's copy "
                    "with `git -C " + f.work.string() + " fetch origin feature/b`, reconcile it with the branch, and "
                    "then land it with `korvel publish-branch feature/b --repo " + f.work.string() + "`");
      auto roots = f.run_roots();
      // This refusal comes after the run root was cut: the directory stays on disk, but its lock
      // must not.
      ASSERT_EQ(roots.size(), 1u);
      EXPECT_TRUE(run_lock_free(roots[0]));
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    // For example, landed and moved on keeps feature/a as base, since its newer commit is not in
    // main. Landed and not moved on goes to the else branch.
    if (c.below_moved_on || !c.below_landed) {
      EXPECT_EQ(r->base, "feature/a");
      EXPECT_EQ(r->base_ref, "refs/remotes/origin/feature/a");
      EXPECT_EQ(r->stack_tip, std::nullopt);
    } else {
      EXPECT_EQ(r->base, "main");
      // `below` is still the tip feature/b was cut from. Commits up to it are already in main
      // through the squash, so the replay starts after it.
      EXPECT_EQ(r->stack_tip, std::optional<std::string>(below));
    }
  }
}

TEST(ReadBranchOut, ChangeBaseThatIsNoBranchName) {
  ReadOutFixture f;
  git(f.work, {"checkout", "-q", "-b", "feature/c"});
  f.repo.commit("c.txt", "c\n", "chore: preserve work on feature/c (incomplete step)\n\nKorvel-Status: incomplete\n"
                                "Korvel-Change-Base: a b");
  // The space makes the recorded base an impossible branch name, so it is refused and not looked
  // up.
  git(f.work, {"checkout", "-q", "main"});
  // Read as a recovery, so the hint must name `korvel recover` and the roots are sought in the
  // recoveries family.
  auto r = f.read("feature/c", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  EXPECT_NE(r.error().message().find("records the base it was stacked on as a b"), std::string::npos)
      << r.error().message();
  EXPECT_NE(r.error().message().find("`korvel recover feature/c --repo "), std::string::npos);
  // Holds for whatever roots were cut; finding none passes as well.
  for (const auto& root : f.run_roots(false)) EXPECT_TRUE(run_lock_free(root));
}

TEST(ReadBranchOut, StackBaseFromASessionRecord) {
  ReadOutFixture f;
  std::string below = f.make_branch("feature/a");
  git(f.work, {"push", "-q", "origin", "feature/a"});
  // This message has no trailer, so the session record below is the one place that names feature/a
  // as the base.
  f.make_branch("feature/s", "feature/a", "feat: stacked");
  workspace::Record record;
  record.token = "s-0123456789ab";
  record.identity = f.identity;
  record.branch = "feature/s";
  record.base = "feature/a";
  // None of the session's directories exist and the session is closed. Its record must still
  // supply the base.
  record.worktree = f.repo.dir.path() / "gone";
  record.clone = f.repo.dir.path() / "gone";
  record.run_root = f.repo.dir.path() / "gone-root";
  record.execution_checkout = f.work;
  record.publication_checkout = f.work;
  record.state = workspace::SessionState::Closed;
  auto stored = workspace::create_session_record(record);
  ASSERT_TRUE(stored.ok()) << stored.error().fmt();
  // Landing feature/a gives the same outcome as the squashed trailer case: base main, with the old
  // tip as stack tip.
  f.land_by_squash("feature/a");
  auto r = f.read("feature/s");
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_EQ(r->base, "main");
  EXPECT_EQ(r->stack_tip, std::optional<std::string>(below));
}

TEST(ReadBranchOut, CheckoutWithoutOriginStandsInAsTheOrigin) {
  ReadOutFixture f(false);
  std::string tip = f.make_branch("feature/local");
  auto r = f.read("feature/local");
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  // The clone's origin is the checkout itself, so refs such as origin/main exist there even though
  // the checkout has no remote.
  EXPECT_EQ(git(r->checkouts.work, {"remote", "get-url", "origin"}), f.work.string() + "\n");
  EXPECT_EQ(r->base, "main");
  EXPECT_EQ(rev(r->checkouts.worktree, "HEAD"), tip);
}

TEST(ReadBranchOut, ServicesThatFail) {
  {
    ReadOutFixture f;
    f.make_branch("feature/r");
    // Each block takes the program's services and replaces one function, so the rest of the
    // read-out runs as usual.
    auto services = app::read_out_services();
    services.reclaim_before_run = [](bool) -> Result<void> { return Error::InvalidInput("the sweep broke"); };
    // Capture covers the call alone and ends before the assertions. The whole of stderr is
    // compared below, so one extra line would fail the test.
    testing::internal::CaptureStderr();
    auto r = read_branch_out(f.reg, false, f.work, "feature/r", {}, services);
    std::string err = testing::internal::GetCapturedStderr();
    // A failed reclaim is only a warning: the read-out goes on and succeeds.
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    EXPECT_EQ(err,
              "korvel: warning: the recoveries workspaces could not be reclaimed before this landing: invalid input: "
              "the sweep broke. `korvel sweep` reports what it kept and why\n");
  }
  {
    ReadOutFixture f;
    f.make_branch("feature/l");
    auto services = app::read_out_services();
    // Unlike a failed reclaim, a refused lease ends the read-out. The lease is asked for once the
    // run root has its path, so the directory is expected on disk afterwards with its lock free.
    services.claim_publication_run_root = [](const std::string&, const std::string&, const fs::path& root,
                                             const fs::path&) -> Result<PublicationLease> {
      return Error::InvalidInput("lease of " + root.filename().string() + " refused");
    };
    auto r = read_branch_out(f.reg, true, f.work, "feature/l", {}, services);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("refused"), std::string::npos);
    auto roots = f.run_roots();
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_TRUE(run_lock_free(roots[0]));
  }
  {
    // The default lease: its shared lock lives as long as the read-out, and its file names the run root.
    ReadOutFixture f;
    f.make_branch("feature/d");
    auto r = f.read("feature/d");
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    // This refers into the hold, so the lock and the file are examined before release() is called.
    const PublicationLease& lease = r->hold.lease();
    ASSERT_TRUE(lease.lock && lease.lock->held());
    // Copied as text because the lock name is needed again after the release.
    const std::string root = r->hold.run_root().string();
    auto held = locks::is_held("publication:" + root);
    ASSERT_TRUE(held.ok());
    EXPECT_TRUE(*held);
    auto record = vcs::parse_publication_record(test_support::read_file(lease.file));
    ASSERT_TRUE(record.ok()) << record.error().fmt();
    // The record names the identity, the branch, the run root and the worktree inside it, in that
    // order.
    EXPECT_EQ(*record, (vcs::PublicationRecord{f.identity, "feature/d", root, root + "/worktree"}));
    r->hold.release();
    // Releasing the hold gives up the publication lock together with the run root's own.
    EXPECT_FALSE(*locks::is_held("publication:" + root));
  }
}

}  // namespace
}  // namespace korvel::branch_locate
