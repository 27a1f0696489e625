/*
 * Runs a maintenance command to its end or its limit and collects what it printed, and holds the
 * helpers used around such a run: the due test, the disk measure and the timings file.
 * run_maintenance_command gives each output pipe a reader, polls for the leader's end, then for
 * the end of both outputs, and reaps the leader only after that. Both waits count from one start
 * time, so they share a single limit. A command that fails or cannot start is told through
 * CommandEnd and the log, not through an error.
 */
#include "pool/maintenance_command.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <set>
#include <thread>
#include <utility>

#include "platform/adoption.hpp"
#include "platform/process.hpp"
#include "platform/process_group.hpp"
#include "platform/system.hpp"
#include "processes/processes.hpp"
#include "records/json.hpp"
#include "utf8/utf8.hpp"
#include "git/read_cache.hpp"

namespace korvel::pool {
namespace {

using Clock = std::chrono::steady_clock;
// Both wait loops sleep this long between looks, so an end or a passed limit is noticed about 10
// ms late at worst on an idle host.
constexpr auto kPoll = std::chrono::milliseconds(10);

// Rounds down, so a limit of 5 is reached at 5.000 s and not at 4.999 s. A negative span becomes 0
// instead of wrapping to a huge unsigned value.
std::uint64_t whole_seconds(Clock::duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t millis(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// An empty text passes too; timestamp_seconds asks only about parts of fixed, non-zero length.
bool is_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date (valid input only).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day comes last.
  y -= m <= 2;
  // Integer division truncates toward zero, so a negative year is shifted first to round down:
  // year -1 gives era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0 here: 1 March gives 2 / 5 + 0 = 0, and 1 January gives (153 * 10 + 2) / 5 + 0
  // = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369 and doy 306, so doe is 134685 + 92 - 3 + 306 =
  // 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Seconds since 1970 of a YYYY-MM-DDTHH:MM:SS.mmmZ text with a real date and time.
std::optional<std::int64_t> timestamp_seconds(std::string_view t) {
  // The length is tested first, which keeps the indexing here and the substr calls below inside
  // the text.
  if (t.size() != 24 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' ||
      t[19] != '.' || t[23] != 'Z')
    return std::nullopt;
  auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    std::string_view part = t.substr(at, len);
    if (!is_digits(part)) return std::nullopt;
    int v = 0;
    for (char c : part) v = v * 10 + (c - '0');
    return v;
  };
  // The milliseconds must be digits but do not enter the result, so .999 counts the same as .000.
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2), ms = num(20, 3);
  if (!y || !mo || !d || !h || !mi || !s || !ms) return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1 || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  // The month was checked above, so the index stays in the table. February has 29 days in 2024 and
  // 28 in 1900.
  int month_days = kDays[*mo - 1] + (*mo == 2 && leap ? 1 : 0);
  if (*d > month_days) return std::nullopt;
  return days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) * 86400 + *h * 3600 +
         *mi * 60 + *s;
}

std::string os_text(int err) { return error::os_error_text(err); }

}  // namespace

Result<std::string> program_path(std::string_view program, const std::filesystem::path& worktree) {
  if (program.find('/') == std::string_view::npos && program.find('\\') == std::string_view::npos)
    return std::string(program);
  std::error_code ec;
  std::filesystem::path base = std::filesystem::absolute(worktree, ec);
  if (ec) return Error::InvalidInput(ec.message());
  // Joining drops the base when the right side is absolute, so /bin/sh stays as it is, while
  // ./run.sh under /w becomes /w/./run.sh.
  return (base / std::filesystem::path(std::string(program))).string();
}

// What is kept of each stream of a maintenance command: its log becomes an artifact, and a
// command that prints without end must not grow the program with it. The rest is still read, so
// the command never blocks on a full pipe, and counted.
constexpr std::size_t kKeptPerStream = std::size_t{64} << 20;

// Each stream is decoded alone, so a character cut short at the end of the first cannot merge with
// bytes of the second.
std::string join_output(std::string_view out, std::string_view err) {
  return utf8::lossy(out) + utf8::lossy(err);
}

