// What a long janitor pass says on standard error through the built program: to a terminal, how
// far it has judged and that it is done; to a pipe, nothing, so a caller reading it hears only
// what it heard before.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/session_host.hpp"
#include "support/fixtures.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::str;
using test_support::write_file;

using Env = std::map<std::string, std::optional<std::string>>;

// Runs argv with its standard error on a new terminal; what the terminal received, and the exit.
struct TerminalRun {
  int exit_code = -1;
  std::string terminal;
};
TerminalRun run_with_terminal_stderr(const std::vector<std::string>& argv, const Env& env) {
  TerminalRun out;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return out;
  const std::string slave = ::ptsname(master);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int tty = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
    const int null = ::open("/dev/null", O_RDWR);
    if (tty < 0 || null < 0) ::_exit(126);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(tty, 2);
    ::close(master);
    for (const auto& [k, v] : env) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  bool ended = false;
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) {
        out.terminal.append(buf, static_cast<std::size_t>(n));
        continue;
      }
    }
    if (ended) break;
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
  }
  ::close(master);
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

// A retire-finished over a few landed sessions' branches, with every git it runs slowed.
TEST(LongPass, RetireFinishedSaysHowFarItHasJudgedToATerminalOnly) {
  test_support::SessionHost host;
  write_file(host.home.path() / "rules.yml",
             "version: 4\ndefault: {publication: local-direct, approvals: none}\nrules: []\n");
  for (int i = 0; i < 3; ++i) {
    auto answer = host.open();
    const fs::path worktree = str(answer, "worktree");
    write_file(worktree / ("f" + std::to_string(i) + ".txt"), "f\n");
    git(worktree, {"add", "-A"});
    git(worktree, {"commit", "-q", "-m", "feat: f" + std::to_string(i)});
    CmdResult published = host.korvel({"publish", str(answer, "token")});
    ASSERT_EQ(published.exit_code, 0) << published.err;
  }
  Env env = host.env;
  test_support::git_first_on_path(host.home.path() / "slow-bin",
                                  "#!/bin/sh\nsleep 0.1\nexec '" + test_support::real_git() + "' \"$@\"\n", env);
  // A pipe first: nothing of it, and every branch kept for the second run to judge as well.
  std::vector<std::string> argv{KORVEL_BINARY, "retire-finished", "--dry-run"};
  CmdResult piped = test_support::run(argv, {}, env);
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.err.find("branches judged"), std::string::npos) << piped.err;

  TerminalRun shown = run_with_terminal_stderr(argv, env);
  EXPECT_EQ(shown.exit_code, 0) << shown.terminal;
  EXPECT_NE(shown.terminal.find("korvel: retire-finished: "), std::string::npos) << shown.terminal;
  EXPECT_NE(shown.terminal.find("branches judged, done.\r\n"), std::string::npos) << shown.terminal;
}

}  // namespace
}  // namespace korvel::app
