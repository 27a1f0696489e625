#pragma once
// A hermetic world for registry tests: KORVEL_HOME in a scratch directory, git
// without the user's configuration, and the gh double standing in for gh.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/fixtures.hpp"
#include "support/gh_double.hpp"

namespace korvel::registry::testing {

class World : public ::testing::Test {
 protected:
  void SetUp() override {
    set("KORVEL_HOME", home.path().string());
    set("GIT_CONFIG_NOSYSTEM", "1");
    set("GIT_CONFIG_GLOBAL", (home.path() / "gitconfig").string());
    test_support::write_file(home.path() / "gitconfig", "");
  }
  void TearDown() override {
    for (const auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::filesystem::path registry_file() const { return home.path() / "registry.json"; }
  // A git checkout at `dir` (created), with an origin remote when given.
  std::filesystem::path checkout(const std::filesystem::path& dir, const std::string& origin = {}) {
    std::filesystem::create_directories(dir);
    test_support::git(dir, {"init", "-q"});
    if (!origin.empty()) test_support::git(dir, {"remote", "add", "origin", origin});
    return std::filesystem::canonical(dir);
  }

  test_support::TempDir home{"korvel-home"};
  test_support::TempDir work{"korvel-work"};
  test_support::GhDouble gh;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace korvel::registry::testing
