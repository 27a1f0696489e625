#include "workspace/liveness.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/system.hpp"

namespace korvel::workspace {
namespace {

// A child that sleeps until killed; reaped by the test.
struct Sleeper {
  pid_t pid = -1;
  Sleeper() {
    pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  void kill_and_reap() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
  ~Sleeper() { kill_and_reap(); }
};

TEST(OwnerLiveness, TheCurrentProcessIsItsOwnLiveOwner) {
  const auto started = current_owner_started();
  ASSERT_TRUE(started.has_value());
  EXPECT_NE(*started, 0u);
  EXPECT_EQ(process_start_time(current_owner_pid()), started);
  EXPECT_TRUE(owner_is_live(current_owner_pid(), started));
  // The same reading later: the start time never moves while the process lives.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(current_owner_started(), started);
}

TEST(OwnerLiveness, NotTheOwner) {
  Sleeper child;
  ASSERT_GT(child.pid, 0);
  const auto pid = static_cast<std::uint32_t>(child.pid);
  auto started = process_start_time(pid);
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(owner_is_live(pid, started));
  // The same id with another start time is a later process that reused the id.
  EXPECT_FALSE(owner_is_live(pid, *started + 1));
  // A record without a start time has no live owner.
  EXPECT_FALSE(owner_is_live(pid, std::nullopt));
  EXPECT_FALSE(process_start_time(0).has_value());
  EXPECT_FALSE(owner_is_live(0, started));
  child.kill_and_reap();
  EXPECT_FALSE(process_start_time(pid).has_value());
  EXPECT_FALSE(owner_is_live(pid, started));
}

TEST(OwnerLiveness, AnExitedButUnreapedChildIsNotLive) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ASSERT_GT(pid, 0);
  // Wait until it has exited, without reaping it.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(process_start_time(static_cast<std::uint32_t>(pid)).has_value());
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace
}  // namespace korvel::workspace
