/*
 * Checks the search for an unused branch name: the wanted name is tried first, then the same name
 * with -2, -3 and so on up to -1000, against branches in registered checkouts, on origin and in
 * session clones. A lock per identity keeps two searches from settling on one name. Contention for
 * that lock is played out with a worker program in its own process, which reaches the same state
 * as the test through KORVEL_HOME.
 */
#include "workspace/free_names.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "places_world.hpp"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;
using places_test::Registered;
using test_support::git;

const std::string kWorker = std::string(KORVEL_TEST_TOOLS_DIR) + "/branch_name_worker";

TEST(FreeBranchName, NumbersPastNamesTakenInPlacesAndOnOrigin) {
  Registered w;
  // "fix" in the second checkout only, "fix-2" on origin only (seen through the execution checkout).
  git(w.second, {"branch", "fix"});
  git(w.second, {"push", "-q", "origin", "main:fix-2"});
  // The push leaves no fix-2 in w.work(); this fetch gives that checkout its origin/fix-2 tracking
  // ref.
  git(w.work(), {"fetch", "-q", "origin"});
  auto got = free_branch_name(w.reg, w.resolved, w.work(), "fix", "fix");
  ASSERT_TRUE(got.ok()) << got.error().fmt();
  EXPECT_EQ(*got, "fix-3");
  // A session clone of the identity counts as a place.
  test_support::TempDir runs;
  git(runs.path(), {"clone", "-q", "--shared", "--no-checkout", w.work().string(), "clone"});
  git(runs / "clone", {"branch", "fix-3", "origin/main"});
  // fix-3 exists as a local branch in this clone alone. The stored record ties the clone to the
  // identity through the run root that contains it, and so moves the next answer on to fix-4.
  auto record = places_test::session("s-names", w.resolved.identity, runs.path());
  ASSERT_TRUE(store_session_record(record).ok());
  got = free_branch_name(w.reg, w.resolved, w.work(), "fix", "fix");
  ASSERT_TRUE(got.ok()) << got.error().fmt();
  EXPECT_EQ(*got, "fix-4");
  // Free at once.
  got = free_branch_name(w.reg, w.resolved, w.work(), "Other one", "Other-one");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "Other-one");
}

TEST(FreeBranchName, TheFirstFreeCandidateGitRefusesEndsTheWalk) {
  Registered w;
  // Nobody has x..y, so it is the first free candidate, and git forbids two dots in a row in a ref
  // name. Numbering on would not help, since x..y-2 is just as invalid.
  auto got = free_branch_name(w.reg, w.resolved, w.work(), "x", "x..y");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(got.error().message(), "\"x..y\" is a name git would not accept: it is not a valid branch name");
}

TEST(FreeBranchName, AThousandTaken) {
  Registered w;
  std::string updates = "create refs/heads/fix HEAD\n";
  // fix plus fix-2 to fix-1000 makes 1000 refs, created by one update-ref run instead of a git
  // process for each.
  for (int n = 2; n <= 1000; ++n) updates += "create refs/heads/fix-" + std::to_string(n) + " HEAD\n";
  auto r = test_support::run({"git", "update-ref", "--stdin"}, w.work(), test_support::hermetic_git_env(), updates);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto got = free_branch_name(w.reg, w.resolved, w.work(), "fix!", "fix");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "the branch name \"fix!\" is taken, and so is every name from fix-2 to fix-1000: " + w.resolved.identity +
                " has a thousand branches of that name already. Propose a name that says which piece of work this is");
  // One gap is found.
  git(w.work(), {"branch", "-D", "fix-1000"});
  got = free_branch_name(w.reg, w.resolved, w.work(), "fix!", "fix");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "fix-1000");
}

TEST(FreeBranchName, TwoOpensAtOnceGetTwoNames) {
  Registered w;
  std::map<std::string, std::optional<std::string>> env = test_support::hermetic_git_env();
  env["KORVEL_HOME"] = w.host.home.path().string();
  env["KORVEL_LOCK_TIMEOUT_SECONDS"] = "60";
  test_support::CmdResult a, b;
  // Either process may win, so the outputs are compared as a set; had both printed fix, the set
  // would hold one element.
  std::thread first([&] { a = test_support::run({kWorker, w.work().string(), "fix", "400"}, {}, env); });
  std::thread second([&] { b = test_support::run({kWorker, w.work().string(), "fix", "400"}, {}, env); });
  first.join();
  second.join();
  ASSERT_EQ(a.exit_code, 0) << a.err;
  ASSERT_EQ(b.exit_code, 0) << b.err;
  EXPECT_EQ((std::set<std::string>{a.out, b.out}), (std::set<std::string>{"fix\n", "fix-2\n"}));
}

TEST(FreeBranchName, TheLockIsPerIdentityAndWaitsItsTimeOut) {
  Registered w;
  // Stays in scope to the end of the test, so the worker below meets a lock that is still held.
  auto held = lock_branch_names(w.resolved.identity);
  ASSERT_TRUE(held.ok()) << held.error().fmt();
  EXPECT_EQ(held->path().parent_path(), w.host.home.path() / "locks");
  // Another identity is not held up.
  EXPECT_TRUE(lock_branch_names("github.com/acme/other").ok());
  // A second opener of the same identity gives up after the time-out, naming the wait.
  std::map<std::string, std::optional<std::string>> env = test_support::hermetic_git_env();
  env["KORVEL_HOME"] = w.host.home.path().string();
  env["KORVEL_LOCK_TIMEOUT_SECONDS"] = "0.3";
  auto r = test_support::run({kWorker, w.work().string(), "fix", "0"}, {}, env);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(r.out.empty()) << r.out;
}

}  // namespace
}  // namespace korvel::workspace
