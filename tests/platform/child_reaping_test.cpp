// Children keep their exit codes whatever the program inherited for SIGCHLD.

#include <gtest/gtest.h>
#include <signal.h>

#include "platform/process.hpp"

using namespace korvel;

namespace {

// Restores the SIGCHLD disposition the test found.
struct ChildSignalScope {
  struct sigaction saved {};
  ChildSignalScope() { ::sigaction(SIGCHLD, nullptr, &saved); }
  ~ChildSignalScope() { ::sigaction(SIGCHLD, &saved, nullptr); }
};

platform::ChildExit run_sh(const std::string& script) {
  platform::ProcessSpec spec;
  spec.argv = {"sh", "-c", script};
  auto child = platform::spawn(spec);
  EXPECT_TRUE(child.ok());
  return child.ok() ? child->wait() : platform::ChildExit::exited(-2);
}

}  // namespace

// A launcher that ignores SIGCHLD (or asks for no zombies) passes that on through exec; the
// kernel would then reap every child itself and no exit code could be read.
TEST(ChildReaping, ExitCodesSurviveAnInheritedIgnoredOrNoWaitChildSignal) {
  ChildSignalScope scope;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, nullptr), 0);
  EXPECT_EQ(run_sh("exit 0"), platform::ChildExit::exited(0));
  EXPECT_EQ(run_sh("exit 3"), platform::ChildExit::exited(3));

  struct sigaction no_wait {};
  no_wait.sa_handler = SIG_DFL;
  no_wait.sa_flags = SA_NOCLDWAIT;
  sigemptyset(&no_wait.sa_mask);
  ASSERT_EQ(::sigaction(SIGCHLD, &no_wait, nullptr), 0);
  EXPECT_EQ(run_sh("exit 4"), platform::ChildExit::exited(4));
}
