#pragma once
// A second clone of a fixture's bare origin, for moving origin's branches behind the
// fixture's back, and small hook helpers.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "git/git_text.hpp"
#include "support/fixtures.hpp"

namespace korvel::git_test {

// Commits `file` on `branch` in a clone of `origin` of its own and pushes it; gives the new tip.
inline std::string push_from_elsewhere(const std::filesystem::path& origin, const std::string& branch,
                                       const std::string& file, const std::string& content) {
  test_support::TempDir other("korvel-elsewhere");
  test_support::git(other.path(), {"clone", "-q", origin.string(), "o"});
  std::filesystem::path o = other / "o";
  if (test_support::git_result(o, {"checkout", "-q", branch}).exit_code != 0) {
    test_support::git(o, {"checkout", "-q", "-b", branch});
  }
  test_support::write_file(o / file, content);
  test_support::git(o, {"add", file});
  test_support::git(o, {"commit", "-q", "-m", "elsewhere: " + file});
  test_support::git(o, {"push", "-q", "origin", branch});
  return git::trimmed_text(test_support::git(o, {"rev-parse", "HEAD"}));
}

// Writes an executable hook into the repository's hooks directory.
inline void write_hook(const std::filesystem::path& repo, const std::string& name, const std::string& body) {
  std::filesystem::path p = repo / ".git/hooks" / name;
  std::filesystem::create_directories(p.parent_path());
  test_support::write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

inline bool shim_dirs_left(const std::filesystem::path& git_dir) {
  for (auto& e : std::filesystem::directory_iterator(git_dir)) {
    if (e.path().filename().string().rfind("korvel-hooks-", 0) == 0) return true;
  }
  return false;
}

}  // namespace korvel::git_test
