/*
 * Starts real programs and checks what is reported about their output, exit, deadline, input,
 * environment and process group. Most tests describe a run of a helper program as a ProcessSpec,
 * pass it to processes::run through run_ok and compare the RunOutput. Tests about killing whole
 * groups use platform::spawn directly and then poll /proc until no member is running. Where a
 * grandchild outlives the child, limits on elapsed time expose a run that waited for the
 * grandchild.
 */
#include "processes/processes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "support/fixtures.hpp"

using namespace korvel;
using namespace std::chrono;
using korvel::platform::ChildExit;
using korvel::platform::ProcessSpec;

namespace {

const std::string kChild = std::string(KORVEL_TEST_TOOLS_DIR) + "/proc_child";

// The helper picks its behaviour from the first argument. Everything else in the spec keeps its
// default, and tests change single fields afterwards.
ProcessSpec spec(std::vector<std::string> args) {
  ProcessSpec s;
  s.argv = {kChild};
  for (auto& a : args) s.argv.push_back(a);
  return s;
}

// Fails the test only when run returns an error; a nonzero exit, a signal or a timeout is still an
// ok result for the caller to inspect. It uses EXPECT because ASSERT cannot be used in a function
// that returns a value, and hands back an empty RunOutput so the caller can go on.
processes::RunOutput run_ok(const ProcessSpec& s, milliseconds timeout = seconds(30)) {
  auto r = processes::run(s, timeout, processes::kDefaultOutputLimit);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().fmt());
  return r.ok() ? std::move(*r) : processes::RunOutput{};
}

// Processes of the group that are still running.
int live_members_of_group(pid_t group) {
  int live = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    // Entries that are not processes have no readable stat line, and a process may vanish during
    // the scan; both are skipped.
    if (!in || !std::getline(in, line)) continue;
    // The command name stands in parentheses and may itself contain spaces or parentheses, so
    // fields are split only after the last one. For "42 (a) b) S 1 42" the rest is " S 1 42",
    // giving state S, parent 1 and group 42.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state, ppid, pgrp;
    rest >> state >> ppid >> pgrp;
    if (pgrp == std::to_string(group) && state != "Z" && state != "X") ++live;
  }
  return live;
}

