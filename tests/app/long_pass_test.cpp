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


// Runs argv with its standard error on a new terminal and its standard output on a pipe; what
// each received, and the exit.
struct TerminalRun {
  int exit_code = -1;
  std::string terminal;
  std::string out;
};
TerminalRun run_with_terminal_stderr(const std::vector<std::string>& argv, const Env& env) {
  TerminalRun result;
  int out_pipe[2];
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::pipe(out_pipe) != 0) return result;
  const std::string slave = ::ptsname(master);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int tty = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
    const int null = ::open("/dev/null", O_RDWR);
    if (tty < 0 || null < 0) ::_exit(126);
    ::dup2(null, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(tty, 2);
    ::close(master);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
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
  ::close(out_pipe[1]);
  int status = 0;
  bool ended = false;
  bool out_open = true;
  char buf[4096];
  for (;;) {
    pollfd p[2] = {{master, POLLIN, 0}, {out_pipe[0], static_cast<short>(out_open ? POLLIN : 0), 0}};
    if (::poll(p, 2, 100) > 0) {
      bool read_any = false;
      if (p[0].revents & POLLIN) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) {
          result.terminal.append(buf, static_cast<std::size_t>(n));
          read_any = true;
        }
      }
      if (out_open && (p[1].revents & (POLLIN | POLLHUP))) {
        const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
        if (n > 0) {
          result.out.append(buf, static_cast<std::size_t>(n));
          read_any = true;
        } else {
          out_open = false;
        }
      }
      if (read_any) continue;
    }
    if (ended && !out_open) break;
    if (!ended) ended = ::waitpid(pid, &status, WNOHANG) == pid;
  }
  ::close(master);
  ::close(out_pipe[0]);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Opens a session, gives it a one-file commit and publishes it; the open's answer.
records::Value publish_one(const test_support::SessionHost& host, int i) {
  auto answer = host.open();
  const fs::path worktree = str(answer, "worktree");
  write_file(worktree / ("f" + std::to_string(i) + ".txt"), "f\n");
  git(worktree, {"add", "-A"});
  git(worktree, {"commit", "-q", "-m", "feat: f" + std::to_string(i)});
  CmdResult published = host.korvel({"publish", str(answer, "token")});
  EXPECT_EQ(published.exit_code, 0) << published.err;
  return answer;
}

// Janitor passes over a few landed sessions' branches, with every git they run slowed: each says
// how far it has come to a terminal, nothing to a pipe, and writes the same standard output either way.
TEST(LongPass, EachPassSaysHowFarItHasJudgedToATerminalOnly) {
  test_support::SessionHost host;
  write_file(host.home.path() / "rules.yml",
             "version: 4\ndefault: {publication: local-direct, approvals: none}\nrules: []\n");
  for (int i = 0; i < 3; ++i) publish_one(host, i);
  struct Row {
    std::vector<std::string> args;
    std::string pass;
    std::string git_delay;  // long enough for the pass to outlast the quiet start on a fast machine
  };
  // A dry run first, so every branch is still there for the next row to judge.
  const std::vector<Row> rows = {
      {{"retire-finished", "--dry-run"}, "retire-finished", "0.1"},
      {{"recoverable", "--all", "--json"}, "recoverable", "0.03"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pass);
    Env env = host.env;
    test_support::git_first_on_path(host.home.path() / ("slow-bin-" + row.pass),
                                    "#!/bin/sh\nsleep " + row.git_delay + "\nexec '" + test_support::real_git() +
                                        "' \"$@\"\n",
                                    env);
    std::vector<std::string> argv{KORVEL_BINARY};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    CmdResult piped = test_support::run(argv, {}, env);
    ASSERT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_EQ(piped.err.find("branches judged"), std::string::npos) << piped.err;

    TerminalRun shown = run_with_terminal_stderr(argv, env);
    EXPECT_EQ(shown.exit_code, 0) << shown.terminal;
    EXPECT_NE(shown.terminal.find("korvel: " + row.pass + ": "), std::string::npos) << shown.terminal;
    EXPECT_NE(shown.terminal.find("branches judged, done.\r\n"), std::string::npos) << shown.terminal;
    EXPECT_EQ(shown.out, piped.out);
  }
}

// No GIT_ variable, as on a user's machine (any of them turns the in-process answers off), git
// first on the path logging each call to `log`.
Env native_env(const test_support::SessionHost& host, const fs::path& bin, const fs::path& log) {
  Env env = host.env;
  test_support::without_git_variables(env);
  test_support::log_git_calls(bin, log, env);
  return env;
}

// A pass's cost follows the branches still held: records of sessions long landed and closed are
// judged from what is read in process, not by asking git about each recorded commit.
TEST(LongPass, RecordsOfSessionsLongGoneAskGitNothingAboutTheirCommits) {
  test_support::SessionHost host;
  write_file(host.home.path() / "rules.yml",
             "version: 4\ndefault: {publication: local-direct, approvals: none}\nrules: []\n");
  ASSERT_EQ(host.korvel({"rules", "apply", "--base", (host.home.path() / "rules.yml").string()}).exit_code, 0);
  for (int i = 0; i < 4; ++i) {
    const records::Value answer = publish_one(host, i);
    if (i < 3) {
      CmdResult closed = host.korvel({"session", "close", str(answer, "token")});
      ASSERT_EQ(closed.exit_code, 0) << closed.err;
      continue;
    }
    // The last close, with the three before it recorded, judges its branch for retirement.
    const fs::path log = host.home.path() / "close-git-calls";
    Env env = native_env(host, host.home.path() / "close-bin", log);
    CmdResult closed = test_support::run({KORVEL_BINARY, "session", "close", str(answer, "token")}, {}, env);
    ASSERT_EQ(closed.exit_code, 0) << closed.err;
    const std::string calls = test_support::read_file(log);
    EXPECT_EQ(calls.find("merge-base"), std::string::npos) << calls;
  }
  const std::vector<std::vector<std::string>> passes = {{"sweep", "--dry-run"}, {"retire-finished", "--dry-run"}};
  for (const auto& pass : passes) {
    SCOPED_TRACE(pass.front());
    const fs::path log = host.home.path() / (pass.front() + "-git-calls");
    Env env = native_env(host, host.home.path() / (pass.front() + "-bin"), log);
    std::vector<std::string> argv{KORVEL_BINARY};
    argv.insert(argv.end(), pass.begin(), pass.end());
    CmdResult native = test_support::run(argv, {}, env);
    ASSERT_EQ(native.exit_code, 0) << native.err;
    const std::string calls = fs::exists(log) ? test_support::read_file(log) : std::string();
    EXPECT_EQ(calls.find("merge-base"), std::string::npos) << calls;
    // The answer is the one the git road gives.
    CmdResult by_git = host.korvel(pass);
    ASSERT_EQ(by_git.exit_code, 0) << by_git.err;
    EXPECT_EQ(native.out, by_git.out);
  }
}

}  // namespace
}  // namespace korvel::app
