#pragma once
// A scratch home directory for rules tests, with the environment put back afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/fixtures.hpp"

namespace korvel::policy::testing {

class RulesWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    set("KORVEL_HOME", home.path().string());
    set("HOME", profile.path().string());
    set("USERPROFILE", profile.path().string());
    unset("KORVEL_CHECKS_TIMEOUT_SECONDS");
  }
  void TearDown() override {
    for (const auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }
  std::filesystem::path rules_file() const { return home.path() / "rules.yml"; }
  std::filesystem::path write(const std::string& name, const std::string& text) {
    std::filesystem::path p = work.path() / name;
    test_support::write_file(p, text);
    return p;
  }

  test_support::TempDir home{"korvel-home"};
  test_support::TempDir profile{"korvel-profile"};
  test_support::TempDir work{"korvel-work"};

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace korvel::policy::testing
