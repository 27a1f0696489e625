#include "workspace/in_use.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "git/worktrees.hpp"
#include "locks/locks.hpp"
#include "native_objects/path_key.hpp"
#include "platform/process_places.hpp"
#include "stream/stream.hpp"
#include "workspace/liveness.hpp"
#include "workspace/session_store.hpp"

namespace fs = std::filesystem;

namespace korvel::workspace {

namespace {

using Clock = fs::file_time_type::clock;

// One reading of the process table serves the questions of about a second: a command judging
// many sessions reads it once, and one that runs long still sees a process that came since.
constexpr auto kProcessTableLife = std::chrono::seconds(1);

struct ProcessTable {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> read_at;
  // Shared, not copied, with every question asked of one reading.
  std::shared_ptr<const std::vector<platform::ProcessPlaces>> processes;
};

ProcessTable& process_table() {
  static ProcessTable table;
  return table;
}

std::shared_ptr<const std::vector<platform::ProcessPlaces>> current_processes() {
  ProcessTable& table = process_table();
  std::lock_guard lock(table.mutex);
  const auto now = std::chrono::steady_clock::now();
  if (!table.processes || !table.read_at || now - *table.read_at > kProcessTableLife) {
    table.processes = std::make_shared<const std::vector<platform::ProcessPlaces>>(platform::processes_of_this_user());
    table.read_at = now;
  }
  return table.processes;
}

// The place as the process table spells it: absolute, links resolved.
std::optional<fs::path> final_place(const fs::path& place) {
  if (place.empty()) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(place, ec)) && !fs::is_directory(fs::status(place, ec))) return std::nullopt;
  fs::path real = fs::weakly_canonical(place, ec);
  if (ec) return std::nullopt;
  return real;
}

std::optional<std::uint32_t> worked_in_by(const fs::path& place, std::span<const std::uint32_t> left_out) {
  auto real = final_place(place);
  if (!real) return std::nullopt;
  const auto processes = current_processes();
  for (const auto& process : *processes) {
    if (std::find(left_out.begin(), left_out.end(), process.pid) != left_out.end()) continue;
    for (const auto& where : process.places)
      if (platform::lies_under(where, *real)) return process.pid;
  }
  return std::nullopt;
}

std::optional<InUse> held(const Record& record, std::span<const std::uint32_t> left_out) {
  const bool owner_left_out = std::find(left_out.begin(), left_out.end(), record.owner_pid) != left_out.end();
  if (!owner_left_out && owner_is_live(record.owner_pid, record.owner_started)) return OwnerRuns{record.owner_pid};
  if (auto pid = worked_in_by(record.run_root, left_out)) return WorkedInBy{*pid};
  if (!native_objects::same_path(record.worktree, record.run_root) &&
      !platform::lies_under(record.worktree.lexically_normal(), record.run_root.lexically_normal()))
    if (auto pid = worked_in_by(record.worktree, left_out)) return WorkedInBy{*pid};
  return std::nullopt;
}

// Long ago: what nothing has used.
fs::file_time_type never() { return std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point{}); }

fs::file_time_type written_at(const fs::path& file) {
  std::error_code ec;
  auto t = fs::last_write_time(file, ec);
  return ec ? never() : t;
}

// A link's own last-write time, without following it.
fs::file_time_type link_write_time(const fs::path& p) {
  struct ::stat sb {};
  if (::lstat(p.c_str(), &sb) != 0) return Clock::now();
  auto sys = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(sb.st_mtim.tv_sec) + std::chrono::nanoseconds(sb.st_mtim.tv_nsec)));
  return std::chrono::file_clock::from_sys(sys);
}

// The uses that cost a few reads: the record, its stream, and the worktree's index and HEAD.
fs::file_time_type quick_last_use(const Record& record) {
  fs::file_time_type newest = never();
  // What cannot be read says nothing of a use.
  if (auto file = session_record_path(record.token)) newest = std::max(newest, written_at(*file));
  if (record.state != SessionState::Open) return newest;
  if (auto events = stream::stream_path(record.token)) newest = std::max(newest, written_at(*events));
  if (auto admin = git::admin_dir_of(record.worktree)) {
    // A commit or checkout moves HEAD and its log; staging and any status rewrite the index.
    for (const fs::path& f : {*admin / "HEAD", *admin / "logs" / "HEAD", *admin / "index"})
      newest = std::max(newest, written_at(f));
  }
  return newest;
}

