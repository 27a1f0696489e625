#include "platform/adoption.hpp"

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace korvel::platform {

namespace {

struct ChildInfo {
  pid_t pid;
  pid_t group;
  pid_t session;
};

// The processes whose parent is korvel, read from /proc (the command name in parentheses may
// hold anything, so the fields are read after its last parenthesis).
std::vector<ChildInfo> children_of(pid_t parent) {
  std::vector<ChildInfo> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string path = std::string("/proc/") + e->d_name + "/stat";
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) continue;
    char buf[1024];
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char* close = std::strrchr(buf, ')');
    if (!close) continue;
    char state = 0;
    long ppid = 0, pgrp = 0, sid = 0;
    if (std::sscanf(close + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &sid) != 4) continue;
    if (ppid != parent) continue;
    out.push_back({static_cast<pid_t>(std::atol(e->d_name)), static_cast<pid_t>(pgrp), static_cast<pid_t>(sid)});
  }
  ::closedir(proc);
  return out;
}

}  // namespace

AdoptionScope::AdoptionScope() {
  int current = 0;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &current, 0, 0, 0) == 0) was_subreaper_ = current != 0;
  for (const auto& c : children_of(::getpid())) before_.insert(c.pid);
  set_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
}

AdoptionScope::~AdoptionScope() {
  if (set_ && !was_subreaper_) ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

bool AdoptionScope::end_adopted(pid_t group) {
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  const pid_t own_session = ::getsid(0);
  bool any = false;
  for (const auto& c : children_of(self)) {
    if (c.pid == group || before_.count(c.pid)) continue;
    // What korvel itself started meanwhile runs in korvel's group, or leads a group of its own
    // in korvel's session; anything else came back from below a child.
    const bool started_here = c.session == own_session && (c.group == own_group || c.group == c.pid);
    if (started_here && c.group != group) continue;
    ::kill(c.pid, SIGKILL);
    while (::waitpid(c.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    any = true;
  }
  return any;
}

void AdoptionScope::end_group_and_adopted(pid_t group, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (group > 0) ::kill(-group, SIGKILL);
    bool adopted = set_ && end_adopted(group);
    bool members = group > 0 && ::kill(-group, 0) == 0;
    if (!adopted && !members) return;
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace korvel::platform
