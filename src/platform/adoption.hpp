#pragma once
// Taking back what a child left running. While an AdoptionScope lives, korvel is a child
// subreaper: a process started below one of korvel's children whose parent ends comes back to
// korvel instead of to init, even when it left the child's process group and session, so it can
// be ended together with the child that started it.

#include <sys/types.h>

#include <chrono>
#include <set>

namespace korvel::platform {

class AdoptionScope {
 public:
  AdoptionScope();
  ~AdoptionScope();
  AdoptionScope(const AdoptionScope&) = delete;
  AdoptionScope& operator=(const AdoptionScope&) = delete;

  // SIGKILL to the group `group` and to every process korvel adopted while the scope was open,
  // and reaps the adopted ones, until the group has no member left and nothing more is adopted
  // (at most `bound`). The group's leader is the caller's to reap.
  void end_group_and_adopted(pid_t group, std::chrono::milliseconds bound = std::chrono::milliseconds(2000));

 private:
  // Kills and reaps the adopted children found now; true when there were any.
  bool end_adopted(pid_t group);
  std::set<pid_t> before_;  // korvel's children when the scope opened
  bool was_subreaper_ = false;
  bool set_ = false;
};

}  // namespace korvel::platform
