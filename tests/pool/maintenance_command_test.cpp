/*
 * Runs real shell commands through the maintenance runner and checks the end, log and duration it
 * reports, then covers the due check, disk measurement and the timings output. A run takes a
 * program with arguments, a time bound and a worktree; its log joins the two output streams and
 * may close with a note from the runner. Where processes outlive the shell, the script prints a
 * pid first, so the test can read it from the log and ask whether that process is still there.
 * Those tests compare elapsed time with limits well below the 30 seconds of their sleeps.
 */
#include "pool/maintenance_command.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <regex>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/system.hpp"
#include "support/fixtures.hpp"

namespace korvel::pool {
namespace {

using test_support::TempDir;
using test_support::write_file;
using workspaces::Maintenance;
using workspaces::Span;
using workspaces::SpanUnit;

// The bound of 20 seconds is far above what the scripts that end by themselves need, so a test
// about the limit passes its own.
Maintenance shell(const std::string& script, std::uint64_t seconds = 20) {
  return Maintenance{{"sh", {"-c", script}}, Span{seconds, SpanUnit::Seconds}};
}

// std::stoul stops at the first character that is not a digit, so a pid on the first line is read
// even with a note after it. A log that does not begin with a number throws.
std::uint32_t first_number(const std::string& log) { return static_cast<std::uint32_t>(std::stoul(log)); }

// A process whose start time cannot be read counts as gone.
bool alive(std::uint32_t pid) { return platform::process_start_time(pid).has_value(); }

// Bounded wait for a process to be gone (it may be reaped by init a moment later).
bool gone_within(std::uint32_t pid, std::chrono::milliseconds bound) {
  // The steady clock keeps the wait bounded even if the system time is changed meanwhile.
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (!alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, for a process that ended during the final sleep.
  return !alive(pid);
}

TEST(MaintenanceCommand, ExitCodesAndOutputOrder) {
  TempDir wt;
  CommandRun ok = run_maintenance_command(shell("echo to-err >&2; echo to-out"), wt.path());
  EXPECT_EQ(ok.end, (CommandEnd{CommandEnd::Form::Exited, 0}));
  EXPECT_EQ(ok.log, "to-out\nto-err\n");  // standard output first, then standard error

  CommandRun three = run_maintenance_command(shell("exit 3"), wt.path());
  EXPECT_EQ(three.end, (CommandEnd{CommandEnd::Form::Exited, 3}));

  // The shell kills itself with a signal, so there is no exit code to report.
  CommandRun signalled = run_maintenance_command(shell("kill -9 $$"), wt.path());
  EXPECT_EQ(signalled.end.form, CommandEnd::Form::NoExitCode);

  CommandRun bytes = run_maintenance_command(shell("printf 'a\\377b'"), wt.path());
  // Octal 377 is the byte 0xFF, which is not valid UTF-8 and is replaced by U+FFFD, three bytes
  // long. The literal is split because the letter b is a hex digit and would otherwise be read as
  // part of the last escape.
  EXPECT_EQ(bytes.log, "a\xEF\xBF\xBD" "b");
}

// A command that prints past what is kept of its log still runs to its end; the rest is counted.
TEST(MaintenanceCommand, OutputPastWhatIsKeptIsCountedAndDropped) {
  TempDir wt;
  const std::uint64_t kept = std::uint64_t{64} << 20;
  // Standard output gets 67108864 bytes plus 10. Since the limit is counted for each stream,
  // "done" on standard error is still kept.
  CommandRun r = run_maintenance_command(shell("head -c " + std::to_string(kept + 10) + " /dev/zero; echo done >&2"),
                                         wt.path());
  EXPECT_EQ(r.end, (CommandEnd{CommandEnd::Form::Exited, 0}));
  // The margin of 1000 covers "done" and the note, while still showing that the log does not grow
  // with the output.
  EXPECT_LT(r.log.size(), kept + 1000);
  EXPECT_NE(r.log.find("done\n"), std::string::npos);
  EXPECT_NE(r.log.find("[korvel: the command printed 10 byte(s) past the first " + std::to_string(kept) +
                       " of each stream, which were read and not kept]"),
            std::string::npos);
}

TEST(MaintenanceCommand, RunsInTheWorktreeWithTheProgramsOwnEnvironment) {
  TempDir wt;
  ::setenv("KORVEL_MAINTENANCE_TEST_MARK", "kept", 1);
  // cat ends at once because its input is empty; with an input that stayed open it would wait
  // until the bound.
  CommandRun r = run_maintenance_command(shell("pwd; echo $KORVEL_MAINTENANCE_TEST_MARK; cat"), wt.path());
  ::unsetenv("KORVEL_MAINTENANCE_TEST_MARK");
  // The path is resolved first because the temporary directory may lie behind a symlink, while the
  // working directory is reported resolved.
  EXPECT_EQ(r.log, std::filesystem::canonical(wt.path()).string() + "\nkept\n");  // input is the null device
}

TEST(MaintenanceCommand, ProgramWithASeparatorIsTheWorktreesOwnFile) {
  TempDir wt;
  std::filesystem::create_directories(wt / "scripts");
  write_file(wt / "scripts" / "warm", "#!/bin/sh\necho warmed \"$@\"\n");
  ::chmod((wt / "scripts" / "warm").c_str(), 0755);
  // The separator makes the program a path relative to the worktree. The absolute path and the
  // bare name checked below come back unchanged.
  CommandRun r = run_maintenance_command(Maintenance{{"scripts/warm", {"a b", "c"}}, Span{5, SpanUnit::Seconds}},
                                         wt.path());
  EXPECT_EQ(r.end, (CommandEnd{CommandEnd::Form::Exited, 0}));
  EXPECT_EQ(r.log, "warmed a b c\n");

  auto absolute = program_path("/bin/true", wt.path());
  ASSERT_TRUE(absolute.ok());
  EXPECT_EQ(*absolute, "/bin/true");
  EXPECT_EQ(*program_path("true", wt.path()), "true");
}

TEST(MaintenanceCommand, ProgramThatCannotStartEndsWithoutExitCode) {
  TempDir wt;
  // Failing to start is not an error to the caller: the run comes back without an exit code, and
  // its log says why.
  CommandRun r = run_maintenance_command(Maintenance{{"korvel-no-such-program", {}}, Span{5, SpanUnit::Seconds}},
                                         wt.path());
  EXPECT_EQ(r.end.form, CommandEnd::Form::NoExitCode);
  EXPECT_EQ(r.log, "korvel-no-such-program could not be started: No such file or directory (os error 2)\n");

  CommandRun missing_dir = run_maintenance_command(shell("true"), wt / "gone");
  EXPECT_EQ(missing_dir.end.form, CommandEnd::Form::NoExitCode);
  // rfind with position 0 tests for a prefix. The program exists here, but its working directory
  // does not, and the message still names the program.
  EXPECT_EQ(missing_dir.log.rfind("sh could not be started: ", 0), 0u) << missing_dir.log;
}

TEST(MaintenanceCommand, LimitEndsTheCommandAndWhatItStarted) {
  TempDir wt;
  auto started = std::chrono::steady_clock::now();
  // The background sleep holds both pipes: ending only the shell would leave the run waiting.
  CommandRun r = run_maintenance_command(shell("sleep 30 & echo $!; sleep 30", 1), wt.path());
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.end.form, CommandEnd::Form::TimedOut);
  EXPECT_LT(took, std::chrono::seconds(4));
  // The duration includes the full second of the bound, and staying below 2000 shows that ending
  // the processes adds little.
  EXPECT_GE(r.duration_ms, 1000u);
  EXPECT_LT(r.duration_ms, 2000u);
  // The shell prints $!, the pid of the background sleep, so this is a process the runner did not
  // start itself.
  std::uint32_t grandchild = first_number(r.log);
  EXPECT_TRUE(gone_within(grandchild, std::chrono::seconds(3))) << grandchild;
  // What the command wrote, then the note: elapsed seconds with three decimals and the bound.
  EXPECT_TRUE(std::regex_search(r.log, std::regex(R"(^\d+\n\n\[korvel: timed out after 1\.\d{3}s, bound 1s\]\n$)")))
      << r.log;
}

TEST(MaintenanceCommand, WhatACommandLeftHoldingItsOutputEndsAtTheLimit) {
  TempDir wt;
  auto started = std::chrono::steady_clock::now();
  // The shell exits at once, but the sleep inherited its output, so the run goes on until the
  // bound. The end is still Exited with 0 and not TimedOut, because the command itself finished in
  // time.
  CommandRun r = run_maintenance_command(shell("sleep 30 & echo $!; exit 0", 1), wt.path());
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.end, (CommandEnd{CommandEnd::Form::Exited, 0}));
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_LT(r.duration_ms, 1000u);  // the command itself ended at once
  EXPECT_TRUE(gone_within(first_number(r.log), std::chrono::seconds(3)));
  EXPECT_NE(r.log.find("held its output open until the bound 1s; they were ended]\n"), std::string::npos) << r.log;
}

// Leaving the group and the session does not take a process out of the limit's reach.
TEST(MaintenanceCommand, WhatLeftTheSessionEndsAtTheLimitToo) {
  // With "exit 0" the detached process alone holds the output; with "sleep 30" the command itself
  // runs into the limit too.
  for (const std::string& rest : {std::string("exit 0"), std::string("sleep 30")}) {
    TempDir wt;
    auto started = std::chrono::steady_clock::now();
    // exec keeps the pid, so the number printed by the inner shell is that of the sleep. The pause
    // of 0.3 seconds gives it time to be printed before the outer shell goes on.
    CommandRun r = run_maintenance_command(shell("setsid sh -c 'echo $$; exec sleep 30' & sleep 0.3; " + rest, 1), wt.path());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << rest;
    std::uint32_t left = first_number(r.log);
    EXPECT_TRUE(gone_within(left, std::chrono::seconds(3))) << rest << ": " << left;
    // Ends the process when the check above failed, so that it does not outlive the test.
    if (alive(left)) ::kill(static_cast<pid_t>(left), SIGKILL);
  }
}

TEST(MaintenanceCommand, ABackgroundProcessThatLetGoOfTheOutputIsLeftAlone) {
  TempDir wt;
  auto started = std::chrono::steady_clock::now();
  // The sleep holds neither stream, so nothing keeps the run waiting: it returns when the shell
  // exits, long before its bound of 10 seconds, and the sleep lives on until the test kills it.
  CommandRun r = run_maintenance_command(shell("sleep 30 >/dev/null 2>&1 & echo $!", 10), wt.path());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(r.end, (CommandEnd{CommandEnd::Form::Exited, 0}));
  std::uint32_t daemon = first_number(r.log);
  EXPECT_TRUE(alive(daemon));
  ::kill(static_cast<pid_t>(daemon), SIGKILL);
}

TEST(MaintenanceDue, OlderThanAgainstTheLastRun) {
  using namespace std::chrono;
  // 2026-03-10T12:00:00.000Z
  const system_clock::time_point now = sys_days{2026y / March / 10} + hours(12);
  const Span week{7, SpanUnit::Days};
  struct Case {
    std::optional<std::string> last;
    std::optional<Span> older_than;
    bool due;
  };
  // A slot is due when the whole seconds passed reach the span, 604800 for a week. For
  // 12:00:00.999 the fraction is dropped and the count is exactly 604800, so it is due; 12:00:01
  // gives 604799, one short. With no last run, no span or a timestamp that cannot be read, the
  // slot is due.
  const Case cases[] = {
      {std::nullopt, week, true},
      {"2026-03-04T12:00:00.000Z", std::nullopt, true},
      {"2026-03-04T12:00:00.000Z", week, false},  // six days
      {"2026-03-03T12:00:00.000Z", week, true},   // exactly seven days, to the second
      {"2026-03-03T12:00:00.999Z", week, true},   // whole seconds only
      {"2026-03-03T12:00:01.000Z", week, false},
      {"2026-03-20T12:00:00.000Z", week, false},  // in the future: no time has passed
      {"2026-02-30T12:00:00.000Z", week, true},   // no such day
      {"2026-03-09T24:00:00.000Z", week, true},
      {"2026-03-09T12:00:00Z", week, true},       // not 24 characters
      {"2026-03-09T12:00:00.000+00:00", week, true},
      {"2024-02-29T12:00:00.000Z", Span{1, SpanUnit::Seconds}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(maintenance_due(c.last, c.older_than, now), c.due) << c.last.value_or("-");
}

TEST(AllocatedBytes, CountsEachFileOnceAndFailsOnAMissingDirectory) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a" / "b");
  write_file(dir / "a" / "b" / "f", std::string(100000, 'x'));
  auto before = allocated_bytes(dir.path());
  ASSERT_TRUE(before.ok());
  EXPECT_GE(*before, 100000u);
  std::filesystem::create_hard_link(dir / "a" / "b" / "f", dir / "a" / "g");
  std::filesystem::create_symlink("/usr", dir / "a" / "link");
  auto after = allocated_bytes(dir.path());
  ASSERT_TRUE(after.ok());
  // Counting the second name would add at least 100000 bytes, so 50000 tells the two apart and
  // leaves room for the new directory entries.
  EXPECT_LT(*after, *before + 50000);  // the link's target is neither followed nor counted twice
  EXPECT_FALSE(allocated_bytes(dir / "missing").ok());
}

TEST(Timings, SevenKeysInOrder) {
  // JSON has no NaN, so a time that is not a number is written as null. Five values are set here;
  // the two entry counts appear as null all the same.
  MaintenanceTimings t{0.5, 1.0, 0.25, 2.0, std::nan("")};
  EXPECT_EQ(timings_json(t),
            "{\"resolving_seconds\":0.5,\"claiming_seconds\":1.0,\"before_seconds\":0.25,\"after_seconds\":2.0,"
            "\"recording_seconds\":null,\"before_entries\":null,\"after_entries\":null}");
}

}  // namespace
}  // namespace korvel::pool
