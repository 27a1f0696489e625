#pragma once
// The test process runs git hermetically: no user or system configuration, a fixed identity.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

extern char** environ;

namespace korvel::git_test {

inline void hermetic_process_env() {
  for (const auto& [k, v] : test_support::hermetic_git_env()) {
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
  ::unsetenv("KORVEL_GIT_TIMEOUT");
  ::unsetenv("KORVEL_GIT_HOOK_TIMEOUT");
  ::unsetenv("GIT_CONFIG_COUNT");
}

// Sets (or with nullptr unsets) a variable for the life of the guard.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    if (old) old_ = old;
    had_ = old != nullptr;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

// The native readers answer only when no GIT_ variable steers git: for the life of the guard
// every GIT_ variable is unset and HOME is a scratch directory whose configuration gives the
// identity and defaults the hermetic variables gave.
class WithoutGitVariables {
 public:
  WithoutGitVariables() {
    test_support::write_file(home_ / ".gitconfig",
                             "[user]\n\tname = Test Committer\n\temail = committer@example.com\n"
                             "[init]\n\tdefaultBranch = main\n[protocol \"file\"]\n\tallow = always\n");
    saved_.push_back(std::make_unique<ScopedEnv>("HOME", home_.path().c_str()));
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.rfind("GIT_", 0) == 0) names.push_back(kv.substr(0, kv.find('=')));
    }
    for (const auto& n : names) saved_.push_back(std::make_unique<ScopedEnv>(n.c_str(), nullptr));
  }

 private:
  test_support::TempDir home_{"korvel-home"};
  std::vector<std::unique_ptr<ScopedEnv>> saved_;
};

}  // namespace korvel::git_test
