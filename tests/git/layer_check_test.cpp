// The layer check holds git's raw runners to the git layer: a module above it reaches git only
// through a verb of src/git.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace korvel::git {
namespace {

using test_support::read_file;
using test_support::run;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

fs::path source_root() { return fs::path(KORVEL_TEST_DATA_DIR).parent_path().parent_path(); }

TEST(LayerCheck, TheProgramsOwnSourcesCallNoRawRunnerOutsideTheGitLayer) {
  auto r = run({"python3", (source_root() / "scripts" / "check-layers").string()}, source_root());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
}

// A copy of the script in a small tree of its own, so that each case shows one source line.
TEST(LayerCheck, RefusesARawRunnerCalledAboveTheGitLayerOnly) {
  struct Case {
    std::string name;
    std::string file;  // under src/
    std::string line;
    std::string fault;  // empty: the tree passes
  };
  const std::vector<Case> cases = {
      {"plain call", "app/a.cpp", R"(auto o = git::run_git({"status"}, dir);)",
       "src/app/a.cpp:2: calls run_git outside src/git; give the command line a verb in src/git\n"},
      {"checked sibling", "app/a.cpp", R"(KORVEL_TRY(git::run_git_checked({"add", "-A"}, dir));)",
       "src/app/a.cpp:2: calls run_git_checked outside src/git; give the command line a verb in src/git\n"},
      {"byte sibling with space", "app/sub/b.cpp", R"(auto o = git::run_git_bytes_checked ({"diff"}, dir);)",
       "src/app/sub/b.cpp:2: calls run_git_bytes_checked outside src/git; give the command line a verb in src/git\n"},
      {"alternates sibling", "app/a.hpp", R"(auto o = run_git_with_alternates({"log"}, pair);)",
       "src/app/a.hpp:2: calls run_git_with_alternates outside src/git; give the command line a verb in src/git\n"},
      {"inside the git layer", "git/verb.cpp", R"(return run_git_checked({"add", "-A"}, dir);)", ""},
      {"a verb of the git layer", "app/a.cpp", R"(auto o = git::add_all_checked(dir);)", ""},
      {"named in a comment", "app/a.cpp", R"(auto o = git::add_all_checked(dir);  // was run_git({"add"}))", ""},
      {"a longer name", "app/a.cpp", R"(auto o = rerun_git_step(dir);)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root("korvel-layer-check");
    fs::create_directories(root / "scripts");
    write_file(root / "scripts/check-layers", read_file(source_root() / "scripts" / "check-layers"));
    write_file(root / "ARCHITECTURE.md", "```layers\nground: git\nabove: app\n```\n");
    write_file(root / "src/git/runner.cpp", "// the runner\nint run_git(int) { return 0; }\n");
    write_file(root / "src/app/keep.cpp", "int keep() { return 0; }\n");
    write_file(root / "src" / c.file, "// one line\n" + c.line + "\n");
    auto r = run({"python3", (root / "scripts/check-layers").string()}, root.path());
    EXPECT_EQ(r.exit_code, c.fault.empty() ? 0 : 1) << r.out << r.err;
    EXPECT_EQ(r.out, c.fault);
  }
}

}  // namespace
}  // namespace korvel::git
