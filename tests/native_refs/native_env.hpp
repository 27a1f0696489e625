#pragma once
// Keeps the user's and system's git configuration away from libgit2 in test processes, and
// small helpers shared by the native-reader tests.

#include <git2.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "native_objects/handles.hpp"
#include "support/fixtures.hpp"

extern char** environ;

namespace korvel::test_native {

// Any inherited GIT_ variable would switch the native readers off, so tests drop them.
inline void drop_git_environment() {
  std::vector<std::string> names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string var(*e);
    std::string name = var.substr(0, var.find('='));
    if (name.starts_with("GIT_")) names.push_back(name);
  }
  for (const auto& n : names) unsetenv(n.c_str());
}

inline void hermetic_libgit2() {
  static bool done = [] {
    drop_git_environment();
    native_objects::ensure_libgit2();
    static test_support::TempDir empty("korvel-nocfg");
    for (int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL, GIT_CONFIG_LEVEL_PROGRAMDATA})
      git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, empty.path().c_str());
    return true;
  }();
  (void)done;
}

using test_support::trimmed;

using test_support::git_line;

}  // namespace korvel::test_native
