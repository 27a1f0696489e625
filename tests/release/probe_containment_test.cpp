// Release probes through the program: everything a probe starts ends with it (in another process
// group or session too, at its end, at its limit and when the program is told to stop), its
// scratch directory goes with it, a secret in its line stays out of the JSON answers, and white
// space around its one version never hides the answer.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/release_world.hpp"

extern char** environ;

namespace korvel {
namespace {

using test_support::CmdResult;
using test_support::ReleaseWorld;

// True while the process runs (a zombie has ended). A process reaped between the open and the
// read fails the read (getline turns the error into a failed stream): that too has ended.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text) || text.empty()) return false;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

std::vector<pid_t> pids_in(const std::filesystem::path& file) {
  std::vector<pid_t> out;
  std::ifstream in(file);
  long pid = 0;
  while (in >> pid) out.push_back(static_cast<pid_t>(pid));
  return out;
}

// The processes of `pids` still running after a generous wait for them to end.
std::vector<pid_t> survivors(const std::vector<pid_t>& pids) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<pid_t> left;
  do {
    left.clear();
    for (pid_t p : pids)
      if (alive(p)) left.push_back(p);
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  return left;
}

void kill_all(const std::vector<pid_t>& pids) {
  for (pid_t p : pids)
    if (p > 1) ::kill(p, SIGKILL);
}

class ProbeContainment : public ::testing::Test {
 protected:
  std::map<std::string, std::optional<std::string>> env() const {
    auto all = test_support::hermetic_git_env();
    all["KORVEL_HOME"] = world.home.path().string();
    all["KORVEL_LOCK_TIMEOUT_SECONDS"] = "5";
    return all;
  }
  CmdResult korvel(std::vector<std::string> args) const {
    args.insert(args.begin(), KORVEL_BINARY);
    return test_support::run(args, world.home.path(), env());
  }
  std::filesystem::path pid_file() const { return world.probes.path() / "pids"; }
  // A piece of sh that leaves a sleeping process, after `how` (a Perl call) took it out of the
  // probe's group or session; its pid and the probe's own are recorded first.
  std::string leave_behind(const std::string& how) const {
    return "echo $$ >> " + pid_file().string() +
           "\nperl -MPOSIX -e 'my $pid = fork();\n"
           "if ($pid == 0) { " + how + "; open(STDIN, \"</dev/null\"); open(STDOUT, \">/dev/null\");\n"
           "  open(STDERR, \">/dev/null\"); exec(\"sleep\", \"300\"); }\n"
           "open(my $f, \">>\", $ARGV[0]); print $f \"$$\\n$pid\\n\"; close $f;' " + pid_file().string() + "\n";
  }
  // The scratch directories left under the home.
  std::vector<std::string> scratch_left() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(world.home.path() / "probes", ec))
      out.push_back(e.path().filename().string());
    return out;
  }
  void TearDown() override { kill_all(pids_in(pid_file())); }

  ReleaseWorld world;
};

TEST_F(ProbeContainment, EverythingAProbeStartedEndsWithItAndItsScratchGoesToo) {
  struct Case {
    std::string name;
    std::string how;                  // POSIX::setpgid(0, 0), setpgrp() or POSIX::setsid()
    std::string then;                 // what the probe does after leaving the process
    std::vector<std::string> verb;    // the command, the target named last when it takes one
    std::string answer;               // a piece of the answer
  };
  const std::vector<Case> cases = {
      {"a group of its own, then an answer", "POSIX::setpgid(0, 0)", "echo 1.4.2", {"release", "latest", "tool", "--target", "site"},
       "released: 1.4.2"},
      {"setpgrp, then an answer", "setpgrp(0, 0)", "echo 1.4.2", {"release", "latest", "tool", "--target", "site"},
       "released: 1.4.2"},
      {"a session of its own, then an answer", "POSIX::setsid()", "echo 1.4.2",
       {"release", "latest", "tool", "--target", "site"}, "released: 1.4.2"},
      {"a group of its own, then the limit", "POSIX::setpgid(0, 0)", "sleep 60",
       {"release", "latest", "tool", "--target", "slow"}, "timed out after 5s"},
      {"a session of its own, then the limit", "POSIX::setsid()", "sleep 60",
       {"release", "latest", "tool", "--target", "slow"}, "timed out after 5s"},
      {"a group of its own, asked by discover", "POSIX::setpgid(0, 0)", "echo 1.4.2",
       {"release", "discover", "tool"}, "1.4.2"},
  };
  world.declare(world.shell_target("site", 60) + world.shell_target("slow", 5));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pid_file());
    world.set_probe("site", ":");
    world.set_probe("slow", ":");
    world.set_probe(c.verb.back() == "slow" ? "slow" : "site", leave_behind(c.how) + c.then);
    auto r = korvel(c.verb);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(c.answer), std::string::npos) << r.out;
    const auto pids = pids_in(pid_file());
    ASSERT_EQ(pids.size(), 3u) << "the probe recorded its processes";
    EXPECT_EQ(survivors(pids), std::vector<pid_t>{});
    EXPECT_EQ(scratch_left(), std::vector<std::string>{});
    kill_all(pids);
  }
}

