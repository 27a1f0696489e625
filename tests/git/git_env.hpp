#pragma once
// The test process runs git hermetically: no user or system configuration, a fixed identity.

#include <cstdlib>

#include "support/fixtures.hpp"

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

}  // namespace korvel::git_test