CommandRun run_maintenance_command(const workspaces::Maintenance& maintenance,
                                   const std::filesystem::path& worktree) {
  const std::string& program = maintenance.command.program;
  const std::uint64_t limit = maintenance.timeout.seconds();
  CommandRun run;
  const auto start = Clock::now();

  auto not_started = [&](const std::string& reason) {
    run.end = CommandEnd{CommandEnd::Form::NoExitCode, 0};
    run.duration_ms = millis(Clock::now() - start);
    run.log = fmt::format("{} could not be started: {}\n", program, reason);
    return run;
  };

  auto path = program_path(program, worktree);
  if (!path.ok()) return not_started(path.error().message());
  platform::ProcessSpec spec;
  spec.argv.push_back(*path);
  spec.argv.insert(spec.argv.end(), maintenance.command.arguments.begin(), maintenance.command.arguments.end());
  spec.cwd = worktree;
  // Its own group, so that the limit (or an interrupt of this program) ends everything it started.
  spec.own_process_group = true;
  // What it started in another group or session comes back here, so the limit reaches it too.
  platform::AdoptionScope adoption;
  int start_errno = 0;
  auto spawned = platform::spawn(spec, &start_errno);
  // The command may change the slot: nothing this thread read before it is taken on trust.
  git::forget_thread_answers();
  if (!spawned.ok()) return not_started(start_errno ? os_text(start_errno) : spawned.error().message());
  platform::Child child = std::move(spawned).value();
  // Each stream has its own reader: reading one to its end first would let the other pipe fill and
  // stall the command.
  processes::Reader out = processes::start_reader(std::move(child.stdout_fd()), kKeptPerStream);
  processes::Reader err = processes::start_reader(std::move(child.stderr_fd()), kKeptPerStream);
  const pid_t leader = child.pid();

  bool timed_out = false;
  for (;;) {
    // This looks without reaping, which leaves the exit status for child.wait() below. It comes
    // before the limit test, so a command already seen to have ended is not called timed out.
    if (platform::has_ended_unreaped(leader)) break;
    if (whole_seconds(Clock::now() - start) >= limit) {
      timed_out = true;
      platform::kill_group(leader);
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  // The duration is fixed here, so time spent waiting for output that others hold open is not
  // counted.
  const auto seen = Clock::now() - start;
  run.duration_ms = millis(seen);

  // The command has ended; what it started may still hold its output open. That is drained
  // up to the same limit, and then ended, while the ended leader still reserves the group's id.
  bool held_output = false;
  if (!timed_out) {
    while (!(out.finished() && err.finished())) {
      // With a limit of 60, a command that ended after 50 s leaves about 10 s for its output to
      // close.
      if (whole_seconds(Clock::now() - start) >= limit) {
        held_output = true;
        platform::kill_group(leader);
        break;
      }
      std::this_thread::sleep_for(kPoll);
    }
  }
  platform::ChildExit exit = child.wait();
  // This comes before the joins: a process outside the leader's group may still hold a pipe, and a
  // pipe ends only when its last writer is gone.
  if (timed_out || held_output) adoption.end_group_and_adopted(leader);
  processes::PipeOutput o = processes::join_reader(out);
  processes::PipeOutput e = processes::join_reader(err);
  run.log = join_output(o.bytes, e.bytes);
  // The allowance is for each stream alone: 70 MiB on one and 10 MiB on the other reports 6291456
  // bytes cut.
  if (o.cut > 0 || e.cut > 0)
    run.log += fmt::format("\n[korvel: the command printed {} byte(s) past the first {} of each stream, which were read "
                           "and not kept]\n",
                           o.cut + e.cut, kKeptPerStream);

  if (timed_out) {
    run.end = CommandEnd{CommandEnd::Form::TimedOut, 0};
    run.log += fmt::format("\n[korvel: timed out after {:.3f}s, bound {}]\n", seconds_of(seen),
                           records::fmt_span(maintenance.timeout));
    return run;
  }
  // A child ended by a signal has no exit code of its own, so anything but a normal exit becomes
  // NoExitCode.
  if (exit.form == platform::ChildExit::Form::Exited) run.end = CommandEnd{CommandEnd::Form::Exited, exit.value};
  else run.end = CommandEnd{CommandEnd::Form::NoExitCode, 0};
  // Held output adds a note but does not change the end: a leader that exited with 0 still counts
  // as a success.
  if (held_output) {
    run.log += fmt::format(
        "\n[korvel: the command ended, but processes it started held its output open until the bound {}; they "
        "were ended]\n",
        records::fmt_span(maintenance.timeout));
  }
  return run;
}

void maintenance_warning(std::string_view line) {
  std::string text = "korvel: warning: " + std::string(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool maintenance_due(const std::optional<std::string>& last_maintained,
                     const std::optional<records::Span>& older_than, std::chrono::system_clock::time_point now) {
  if (!older_than || !last_maintained) return true;
  auto then = timestamp_seconds(*last_maintained);
  // A time that cannot be read counts as due, so a damaged record leads to one more run rather
  // than to none.
  if (!then) return true;
  std::int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A time in the future, as after the clock was set back, gives age 0 instead of wrapping to a
  // huge one.
  std::uint64_t age = now_s > *then ? static_cast<std::uint64_t>(now_s - *then) : 0;
  // An age equal to the bound is due: 3600 s under a bound of 3600.
  return age >= older_than->seconds();
}

Result<std::uint64_t> allocated_bytes(const std::filesystem::path& dir) {
  struct stat top {};
  if (::lstat(dir.c_str(), &top) != 0) return error::io_error_errno("measure", dir.string(), errno);
  // The device is part of the key because inode numbers repeat between filesystems.
  std::set<std::pair<dev_t, ino_t>> seen;
  std::uint64_t total = 0;
  auto add = [&](const struct stat& st) {
    // Only entries with several links enter the set; a further name of a file already counted adds
    // nothing.
    if (st.st_nlink > 1 && !seen.insert({st.st_dev, st.st_ino}).second) return;
    // st_blocks counts units of 512 bytes, not the file's length, so a sparse 1 GiB file with 8
    // blocks adds 4096.
    total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  };
  add(top);
  if (!S_ISDIR(top.st_mode)) return total;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::none, ec), end;
  if (ec) return error::io_error("measure", dir.string(), ec);
  for (; it != end; it.increment(ec)) {
    if (ec) return error::io_error("measure", dir.string(), ec);
    struct stat st {};
    // An entry that vanishes between the listing and this call fails the whole measure.
    if (::lstat(it->path().c_str(), &st) != 0) return error::io_error_errno("measure", it->path().string(), errno);
    add(st);
  }
  // A failed increment leaves the iterator at the end, which stops the loop; without this test a
  // partial total would pass as complete.
  if (ec) return error::io_error("measure", dir.string(), ec);
  return total;
}

std::string timings_json(const MaintenanceTimings& t) {
  records::JsonWriter w;
  w.begin_object();
  auto seconds = [&](std::string_view key, double v) {
    w.key(key);
    // JSON has no form for infinity or NaN, so such a value is written as null.
    if (std::isfinite(v)) w.floating(v);
    else w.null();
  };
  seconds("resolving_seconds", t.resolving_seconds);
  seconds("claiming_seconds", t.claiming_seconds);
  seconds("before_seconds", t.before_seconds);
  seconds("after_seconds", t.after_seconds);
  seconds("recording_seconds", t.recording_seconds);
  w.key("before_entries");
  w.null();
  w.key("after_entries");
  w.null();
  w.end_object();
  return std::move(w).take();
}

void record_telemetry(const MaintenanceTimings& timings) {
  auto value = platform::get_env("KORVEL_POOL_MAINTAIN_TELEMETRY");
  if (!value) return;
  const std::string& path = *value;
  auto refuse = [&](const std::string& error) {
    maintenance_warning(fmt::format("cannot record maintenance telemetry at {}: {}", path, error));
  };
  static const std::string kShape =
      "telemetry requires an absolute regular file path with an existing parent directory";
  std::filesystem::path file(path);
  if (!file.is_absolute() || !file.has_filename()) return refuse(kShape);
  struct stat parent {};
  if (::stat(file.parent_path().c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode)) return refuse(kShape);
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link is refused even when it leads to a regular
  // file. A missing file is fine, since open creates it.
  if (::lstat(file.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return refuse(kShape);
  } else if (errno != ENOENT) {
    return refuse(kShape);
  }
  std::string text = timings_json(timings);
  // Truncating means the file holds the timings of the last slot recorded, not a list. O_NOFOLLOW
  // makes open fail if the name has become a link since the check.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return refuse(os_text(errno));
  std::size_t done = 0;
  // write may take only part of the text, so the loop goes on from what is done.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is saved first because close may overwrite errno.
      int failure = errno;
      ::close(fd);
      return refuse(os_text(failure));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some filesystems report a failed write only at close, so this result counts too.
  if (::close(fd) != 0) refuse(os_text(errno));
}

}  // namespace korvel::pool