// The program started with its standard streams on files; its pid.
pid_t start_korvel(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env,
                   const std::filesystem::path& out) {
  std::vector<std::string> argv{KORVEL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> envs = test_support::environment_with(env);
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0);
  return rc == 0 ? pid : -1;
}

TEST_F(ProbeContainment, WhatAProbeStartedEndsWhenTheProgramIsToldToStop) {
  world.declare(world.shell_target("site", 60));
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    std::filesystem::remove(pid_file());
    world.set_probe("site", leave_behind("POSIX::setsid()") + "sleep 60");
    pid_t program = start_korvel({"release", "latest", "tool", "--target", "site"}, env(), world.probes.path() / "out");
    ASSERT_GT(program, 0);
    // Told to stop once the probe has left its process behind.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pids_in(pid_file()).size() < 3 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto pids = pids_in(pid_file());
    ::kill(program, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    ASSERT_EQ(pids.size(), 3u) << "the probe recorded its processes";
    EXPECT_EQ(survivors(pids), std::vector<pid_t>{});
    // Its scratch directory goes once nothing it started is left.
    const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!scratch_left().empty() && std::chrono::steady_clock::now() < gone)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(scratch_left(), std::vector<std::string>{});
    kill_all(pids);
  }
}

TEST_F(ProbeContainment, ASecretInAProbeLineStaysOutOfEveryAnswer) {
  const std::string secret = "ghp_0123456789abcdefghijABCDEFGHIJ012345";
  world.set_probe("site", "echo 1.4.2");
  world.declare("      - {name: site, style: automated, probe: {shell: 'sh " + world.probe_script("site").string() +
                " " + secret + "', timeout_seconds: 10}}\n");
  const std::vector<std::vector<std::string>> verbs = {
      {"release", "targets", "tool"},
      {"release", "targets", "tool", "--json"},
      {"release", "discover", "tool"},
      {"release", "discover", "tool", "--json"},
  };
  for (const auto& verb : verbs) {
    SCOPED_TRACE(verb.back());
    auto r = korvel(verb);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[redacted]"), std::string::npos) << r.out;
  }
}

TEST_F(ProbeContainment, WhiteSpaceAroundTheVersionNeverHidesIt) {
  const std::string blank_lines = "i=0; while [ $i -lt 20000 ]; do printf '   \\r\\n\\n'; i=$((i+1)); done";
  struct Case {
    std::string name;
    std::string probe;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"a version, then 100 KiB of blank lines", "echo 1.4.2; " + blank_lines, "released: 1.4.2"},
      {"100 KiB of blank lines, then a version", blank_lines + "; echo ' 1.4.2 '", "released: 1.4.2"},
      {"a version ending in 100 KiB of spaces", "printf '1.4.2'; head -c 102400 /dev/zero | tr '\\0' ' '; echo",
       "released: 1.4.2"},
      {"two versions apart", "echo 1.4.2; " + blank_lines + "; echo 1.4.3", "printed more than one line"},
      {"a line of 100 KiB", "head -c 102400 /dev/zero | tr '\\0' 'a'; echo", "printed 102401 bytes"},
      {"bytes that are not text past the limit", "echo 1.4.2; " + blank_lines + "; printf '\\377\\n'",
       "printed bytes that are not text"},
  };
  world.declare(world.shell_target("site", 60));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.set_probe("site", c.probe);
    auto r = korvel({"release", "latest", "tool", "--target", "site"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(c.answer), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace korvel