std::chrono::nanoseconds age_of(fs::file_time_type written) {
  const auto now = Clock::now();
  if (written >= now) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - written);
}

std::string plural(std::uint64_t n, std::string_view unit) {
  return std::to_string(n) + " " + std::string(unit) + (n == 1 ? "" : "s");
}

}  // namespace

std::string in_use_text(const InUse& use) {
  if (const auto* owner = std::get_if<OwnerRuns>(&use))
    return "its owner, process " + std::to_string(owner->pid) + ", still runs";
  if (const auto* worker = std::get_if<WorkedInBy>(&use)) return "process " + std::to_string(worker->pid) + " works in it";
  const auto seconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(std::get<UsedLately>(use).age).count());
  if (seconds < 120) return "it was used " + plural(seconds, "second") + " ago";
  if (seconds < 2 * 3600) return "it was used " + plural(seconds / 60, "minute") + " ago";
  return "it was used " + plural(seconds / 3600, "hour") + " ago";
}

fs::file_time_type newest_write_time(const fs::path& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec) return Clock::now();
  if (fs::is_symlink(st)) return link_write_time(path);
  fs::file_time_type newest = fs::last_write_time(path, ec);
  if (ec) newest = Clock::now();
  if (!fs::is_directory(st)) return newest;
  fs::directory_iterator it(path, ec), end;
  if (ec) return Clock::now();
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    newest = std::max(newest, newest_write_time(it->path()));
  }
  return newest;
}

fs::file_time_type last_used(const Record& record) {
  fs::file_time_type newest = quick_last_use(record);
  std::error_code ec;
  if (record.state == SessionState::Open && fs::is_directory(fs::status(record.worktree, ec)))
    newest = std::max(newest, newest_write_time(record.worktree));
  return newest;
}

std::optional<InUse> session_held(const Record& record) { return held(record, {}); }

namespace {

std::optional<InUse> in_use(const Record& record, std::chrono::nanoseconds floor,
                            std::span<const std::uint32_t> left_out) {
  if (auto holder = held(record, left_out)) return holder;
  if (record.state != SessionState::Open) return std::nullopt;
  // The few cheap reads first; the walk of the worktree only when they say it is old.
  auto age = age_of(quick_last_use(record));
  if (age < floor) return UsedLately{age};
  age = age_of(last_used(record));
  if (age < floor) return UsedLately{age};
  return std::nullopt;
}

}  // namespace

std::optional<InUse> session_in_use(const Record& record, std::chrono::nanoseconds floor) {
  return in_use(record, floor, {});
}

std::optional<InUse> in_use_by_another(const Record& record, std::chrono::nanoseconds floor) {
  const std::vector<std::uint32_t> callers = platform::ancestors_of_this_process();
  if (std::find(callers.begin(), callers.end(), record.owner_pid) != callers.end() &&
      owner_is_live(record.owner_pid, record.owner_started))
    return std::nullopt;
  return in_use(record, floor, callers);
}

bool session_in_use_now(const Record& record, std::chrono::nanoseconds floor) {
  // The owner and a use within the floor answer without reading the process table.
  if (owner_is_live(record.owner_pid, record.owner_started)) return true;
  if (record.state == SessionState::Open && age_of(quick_last_use(record)) < floor) return true;
  if (session_in_use(record, floor)) return true;
  // A run of the session (a publication) holds its run lock; one that cannot be asked is no
  // proof that none runs.
  auto run = locks::is_held("run:" + record.run_root.string());
  return !run.ok() || *run;
}

std::optional<std::uint32_t> place_worked_in(const fs::path& place) { return worked_in_by(place, {}); }

bool same_place(const fs::path& a, const fs::path& b) {
  if (native_objects::same_path(a, b)) return true;
  struct ::stat sa {}, sb {};
  if (a.empty() || b.empty() || ::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::optional<InUse> place_in_use(const fs::path& place, std::span<const Record> records,
                                  std::chrono::nanoseconds floor) {
  for (const Record& record : records) {
    if (record.slot && record.state != SessionState::Open) continue;
    if (!same_place(record.run_root, place)) continue;
    if (auto use = session_in_use(record, floor)) return use;
  }
  if (auto pid = place_worked_in(place)) return WorkedInBy{*pid};
  return std::nullopt;
}

void forget_process_places() {
  ProcessTable& table = process_table();
  std::lock_guard lock(table.mutex);
  table.read_at.reset();
  table.processes.reset();
}

}  // namespace korvel::workspace
