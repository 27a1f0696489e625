/*
 * Claims publication leases under a temporary korvel home and checks the returned file, the record
 * parsed back from it, or the error. The lock is watched from outside through held(), which probes
 * it under the name derived from the same run root, so a test can tell whether a refusal let go of
 * it. Claims share the lock with each other but are refused while somebody keeps it exclusively,
 * unless that holder lets go while the claim is under way.
 */
#include "publish/run_root_lease.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "ids/ids.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"
#include "vcs/branch_holders.hpp"

namespace korvel::publish {
namespace {

namespace fs = std::filesystem;

const std::string kIdentity = "github.com/acme/tool";

class RunRootLease : public ::testing::Test {
 protected:
  // Must be set before the first claim, because the tests look for the "locks" directory under
  // this same home.
  void SetUp() override { env.set("KORVEL_HOME", home.path().string()); }
  // Asks by lock name rather than through a lease, so it answers for any holder. A probe that
  // fails is reported as a test failure and reads as not held.
  bool held(const fs::path& root) const {
    auto h = locks::is_held(publication_lock_name(root));
    EXPECT_TRUE(h.ok());
    return h.ok() && *h;
  }
  // Reads the record back from disk. If it does not parse, the empty record returned makes the
  // caller's comparison fail too, instead of dereferencing an error.
  vcs::PublicationRecord record_of(const branch_locate::PublicationLease& lease) const {
    auto r = vcs::parse_publication_record(test_support::read_file(lease.file));
    EXPECT_TRUE(r.ok()) << r.error().fmt();
    return r.ok() ? *r : vcs::PublicationRecord{};
  }
  test_support::ScopedEnv env;
  test_support::TempDir home{"korvel-home"};
};

TEST_F(RunRootLease, TheLeaseHoldsItsLockAndLeavesItsFile) {
  const fs::path root = home.path() / "workspaces" / "publications" / "b-1";
  auto lease = claim_publication_run_root(kIdentity, "feature/b", root, root / "worktree");
  ASSERT_TRUE(lease.ok()) << lease.error().fmt();
  auto dir = vcs::publication_dir(kIdentity, "feature/b");
  // The directory comes from identity and branch, the name from the run root alone. The worktree
  // plays no part, so a second claim with another worktree lands on the same file.
  EXPECT_EQ(lease->file, *dir / (ids::sha256_hex("publication:" + root.string()) + ".json"));
  EXPECT_EQ(test_support::read_file(lease->file),
            R"({"identity":"github.com/acme/tool","branch":"feature/b","run_root":")" + root.string() +
                R"(","worktree":")" + (root / "worktree").string() + R"("})");
  EXPECT_TRUE(held(root));

  // Leases are shared: a second claim succeeds while the first lives, and rewrites the same file.
  auto second = claim_publication_run_root(kIdentity, "feature/b", root, root / "other");
  ASSERT_TRUE(second.ok()) << second.error().fmt();
  EXPECT_EQ(second->file, lease->file);
  EXPECT_EQ(record_of(*second).worktree, (root / "other").string());

  // Dropping one of two shared leases leaves the root held; dropping the last one frees it. The
  // file outlives both, so only the lock tells whether a lease is live.
  lease->lock.reset();
  EXPECT_TRUE(held(root));
  second->lock.reset();
  EXPECT_FALSE(held(root));
  EXPECT_TRUE(fs::exists(second->file));
}

TEST_F(RunRootLease, RelativePathsAreRecordedAbsolute) {
  const fs::path cwd = fs::current_path();
  auto lease = claim_publication_run_root(kIdentity, "b", "rel-root", "rel-root/tree");
  ASSERT_TRUE(lease.ok()) << lease.error().fmt();
  // Each path is resolved against the current directory by itself: "rel-root/tree" becomes
  // cwd/rel-root/tree and is not appended to the resolved root.
  EXPECT_EQ(record_of(*lease), (vcs::PublicationRecord{kIdentity, "b", (cwd / "rel-root").string(),
                                                       (cwd / "rel-root/tree").string()}));
  EXPECT_FALSE(fs::exists(cwd / "rel-root"));  // nothing is created at the run root
}

TEST_F(RunRootLease, RefusalsAndTheLockAfterThem) {
  const fs::path root = home.path() / "root";
  // Has to come first in this test, since later claims take locks and the check below relies on
  // there being no "locks" directory yet.
  auto empty_root = claim_publication_run_root(kIdentity, "b", "", root / "tree");
  ASSERT_FALSE(empty_root.ok());
  EXPECT_EQ(empty_root.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(empty_root.error().message(), "cannot resolve the publication run root : cannot make an empty path absolute");
  EXPECT_FALSE(fs::exists(home.path() / "locks"));  // no lock was taken

  auto empty_tree = claim_publication_run_root(kIdentity, "b", root, "");
  ASSERT_FALSE(empty_tree.ok());
  EXPECT_EQ(empty_tree.error().message(), "cannot resolve the publication workspace : cannot make an empty path absolute");
  EXPECT_FALSE(held(root));  // taken, then released again
  // The worktree path is resolved before the record directory is made, so this refusal leaves no
  // directory behind.
  EXPECT_FALSE(fs::exists(*vcs::publication_dir(kIdentity, "b")));

  // Held exclusively (not just probed for an instant): refused.
  auto exclusive = locks::try_lock(publication_lock_name(root), false);
  ASSERT_TRUE(exclusive.ok() && *exclusive);
  auto refused = claim_publication_run_root(kIdentity, "b", root, root / "tree");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "the publication lease for " + root.string() +
                " is already held; nothing else should hold the lease of a run root this command just cut, so the "
                "state root is being written to by something other than korvel");
  exclusive->reset();
  EXPECT_TRUE(claim_publication_run_root(kIdentity, "b", root, root / "tree").ok());
}

TEST_F(RunRootLease, AProbeInTheMiddleOfAClaimDoesNotRefuseIt) {
  const fs::path root = home.path() / "probed";
  // An exclusive holder that lets go as soon as the claim has found it held once, as a probe does.
  auto probe = locks::try_lock(publication_lock_name(root), false);
  ASSERT_TRUE(probe.ok() && *probe);
  // A refused attempt closes its handle on the lock file: that is the event the holder waits for.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch has to be in place before the claim starts, or the close it waits for could pass
  // unseen.
  ASSERT_GE(::inotify_add_watch(watch, (*probe)->path().c_str(), IN_CLOSE), 0);
  std::atomic<bool> found_held{false};
  std::thread release([&] {
    pollfd ready{watch, POLLIN, 0};
    // The wait ends after 10000 ms even if no close comes, so the lock is still released and
    // join() returns; found_held then stays false and the test reports it.
    if (::poll(&ready, 1, 10000) == 1) found_held = true;
    probe->reset();
  });
  auto lease = claim_publication_run_root(kIdentity, "b", root, root / "tree");
  // The thread uses locals by reference, so it is joined before the watch is closed or anything
  // can leave the scope.
  release.join();
  ::close(watch);
  EXPECT_TRUE(found_held) << "the claim never found the lock held";
  EXPECT_TRUE(lease.ok()) << lease.error().fmt();
}

TEST_F(RunRootLease, APathThatIsNotUtf8IsRefusedAndReleased) {
  // The byte e9 opens a three-byte UTF-8 sequence, but no continuation bytes follow. Linux accepts
  // such a file name, while the claim does not.
  const fs::path root = home.path() / "caf\xe9";
  auto r = claim_publication_run_root(kIdentity, "b", root, root / "tree");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(r.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(held(root));
}

}  // namespace
}  // namespace korvel::publish
