// The reclaim a read-out makes before it cuts its run root: the sweep of the run's own family.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "app/program_read_out_services.hpp"
#include "branch_locate/read_out_services.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace korvel::branch_locate {
namespace {

namespace fs = std::filesystem;

// A released run root last written long ago: the sweep may remove it.
fs::path old_released_root(const fs::path& family) {
  const fs::path root = family / "1-2-3-feature";
  test_support::write_file(root / "released", "");
  test_support::write_file(root / "clone" / "file", "x");
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const auto& p : {root / "clone" / "file", root / "clone", root / "released", root})
    ::utimensat(AT_FDCWD, p.c_str(), old, AT_SYMLINK_NOFOLLOW);
  return root;
}

TEST(ReclaimBeforeRun, SweepsOnlyTheRunsOwnFamily) {
  test_support::TempDir home{"korvel-home"};
  test_support::ScopedEnv env("KORVEL_HOME", home.path().string());
  const auto services = app::read_out_services();
  const fs::path publication = old_released_root(home / "workspaces" / "publications");
  const fs::path recovery = old_released_root(home / "workspaces" / "recoveries");

  ASSERT_TRUE(services.reclaim_before_run(true).ok());
  EXPECT_FALSE(fs::exists(publication));
  EXPECT_TRUE(fs::exists(recovery));
  ASSERT_TRUE(services.reclaim_before_run(false).ok());
  EXPECT_FALSE(fs::exists(recovery));

  // A family that cannot be listed is an error the read-out turns into its warning.
  fs::remove_all(home / "workspaces" / "recoveries");
  test_support::write_file(home / "workspaces" / "recoveries", "not a directory");
  auto r = services.reclaim_before_run(false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind((home / "workspaces" / "recoveries").string() +
                                          ": cannot read this family of run roots: ",
                                      0),
            0u)
      << r.error().message();
}

}  // namespace
}  // namespace korvel::branch_locate
