// Clean work still goes out through the boundary: real files of every size, none holding a
// private term, published through the built program to a public origin beside a registered
// private repository that declares terms of its own. The files are the project's own sources
// and, where the shared real history is at hand, files of that history.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/command_world.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::write_file;

struct CleanFile {
  std::string path;
  std::string bytes;
};

// The public o/n with its hosted origin, and the private acme/gizmo declaring "café".
struct CleanWorld : test_support::HostedWorld {
  CleanWorld() {
    build_boundary_world();
  }
  // `name` cut from main adding each file under real/; the checkout goes back to main.
  void branch(const std::string& name, const std::vector<CleanFile>& files) const {
    git(work, {"checkout", "-q", "-b", name, "main"});
    for (const CleanFile& f : files) write_file(work / "real" / f.path, f.bytes);
    git(work, {"add", "-A", "-f"});
    git(work, {"commit", "-q", "-m", "docs: real files"});
    git(work, {"checkout", "-q", "main"});
  }
};

// Each file preserved on a branch of its own, then all of them landed on main together: every
// publication passes the boundary and carries the files as they are.
void publishes_clean(const std::vector<CleanFile>& files) {
  CleanWorld w;
  const fs::path diagnostics = w.home.path() / "diagnostics.ndjson";
  w.env["KORVEL_BOUNDARY_DIAGNOSTICS"] = diagnostics.string();
  w.write_rules("{publication: change-open, approvals: none, drafts: {disabled: true}}");
  for (std::size_t i = 0; i < files.size(); ++i) {
    const CleanFile& f = files[i];
    SCOPED_TRACE(f.path + ", " + std::to_string(f.bytes.size()) + " bytes");
    const std::string name = "clean/" + std::to_string(i);
    w.branch(name, {f});
    CmdResult r = w.korvel({"preserve", name, "--repo", w.work.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string blob = w.rev(w.work, name + ":real/" + f.path);
    ASSERT_NE(blob, "");
    EXPECT_EQ(w.rev(w.bare, "refs/heads/" + name + ":real/" + f.path), blob);
  }
  w.write_rules("{publication: local-direct, approvals: none}");
  w.branch("clean/all", files);
  CmdResult r = w.korvel({"publish-branch", "clean/all", "--repo", w.work.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const CleanFile& f : files)
    EXPECT_EQ(w.rev(w.bare, "refs/heads/main:real/" + f.path), w.rev(w.work, "clean/all:real/" + f.path)) << f.path;
  // Each went out through the scan, which read it and passed it.
  std::size_t passed = 0, other = 0;
  std::istringstream lines(test_support::read_file(diagnostics));
  for (std::string line; std::getline(lines, line);)
    if (line.find("\"check\":\"publication\"") != std::string::npos)
      ++(line.find("\"verdict\":\"pass\"") != std::string::npos ? passed : other);
  EXPECT_EQ(passed, files.size() + 1);
  EXPECT_EQ(other, 0u);
}

fs::path source_root() { return fs::path(KORVEL_TEST_DATA_DIR).parent_path().parent_path(); }

TEST(CleanPublication, TheProjectsOwnFilesOfEverySizePublish) {
  // From 18 bytes to 150 KB: build files, scripts, sources, prose, JSON.
  const std::vector<std::string> paths = {
      ".gitignore",          "src/main.cpp",    "scripts/compiler-launcher",    "src/boundary/publication.hpp",
      "CMakeLists.txt",      "ARCHITECTURE.md", "README.md",                    "src/boundary/publication.cpp",
      "bench/README.md",     "tests/data/urltestdata.json"};
  std::vector<CleanFile> files;
  for (const std::string& path : paths) files.push_back({path, test_support::read_file(source_root() / path)});
  publishes_clean(files);
}

// The shared real history is data beside the project, not part of it: its bundle is found at
// KORVEL_TEST_HISTORY_BUNDLE, else at ../shared/testdata/history/libgit2.bundle beside the checkout.
TEST(CleanPublication, TheSharedRealHistorysFilesOfEverySizePublish) {
  const char* given = std::getenv("KORVEL_TEST_HISTORY_BUNDLE");
  const fs::path bundle = given && *given ? fs::path(given)
                                          : source_root().parent_path() / "shared" / "testdata" / "history" /
                                                "libgit2.bundle";
  if (!fs::exists(bundle)) GTEST_SKIP() << "the shared real history is not at " << bundle;
  test_support::TempDir scratch{"korvel-history"};
  const fs::path history = scratch.path() / "history.git";
  git(scratch.path(), {"init", "-q", "--bare", history.string()});
  git(history, {"fetch", "-q", bundle.string(), "main:refs/heads/main"});
  // From an empty file to 1.4 MB: text, C sources and headers, prose, a compressed archive, a
  // pack file and fuzzing input.
  const std::vector<std::string> paths = {
      "tests/resources/attr/dir/file",
      "tests/resources/empty_standard_repo/.gitted/HEAD",
      "fuzzers/corpora/packfile/35bf585248be2c6d3940e15b85f72c4146903097",
      "include/git2.h",
      "README.md",
      "src/libgit2/repository.c",
      "benchmarks/cli/_script/flamegraph/example-perf-stacks.txt.gz",
      "docs/changelog.md",
      "tests/resources/testrepo_256.git/objects/pack/"
      "pack-e2f07f30db7e480ea84a0e64ee791b9b270067124b2609019b74f33f256f33fa.pack",
      "benchmarks/cli/_script/flamegraph/example-dtrace-stacks.txt"};
  std::vector<CleanFile> files;
  for (const std::string& path : paths) {
    CmdResult blob = test_support::run({"git", "-C", history.string(), "cat-file", "blob", "main:" + path}, {},
                                       test_support::hermetic_git_env());
    ASSERT_EQ(blob.exit_code, 0) << path << ": " << blob.err;
    files.push_back({"history/" + path, blob.out});
  }
  publishes_clean(files);
}

}  // namespace
}  // namespace korvel::app
