// Fetch forms against a local bare origin and between local copies.
#include <gtest/gtest.h>

#include "git/driver.hpp"
#include "git/git_env.hpp"
#include "git/git_text.hpp"
#include "git/history.hpp"
#include "git/origin_world.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "support/fixtures.hpp"

namespace korvel::git {
namespace {

using test_support::git;
using test_support::read_file;
using test_support::RepoFixture;
namespace fs = std::filesystem;

class Fetch : public ::testing::Test {
 protected:
  void SetUp() override {
    git_test::hermetic_process_env();
    git(repo.work, {"push", "-q", "origin", "main"});
    git(repo.work, {"fetch", "-q", "origin"});
  }
  std::string tip(const fs::path& dir, const std::string& ref) {
    auto r = test_support::git_result(dir, {"rev-parse", "--verify", "-q", ref});
    return r.exit_code == 0 ? trimmed_text(r.out) : "";
  }
  RepoFixture repo;
};

TEST_F(Fetch, LockedBranchAndObjectFetchesBringObjectsButMoveNoTrackingBranch) {
  std::string tracked = tip(repo.work, "refs/remotes/origin/main");
  std::string theirs = git_test::push_from_elsewhere(repo.origin, "main", "t.txt", "t");
  auto r = fetch_branch_locked(repo.work, "main");
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(object_exists(repo.work, theirs));
  EXPECT_EQ(tip(repo.work, "refs/remotes/origin/main"), tracked);
  EXPECT_NE(read_file(repo.work / ".git/FETCH_HEAD").find(theirs), std::string::npos);
  // A branch origin lacks is a "no", not an error.
  r = fetch_branch_locked(repo.work, "never-pushed");
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_FALSE(*r);
}

TEST_F(Fetch, FetchingAnObjectAnswersWhetherACommitArrived) {
  git(repo.origin, {"config", "uploadpack.allowAnySHA1InWant", "true"});
  std::string theirs = git_test::push_from_elsewhere(repo.origin, "side", "s.txt", "side content");
  EXPECT_FALSE(object_exists(repo.work, theirs));
  auto r = fetch_into_locked(repo.work, theirs);
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_TRUE(*r);
  // The fetch of a blob succeeds, but what arrived is no commit.
  std::string blob2 = trimmed_text(test_support::run({"git", "hash-object", "-w", "--stdin"}, repo.origin,
                                                     test_support::hermetic_git_env(), "another blob\n")
                                       .out);
  ASSERT_NE(blob2, "");
  r = fetch_into_locked(repo.work, blob2);
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_FALSE(*r);
  EXPECT_EQ(test_support::git_result(repo.work, {"cat-file", "-t", blob2}).out, "blob\n");
}

TEST_F(Fetch, AnObjectOriginDoesNotAdvertiseIsANoWithoutLookingForIt) {
  git_test::FakeGit fake;
  std::string missing(40, '7');
  auto d = git_test::drive(fake.dir(), {"fetch-into-locked", repo.work.string(), missing}, fake.env());
  EXPECT_EQ(d["answer"], "0") << d["error"];
  auto fetches = fake.calls_of("fetch");
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].line(), "fetch --no-auto-maintenance --no-recurse-submodules --no-tags --refmap= origin " + missing);
  EXPECT_TRUE(fake.calls_of("cat-file").empty());
  // A fetch that succeeds is followed by the look-up, still under the lock.
  fs::remove(fake.log());
  d = git_test::drive(fake.dir(), {"fetch-into-locked", repo.work.string(), repo.head()}, fake.env());
  EXPECT_EQ(d["answer"], "1") << d["error"];
  EXPECT_FALSE(fake.calls_of("cat-file").empty());
}

TEST_F(Fetch, OriginFetchPrunesWhatOriginDropped) {
  git_test::push_from_elsewhere(repo.origin, "short-lived", "x.txt", "x");
  ASSERT_TRUE(fetch_origin_locked(repo.work).ok());
  EXPECT_NE(tip(repo.work, "refs/remotes/origin/short-lived"), "");
  git(repo.origin, {"branch", "-D", "short-lived"});
  ASSERT_TRUE(fetch_origin_locked(repo.work).ok());
  EXPECT_EQ(tip(repo.work, "refs/remotes/origin/short-lived"), "");
}

TEST_F(Fetch, LocalFetchesForceOnlyWhereTheyShould) {
  RepoFixture source(false);
  git(source.work, {"branch", "copy"});
  git(repo.work, {"fetch", "-q", source.work.string(), "copy:copy"});
  // The source rewrites its branch: no longer a fast-forward of ours.
  git(source.work, {"checkout", "-q", "copy"});
  git(source.work, {"commit", "-q", "--amend", "-m", "rewritten"});
  std::string rewritten = source.head();
  std::string ours = tip(repo.work, "refs/heads/copy");
  auto plain = fetch_branch_from_path(repo.work, source.work, "copy");
  ASSERT_TRUE(plain.ok()) << plain.error().fmt();
  EXPECT_FALSE(*plain);
  EXPECT_EQ(tip(repo.work, "refs/heads/copy"), ours);
  auto forced = fetch_branch_into(repo.work, source.work, "copy");
  ASSERT_TRUE(forced.ok()) << forced.error().fmt();
  EXPECT_TRUE(*forced);
  EXPECT_EQ(tip(repo.work, "refs/heads/copy"), rewritten);
  // A missing source branch is a "no".
  EXPECT_FALSE(*fetch_branch_into(repo.work, source.work, "absent"));
}

TEST_F(Fetch, RefspecSourcesPassAsGiven) {
  git_test::push_from_elsewhere(repo.origin, "main", "t.txt", "t");
  // The remote name, an absolute path and a path relative to the checkout all reach git as given.
  struct Case {
    std::string source, dest;
  };
  for (const auto& c : {Case{"origin", "refs/korvel/by-name"}, Case{repo.origin.string(), "refs/korvel/by-path"},
                        Case{"../origin.git", "refs/korvel/by-relative-path"}}) {
    SCOPED_TRACE(c.source);
    auto r = fetch_refspec(repo.work, c.source, "main", c.dest);
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    EXPECT_TRUE(*r);
    EXPECT_EQ(tip(repo.work, c.dest), tip(repo.origin, "refs/heads/main"));
  }
  git_test::FakeGit fake;
  auto d = git_test::drive(fake.dir(), {"fetch-refspec", repo.work.string(), "origin", "main", "refs/korvel/x"},
                           fake.env());
  EXPECT_EQ(d["answer"], "1") << d["error"];
  auto fetches = fake.calls_of("fetch");
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].line(), "fetch --no-auto-maintenance --no-recurse-submodules origin +refs/heads/main:refs/korvel/x");
}

}  // namespace
}  // namespace korvel::git
