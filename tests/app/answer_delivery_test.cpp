// An answer that cannot be written is an error, whatever the command: standard output is
// flushed and checked before the program ends, what the command had done is said on standard
// error, and a reader that went away ends the program quietly.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/release_world.hpp"

namespace korvel {
namespace {

using test_support::ReleaseWorld;

// When the spawn fails, status keeps -1, which on Linux counts neither as a normal exit nor as
// death by a signal, so the checks in both tests fail on it.
struct Ended {
  int status = -1;  // as waitpid gives it
  std::string err;
};

// Each test gets a fresh world: one landed session, a target with a probe and a human target. The
// helpers differ only in the descriptor they pass to run_with_output, which starts the real binary
// and waits for it to end.
class AnswerDelivery : public ::testing::Test {
 protected:
  AnswerDelivery() {
    world.declare(world.shell_target("site") + ReleaseWorld::human_target("docs", "publish the docs"), "site");
    world.set_probe("site", "echo 1.4.2");
    ReleaseWorld::store(world.record("s-0000000000e1", "feature"));
    test_support::git(world.repo.work, {"checkout", "-q", "-b", "feature", "main"});
    world.repo.commit("a.txt", "a\n", "feat: a");
    test_support::git(world.repo.work, {"checkout", "-q", "main"});
    // Main has not moved since the branch was made, so a plain merge would fast-forward; --no-ff
    // forces a merge commit, and that commit is the head handed to land below.
    test_support::git(world.repo.work, {"merge", "-q", "--no-ff", "-m", "Merge feature", "feature"});
    test_support::git(world.repo.work, {"push", "-q", "origin", "main"});
    test_support::git(world.repo.work, {"fetch", "-q", "origin"});
    ReleaseWorld::land("s-0000000000e1", world.repo.head());
  }

  // The program run with `out` as its standard output and its standard error kept.
  Ended run_with_output(std::vector<std::string> args, int out) const {
    args.insert(args.begin(), KORVEL_BINARY);
    auto env_map = test_support::hermetic_git_env();
    env_map["KORVEL_HOME"] = world.home.path().string();
    env_map["KORVEL_LOCK_TIMEOUT_SECONDS"] = "5";
    env_map["KORVEL_GH"] = "/bin/false";
    std::vector<std::string> env = test_support::environment_with(env_map);
    // These arrays point into the strings of args and env, so neither vector may change from here
    // until the spawn returns. Both arrays must end in a null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string err_path = (world.probes.path() / "stderr").string();
    // The child carries these out in the order added. The dup2 copy on descriptor 1 loses the
    // close-on-exec flag, so the program keeps its output while the original descriptor closes at
    // exec.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    // A file needs no reading while the child runs, and O_TRUNC clears what the previous command
    // in the same test left.
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, world.home.path().c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Ended ended;
    EXPECT_EQ(rc, 0);
    // Without a child there is nothing to wait for.
    if (rc != 0) return ended;
    // A signal can interrupt the wait, so only EINTR repeats it.
    while (::waitpid(pid, &ended.status, 0) < 0 && errno == EINTR) {
    }
    ended.err = test_support::read_file(err_path);
    return ended;
  }
  Ended to_full_disk(const std::vector<std::string>& args) const {
    // Every write to /dev/full fails with ENOSPC, while opening it succeeds, so the failure shows
    // only once output is really written.
    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    EXPECT_GE(full, 0);
    Ended e = run_with_output(args, full);
    ::close(full);
    return e;
  }
  // Standard output a pipe whose reader has already gone.
  Ended to_closed_pipe(const std::vector<std::string>& args) const {
    int fds[2];
    // Close-on-exec keeps the child from inheriting stray pipe ends. The read end is closed before
    // the spawn, so even the first write finds no reader.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    Ended e = run_with_output(args, fds[1]);
    ::close(fds[1]);
    return e;
  }

  ReleaseWorld world;
};

TEST_F(AnswerDelivery, AnAnswerThatCannotBeWrittenFailsAndSaysWhatWasDone) {
  const std::string lost = "korvel: cannot write the answer: No space left on device (os error 28)";
  struct Case {
    std::vector<std::string> args;
    std::string err_start;  // standard error begins with this
    std::string done;       // and then says this, when the command changed state
  };
  // The commands run in order in one world, and the state checks after the loop rely on the last
  // two. The expected text for session open stops at "s-" because the rest of the token is not
  // fixed.
  const std::vector<Case> cases = {
      {{"repos"}, lost + "\n", ""},
      {{"status", "s-0000000000e1"}, lost + "\n", ""},
      {{"release", "latest", "tool", "--target", "site", "--json"}, lost + "\n", ""},
      {{"release", "targets", "tool"}, lost + "\n", ""},
      {{"--help"}, lost + "\n", ""},
      {{"session", "open", "tool"}, lost + "; the session was opened all the same: its token is s-", "its worktree"},
      {{"release", "acknowledge", "s-0000000000e1", "--target", "docs", "--version", "1.0.0"},
       lost + "; the release record was stored all the same: docs 1.0.0 for landing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Ended e = to_full_disk(c.args);
    // An exit code has meaning only after a normal exit, so anything else stops the test here.
    ASSERT_TRUE(WIFEXITED(e.status)) << e.status;
    EXPECT_EQ(WEXITSTATUS(e.status), 2) << e.err;
    EXPECT_EQ(e.err.rfind(c.err_start, 0), 0u) << e.err;
    // An empty done is found at position 0, so this check passes for commands that expect nothing
    // more.
    EXPECT_NE(e.err.find(c.done), std::string::npos) << e.err;
  }
  // What was done stands: the session is open and the record stored.
  EXPECT_NE(world.record_text().find("\"1.0.0\""), std::string::npos) << world.record_text();
  std::size_t sessions = 0;
  // Each entry whose name does not begin with the fixture's session id adds 1, and those that do
  // add 0, so any count above zero comes from the session opened in the loop.
  for (const auto& e : std::filesystem::directory_iterator(world.home.path() / "sessions"))
    sessions += e.path().filename().string().rfind("s-0000000000e1", 0) != 0;
  EXPECT_GE(sessions, 1u);
}

TEST_F(AnswerDelivery, AReaderThatWentAwayEndsTheProgramQuietly) {
  const std::vector<std::vector<std::string>> commands = {
      {"events", "s-0000000000e1"},
      {"release", "targets", "tool"},
      {"repos"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args.front());
    Ended e = to_closed_pipe(args);
    // The program must die of SIGPIPE itself; exiting with a code such as 141, as a shell would
    // report it, does not pass.
    EXPECT_TRUE(WIFSIGNALED(e.status) && WTERMSIG(e.status) == SIGPIPE) << e.status;
    EXPECT_EQ(e.err, "");
  }
}

}  // namespace
}  // namespace korvel
