#include "sweep/family.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace korvel::sweep {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

TEST(RunRootName, Forms) {
  struct Case {
    const char* name;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"1a-2b-3c-publish", true},     {"1A-2B-3C-a-b-c", true}, {"1a-2b-3c", false},
      {"1a-2b-3c-", false},           {"1g-2b-3c-x", false},    {"-2b-3c-x", false},
      {"1a--3c-x", false},            {"plain", false},
      // The form the publish-branch read-out cuts: the branch's safe name, then the suffix.
      {"feature-x-1f2e-17a9c3-0", true}, {"feature-x-1f2e-17a9c3-", false}, {"-1f2e-17a9c3-0", false},
      {"feature-x-1f2e-zz-0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_run_root_name(fs::path("/w") / c.name), c.ok) << c.name;
}

TEST(GateLog, OnlyNumberedFilesCount) {
  TempDir dir;
  EXPECT_FALSE(has_gate_log(dir.path()));
  write_file(dir / "gate-0000.log", "");
  write_file(dir / "gate-12.log", "");
  fs::create_directory(dir / "gate-0002.log");
  EXPECT_FALSE(has_gate_log(dir.path()));
  write_file(dir / "gate-0001.log", "");
  EXPECT_TRUE(has_gate_log(dir.path()));
}

TEST(TreeSize, SumsFilesOnly) {
  TempDir dir;
  write_file(dir / "a", "12345");
  fs::create_directories(dir / "d" / "e");
  write_file(dir / "d" / "e" / "b", "123");
  EXPECT_EQ(tree_size(dir.path()), 8u);
  EXPECT_EQ(tree_size(dir / "missing"), 0u);
}

void set_old(const fs::path& p) {
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), old, AT_SYMLINK_NOFOLLOW);
}

void age_tree(const fs::path& root) {
  for (const auto& e : fs::recursive_directory_iterator(root)) set_old(e.path());
  set_old(root);
}

class FamilyTest : public ::testing::Test {
 protected:
  TempDir home;
  test_support::ScopedEnv env{"KORVEL_HOME", home.path().string()};
  SweepContext context{registry::Registry{}, trailers::TrailerKeys::defaults()};
  SweepReport report;
  fs::path family = home / "workspaces" / "publications";

  void SetUp() override { report.root = home / "workspaces"; }

  fs::path released_root(const std::string& name) {
    fs::path p = family / name;
    fs::create_directories(p / "gate-logs" / "1");
    write_file(p / "gate-logs" / "1" / "gate-0001.log", "ok");
    write_file(p / "released", "");
    age_tree(p);
    return p;
  }

  const RetainedWorkspace* retained(const fs::path& p) const {
    for (const auto& r : report.retained)
      if (r.path == p) return &r;
    return nullptr;
  }
};

TEST_F(FamilyTest, MissingFamilyIsExaminedWithoutCount) {
  ASSERT_TRUE(read_family(report, "publications", cli::MinAge{}, context).ok());
  ASSERT_EQ(report.examined.size(), 1u);
  EXPECT_FALSE(report.examined[0].roots.has_value());
  EXPECT_EQ(report.examined[0].path, family);
  EXPECT_TRUE(report.retained.empty());
  EXPECT_TRUE(report.reclaimed.empty());
}

TEST_F(FamilyTest, JudgesEachEntry) {
  fs::create_directories(family);
  write_file(family / "1-2-3-file", "x");
  fs::create_directories(family / "not-a-run-root");
  fs::create_directories(family / "a-b-c-noclone" / "released");  // a directory is no marker
  fs::path done = released_root("a-b-c-done");
  fs::path young = family / "a-b-d-young";
  fs::create_directories(young);
  write_file(young / "released", "");

  ASSERT_TRUE(read_family(report, "publications", cli::MinAge{3600, 0}, context).ok());
  ASSERT_EQ(report.examined.size(), 1u);
  EXPECT_EQ(report.examined[0].roots, std::optional<std::uint64_t>(5));

  ASSERT_NE(retained(family / "1-2-3-file"), nullptr);
  EXPECT_EQ(std::get<workspace::Unproven>(retained(family / "1-2-3-file")->why), workspace::Unproven::NotADirectory);
  EXPECT_EQ(std::get<workspace::Unproven>(retained(family / "not-a-run-root")->why), workspace::Unproven::ForeignName);
  EXPECT_EQ(std::get<workspace::Unproven>(retained(family / "a-b-c-noclone")->why), workspace::Unproven::NoRunClone);
  ASSERT_NE(retained(young), nullptr);
  EXPECT_TRUE(std::holds_alternative<workspace::InsideAgeFloor>(retained(young)->why));
  ASSERT_EQ(report.reclaimed.size(), 1u);
  EXPECT_EQ(report.reclaimed[0].path, done);
  EXPECT_EQ(report.reclaimed[0].bytes, 2u);
  EXPECT_FALSE(fs::exists(done));
  EXPECT_TRUE(fs::exists(young));
}

TEST_F(FamilyTest, RehearsalMeasuresButKeeps) {
  fs::path done = released_root("a-b-c-done");
  report.dry_run = true;
  ASSERT_TRUE(read_family(report, "publications", cli::MinAge{}, context).ok());
  ASSERT_EQ(report.reclaimed.size(), 1u);
  EXPECT_TRUE(fs::exists(done / "released"));
}

TEST_F(FamilyTest, LeasedRunRootIsKept) {
  fs::path done = released_root("a-b-c-done");
  auto held = locks::try_lock("run:" + done.string(), false);
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(held->has_value());
  ASSERT_TRUE(read_family(report, "publications", cli::MinAge{}, context).ok());
  ASSERT_NE(retained(done), nullptr);
  EXPECT_TRUE(std::holds_alternative<workspace::LeaseHeld>(retained(done)->why));
  EXPECT_TRUE(fs::exists(done));
}

TEST(CloneState, StashAndDirtyWorktreeUnsettle) {
  // No origin beside it: a bare repository in the run root goes with it, and holds commits of its own.
  test_support::RepoFixture repo(false);
  repo.commit("a", "1");
  EXPECT_TRUE(clone_state_settled(repo.work));
  write_file(repo.work / "a", "2");
  test_support::git(repo.work, {"stash"});
  EXPECT_FALSE(clone_state_settled(repo.work));
  test_support::git(repo.work, {"stash", "drop"});
  // A worktree beside the clone, in the place that goes with it (one outside it would keep it).
  const fs::path wt = repo.work.parent_path() / "wt";
  test_support::git(repo.work, {"worktree", "add", wt.string()});
  EXPECT_TRUE(clone_state_settled(repo.work));
  write_file(wt / "new", "x");
  EXPECT_FALSE(clone_state_settled(repo.work));
}

}  // namespace
}  // namespace korvel::sweep