// Every member of the group ends within 3 seconds (an unreaped zombie counts as ended).
bool group_ends_soon(pid_t group) {
  for (int i = 0; i < 300; ++i) {
    if (live_members_of_group(group) == 0) return true;
    // Polling is needed because a signal is sent before its target has finished ending, and a
    // grandchild is not waited for here.
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

}  // namespace

TEST(ProcessRun, MegabyteOnBothPipesDoesNotHang) {
  auto start = steady_clock::now();
  // Each stream is larger than a pipe normally holds, so reading one to its end before the other
  // would leave the child blocked on the second. The last argument is the exit status, checked
  // below.
  auto out = run_ok(spec({"write", "1048576", "1048576", "3"}));
  EXPECT_EQ(out.stdout_bytes.size(), 1048576u);
  EXPECT_EQ(out.stderr_bytes.size(), 1048576u);
  EXPECT_EQ(out.stdout_bytes.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(out.exit, ChildExit::exited(3));
  EXPECT_FALSE(out.timed_out);
  EXPECT_FALSE(out.stdout_failure);
  EXPECT_LT(steady_clock::now() - start, seconds(10));
}

// What is kept of each stream is bounded: a stream of exactly the bound is whole, one byte more
// marks it and keeps the head, and a child that prints without end is ended there.
TEST(ProcessRun, OutputPastTheKeptBoundEndsTheChild) {
  struct Case {
    std::vector<std::string> args;
    bool out_over, err_over;
  };
  const std::vector<Case> cases = {
      {{"write", "4096", "4096", "0"}, false, false},
      {{"write", "4097", "0", "0"}, true, false},
      {{"write", "0", "4097", "0"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    auto r = processes::run(spec(c.args), seconds(30), 4096);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->stdout_overflowed, c.out_over);
    EXPECT_EQ(r->stderr_overflowed, c.err_over);
    // For the row with 4097 bytes this expects 4096, and for the row with none it expects 0.
    EXPECT_EQ(r->stdout_bytes.size(), std::min<std::size_t>(4096, std::stoul(c.args[1])));
  }
  ProcessSpec endless;
  // exec replaces the shell, so the endless printer is the direct child and the signal checked
  // below is its own.
  endless.argv = {"/bin/sh", "-c", "exec yes"};
  const auto start = steady_clock::now();
  // No deadline is given, so only passing the bound can end this run.
  auto r = processes::run(endless, std::nullopt, 4096);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->stdout_overflowed);
  EXPECT_EQ(r->stdout_bytes.size(), 4096u);
  EXPECT_EQ(r->exit, ChildExit::signaled(9));
  EXPECT_LT(steady_clock::now() - start, seconds(10));
}

TEST(ProcessRun, QuietChildGivesEmptyOutput) {
  auto out = run_ok(spec({"write", "0", "0", "0"}));
  EXPECT_EQ(out.stdout_bytes, "");
  EXPECT_EQ(out.stderr_bytes, "");
  EXPECT_TRUE(out.exit.success());
}

TEST(ProcessRun, SignalIsReported) {
  auto out = run_ok(spec({"signal", "15"}));
  EXPECT_EQ(out.exit, ChildExit::signaled(15));
}

TEST(ProcessRun, DeadlineKillsTheChild) {
  auto start = steady_clock::now();
  // timed_out and the exit are reported separately: the run sets the flag and still says which
  // signal ended the child.
  auto out = run_ok(spec({"sleep", "20000"}), milliseconds(200));
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.exit, ChildExit::signaled(9));
  EXPECT_LT(steady_clock::now() - start, seconds(5));
}

// A grandchild keeps the pipes open after the child was killed: the readers stop anyway.
// Quiet and writing grandchildren alike. The deadline leaves a slow machine time to start the
// child and its grandchild; the grandchild would hold the pipes far longer than the run may take.
TEST(ProcessRun, GrandchildHoldingThePipesDoesNotHangTheReaders) {
  // A quiet grandchild keeps the readers from seeing end of file; a writing one also keeps data
  // coming, so waiting for a pause would not end either.
  for (const char* writing : {"0", "1"}) {
    SCOPED_TRACE(writing);
    auto start = steady_clock::now();
    auto out = run_ok(spec({"grandchild", "600000", "600000", writing}), seconds(2));
    EXPECT_TRUE(out.timed_out);
    // Output written before the kill must be kept.
    EXPECT_NE(out.stdout_bytes.find("child\n"), std::string::npos);
    EXPECT_LT(steady_clock::now() - start, seconds(60));
  }
}

TEST(ProcessRun, GrandchildOutlivingANormalExitDoesNotHangTheReaders) {
  auto start = steady_clock::now();
  // The child exits at once while its grandchild lives on with the pipes, so reading must stop on
  // the child's exit and not on end of file.
  auto out = run_ok(spec({"grandchild", "0", "6000", "1"}));
  EXPECT_TRUE(out.exit.success());
  EXPECT_FALSE(out.timed_out);
  EXPECT_LT(steady_clock::now() - start, seconds(3));
}

TEST(ProcessRun, OwnProcessGroupKillEndsTheGrandchildToo) {
  auto s = spec({"grandchild", "20000", "20000", "0"});
  s.own_process_group = true;
  auto child = platform::spawn(s);
  ASSERT_TRUE(child.ok());
  // The child leads its own group, so its pid is also the group id.
  pid_t group = child->pid();
  // Wait for the child to report that the grandchild is started.
  char buf[8];
  // Without this wait the kill could come before the grandchild exists, and the test would pass
  // without proving anything.
  ASSERT_EQ(::read(child->stdout_fd().get(), buf, 6), 6);
  // Still running after 50 ms, so it is the kill below that ends it.
  EXPECT_FALSE(child->wait_for(milliseconds(50)));
  child->kill_and_wait();
  EXPECT_TRUE(group_ends_soon(group));
}

// A program terminated while it supervises a child in its own group ends that group too.
TEST(ProcessRun, TerminatedSupervisorEndsItsChildGroups) {
  auto parent = platform::spawn(spec({"spawn-group"}));
  ASSERT_TRUE(parent.ok());
  // The helper prints the id of the group it started on a line of its own. If the output ends
  // before a digit arrives, std::stoi throws on the empty line.
  std::string line;
  char ch;
  while (::read(parent->stdout_fd().get(), &ch, 1) == 1 && ch != '\n') line += ch;
  pid_t group = std::stoi(line);
  // The group has to be alive now, or finding it empty later would mean nothing.
  ASSERT_GT(live_members_of_group(group), 0);
  ::kill(parent->pid(), SIGTERM);
  // The supervisor must still die of SIGTERM itself: ending its child's group may not turn this
  // into an ordinary exit.
  EXPECT_EQ(parent->wait(), ChildExit::signaled(SIGTERM));
  EXPECT_TRUE(group_ends_soon(group));
}

TEST(ProcessRun, GroupIsOnlyOwnWhenAsked) {
  auto s = spec({"pgid"});
  EXPECT_EQ(run_ok(s).stdout_bytes, "same");
  s.own_process_group = true;
  EXPECT_EQ(run_ok(s).stdout_bytes, "own");
}

TEST(ProcessRun, StandardInputFromABufferOrTheNullDevice) {
  auto s = spec({"cat"});
  // Input and output both exceed a default pipe, so output must be read while input is still being
  // written. Otherwise cat blocks on its output and stops reading.
  std::string big(300000, 'x');
  s.stdin_data = big;
  EXPECT_EQ(run_ok(s).stdout_bytes, big);
  // Without data the child must see end of input at once; inheriting the program's own input could
  // leave cat waiting.
  s.stdin_data.reset();
  EXPECT_EQ(run_ok(s).stdout_bytes, "");
}

TEST(ProcessRun, ChildThatIgnoresItsInputDoesNotBreakTheProgram) {
  auto s = spec({"write", "0", "0", "0"});
  // Writing to a pipe with no reader raises SIGPIPE, which by default would end the test program.
  s.stdin_data = std::string(4 << 20, 'x');  // more than a pipe holds; the child never reads
  auto out = run_ok(s);
  EXPECT_TRUE(out.exit.success());
}

// A grandchild that inherited standard input and never reads it cannot hold the runner.
TEST(ProcessRun, GrandchildHoldingStandardInputDoesNotHangTheWriter) {
  // Here the grandchild keeps the read end open, so no write error arrives to free the writer once
  // the pipe is full.
  auto s = spec({"grandchild", "0", "6000", "0"});
  s.stdin_data = std::string(4 << 20, 'x');
  auto start = steady_clock::now();
  auto out = run_ok(s);
  EXPECT_TRUE(out.exit.success());
  EXPECT_LT(steady_clock::now() - start, seconds(3));
}

TEST(ProcessRun, EnvironmentOverridesRemovalsAndWhole) {
  ::setenv("KORVEL_TEST_INHERITED", "yes", 1);
  auto s = spec({"env", "KORVEL_TEST_INHERITED"});
  EXPECT_EQ(run_ok(s).stdout_bytes, "yes");
  s.env_overrides["KORVEL_TEST_INHERITED"] = "changed";
  EXPECT_EQ(run_ok(s).stdout_bytes, "changed");
  // An empty optional removes the variable from the child's environment, where a string replaces
  // its value.
  s.env_overrides["KORVEL_TEST_INHERITED"] = std::nullopt;
  EXPECT_EQ(run_ok(s).stdout_bytes, "<unset>");
  s.env_overrides.clear();
  // A whole environment replaces the inherited one: the variable is still set in this process, yet
  // the child does not see it.
  s.env = std::vector<std::string>{"ONLY=1"};
  EXPECT_EQ(run_ok(s).stdout_bytes, "<unset>");
  s.argv.back() = "ONLY";
  EXPECT_EQ(run_ok(s).stdout_bytes, "1");
  ::unsetenv("KORVEL_TEST_INHERITED");
}

TEST(ProcessRun, WorkingDirectory) {
  test_support::TempDir dir;
  auto s = spec({"pwd"});
  s.cwd = dir.path();
  // The child reports a resolved path, so a temporary directory reached through a symlink has to
  // be resolved as well.
  EXPECT_EQ(run_ok(s).stdout_bytes, std::filesystem::canonical(dir.path()).string());
}

TEST(ProcessRun, ProgramThatCannotStart) {
  ProcessSpec s;
  s.argv = {"/nonexistent/korvel-no-such-program"};
  auto r = processes::run(s, seconds(5), processes::kDefaultOutputLimit);
  ASSERT_FALSE(r.ok());
  // Only the start is compared, since the reason after the colon comes from the system.
  EXPECT_EQ(r.error().fmt().rfind("invalid input: cannot run /nonexistent/korvel-no-such-program: ", 0), 0u)
      << r.error().fmt();
  s.argv = {"korvel-no-such-program-on-path"};
  EXPECT_FALSE(processes::run(s, seconds(5), processes::kDefaultOutputLimit).ok());
}

TEST(ProcessRun, ProgramFoundOnPath) {
  ProcessSpec s;
  s.argv = {"sh", "-c", "printf hi"};
  EXPECT_EQ(run_ok(s).stdout_bytes, "hi");
}

// A pipe opened by the program is never inherited by a child.
TEST(ProcessRun, DescriptorsAreCloseOnExec) {
  platform::Pipe p;
  ASSERT_EQ(platform::make_pipe(p), 0);
  // Numbers well above what the child opens itself.
  p.read = platform::Fd(::fcntl(p.read.get(), F_DUPFD_CLOEXEC, 200));
  // F_DUPFD_CLOEXEC picks the lowest free number from 200 up, so the ends may become 200 and 201.
  p.write = platform::Fd(::fcntl(p.write.get(), F_DUPFD_CLOEXEC, 200));
  ProcessSpec s;
  s.argv = {"sh", "-c", "ls /proc/self/fd"};
  auto out = run_ok(s);
  std::string fds = out.stdout_bytes;
  // The newlines on both sides keep a number from matching inside a longer one.
  EXPECT_EQ(fds.find("\n" + std::to_string(p.write.get()) + "\n"), std::string::npos) << fds;
  EXPECT_EQ(fds.find("\n" + std::to_string(p.read.get()) + "\n"), std::string::npos) << fds;
}

// A status is printed as a signed number. Signals 1, 9, 13 and 15 get their names, while 5, 7, 16
// and 0 get the number alone.
TEST(DescribeExit, Table) {
  struct Case {
    ChildExit exit;
    const char* text;
  } cases[] = {
      {ChildExit::exited(0), "exited with status 0"},
      {ChildExit::exited(-1073741819), "exited with status -1073741819"},
      {ChildExit::signaled(9), "was terminated by signal 9 (SIGKILL)"},
      {ChildExit::signaled(1), "was terminated by signal 1 (SIGHUP)"},
      {ChildExit::signaled(13), "was terminated by signal 13 (SIGPIPE)"},
      {ChildExit::signaled(15), "was terminated by signal 15 (SIGTERM)"},
      {ChildExit::signaled(5), "was terminated by signal 5"},
      {ChildExit::signaled(7), "was terminated by signal 7"},
      {ChildExit::signaled(16), "was terminated by signal 16"},
      {ChildExit::signaled(0), "was terminated by signal 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(processes::describe_exit(c.exit), c.text);
}



// Checks only the length and the final Z. A form such as 2000-01-01T00:00:00.000Z fits: 10 for the
// date, 1 for T, 12 for the time and 1 for Z.
TEST(Processes, NowTimestampHasTheFixedForm) {
  auto t = processes::now_timestamp();
  EXPECT_EQ(t.size(), 24u);
  EXPECT_EQ(t.back(), 'Z');
}
