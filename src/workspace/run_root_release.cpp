#include "workspace/run_root_release.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "git/refs.hpp"
#include "git/unreachable.hpp"
#include "home_files/home_files.hpp"
#include "platform/system.hpp"
#include "workspace/clone_probe.hpp"
#include "workspace/leftover_work.hpp"
#include "workspace/place_removal.hpp"
#include "workspace/probes.hpp"
#include "workspace/retention.hpp"
#include "git/read_cache.hpp"

namespace fs = std::filesystem;

namespace korvel::workspace {

std::string_view run_root_operation_word(RunRootOperation operation) {
  return operation == RunRootOperation::Recover ? "recover" : "publish-branch";
}

RunRootGuard::RunRootGuard(std::optional<locks::LockGuard> lock, fs::path run_root, fs::path checkout,
                           RunRootOperation operation, RunCloneExaminer examine)
    : run_root_(std::move(run_root)),
      checkout_(std::move(checkout)),
      operation_(operation),
      examine_(std::move(examine)) {
  // A guard that holds no lock has nothing to release.
  if (lock && lock->held()) lock_ = std::move(lock);
}

RunRootGuard::~RunRootGuard() { release_run_root(*this); }

RunRootGuard::RunRootGuard(RunRootGuard&& other) noexcept
    : lock_(std::move(other.lock_)),
      run_root_(std::move(other.run_root_)),
      checkout_(std::move(other.checkout_)),
      operation_(other.operation_),
      examine_(std::move(other.examine_)) {
  other.lock_.reset();
}

RunRootGuard& RunRootGuard::operator=(RunRootGuard&& other) noexcept {
  if (this != &other) {
    release_run_root(*this);
    lock_ = std::move(other.lock_);
    other.lock_.reset();
    run_root_ = std::move(other.run_root_);
    checkout_ = std::move(other.checkout_);
    operation_ = other.operation_;
    examine_ = std::move(other.examine_);
  }
  return *this;
}

Result<void> release_build_output(const fs::path& run_root) {
  // A run root that is itself a link would have its target emptied: nothing is removed through one.
  std::error_code link_ec;
  if (fs::is_symlink(fs::symlink_status(run_root, link_ec)))
    return error::io_error_owned(run_root.string(), "release the build output at",
                                 "it is a symbolic link, and nothing is removed through one");
  KORVEL_TRY(home_files::write_atomically(run_root / kReleasedMarkerName, kReleasedMarkerText));
  std::error_code ec;
  std::vector<fs::path> entries;
  fs::directory_iterator it(run_root, ec), end;
  for (; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return error::io_error("list the run root", run_root.string(), ec);
  for (const auto& entry : entries) {
    auto name = entry.filename().string();
    if (name == kGateLogsName || name == kReleasedMarkerName) continue;
    auto status = fs::symlink_status(entry, ec);
    if (ec) return error::io_error("release the build output at", entry.string(), ec);
    // A directory goes out of the run root whole first (one a release killed before took out is
    // finished), so that the sweep never judges half a clone; a link goes as a link.
    if (status.type() == fs::file_type::directory) {
      auto failure = is_removed_place(entry) ? finish_place_removal(entry) : remove_place(entry);
      if (failure)
        return error::io_error_owned(entry.string(), "release the build output at", failure->reason);
    } else {
      fs::remove(entry, ec);
      if (ec) return error::io_error("release the build output at", entry.string(), ec);
    }
  }
  git::forget_thread_answers();
  return ok();
}

namespace {

// Processes that this invocation's operation may have left behind in the run root: ours (same
// user), started no earlier than this process, with their working directory inside it. Older
// processes (a person's shell that happens to stand there) are never touched.
std::vector<std::uint32_t> processes_inside(const fs::path& run_root) {
  std::vector<std::uint32_t> found;
  std::error_code ec;
  fs::path root = fs::weakly_canonical(run_root, ec);
  if (ec) return found;
  std::uint32_t self = platform::current_pid();
  auto own_start = platform::process_start_time(self);
  if (!own_start) return found;
  uid_t uid = ::getuid();
  fs::directory_iterator it("/proc", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9) continue;
    auto pid = static_cast<std::uint32_t>(std::stoul(name));
    if (pid == self) continue;
    std::error_code e2;
    struct stat info {};
    if (::stat(it->path().c_str(), &info) != 0 || info.st_uid != uid) continue;
    auto start = platform::process_start_time(pid);
    if (!start || *start < *own_start) continue;
    fs::path cwd = fs::read_symlink(it->path() / "cwd", e2);
    if (e2) continue;
    auto rel = cwd.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") continue;
    found.push_back(pid);
  }
  return found;
}

struct Tracked {
  std::uint32_t pid;
  std::uint64_t start;
};

std::vector<Tracked> still_running(const std::vector<Tracked>& procs) {
  std::vector<Tracked> alive;
  for (const auto& p : procs) {
    if (platform::is_same_live_process(p.pid, p.start)) alive.push_back(p);
  }
  return alive;
}

std::vector<Tracked> signal_and_wait(std::vector<Tracked> procs, int sig, std::chrono::milliseconds patience) {
  for (const auto& p : procs) ::kill(static_cast<pid_t>(p.pid), sig);
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (true) {
    procs = still_running(procs);
    if (procs.empty() || std::chrono::steady_clock::now() >= deadline) return procs;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

struct Stopping {
  std::vector<std::uint32_t> stopped;    // were running and are gone now
  std::vector<std::uint32_t> remaining;  // still running after the kill
};

Stopping stop_processes_inside(const fs::path& run_root) {
  std::vector<Tracked> procs;
  for (auto pid : processes_inside(run_root)) {
    if (auto start = platform::process_start_time(pid)) procs.push_back({pid, *start});
  }
  Stopping out;
  if (procs.empty()) return out;
  auto left = signal_and_wait(procs, SIGTERM, std::chrono::milliseconds(2000));
  if (!left.empty()) left = signal_and_wait(left, SIGKILL, std::chrono::milliseconds(1000));
  for (const auto& p : procs) {
    bool alive = false;
    for (const auto& l : left) alive = alive || l.pid == p.pid;
    (alive ? out.remaining : out.stopped).push_back(p.pid);
  }
  return out;
}

std::string process_names(const std::vector<std::uint32_t>& pids) {
  std::string out;
  for (auto pid : pids) {
    if (!out.empty()) out += ", ";
    out += "process " + std::to_string(pid);
  }
  return out;
}

struct Kept {
  workspace::RetentionReason reason;
};
struct Warned {
  Error error;
};
struct Released {
  std::vector<std::uint32_t> stopped;
};
using Outcome = std::variant<Released, Kept, Warned>;

// Steps after the run lock is held: rights, unpublished work, processes, then the release.
Outcome judge_and_release(const fs::path& run_root, const fs::path& checkout, const RunCloneExaminer& examine) {
  fs::path parent = run_root.parent_path();
  if (parent.empty() || !workspace::probe_writable(parent) || !workspace::probe_tree_writable(run_root)) {
    return Kept{workspace::NotWritable{}};
  }
  fs::path clone = run_root / "clone";
  if (git::is_work_tree(clone)) {
    // Without an examiner nothing can say the clone holds no one's only copy.
    if (!examine) return Kept{workspace::CloneUnreadable{}};
    auto examined = examine(clone);
    if (!examined) return Warned{std::move(examined).error()};
    if (!*examined) return Kept{workspace::CloneUnreadable{}};
    const std::vector<std::string>& unpublished = **examined;
    std::vector<std::string> only_here;
    for (const auto& branch : unpublished) {
      auto tip = git::resolve_commit(clone, "refs/heads/" + branch);
      if (tip && git::count_unreachable(checkout, *tip)) continue;
      only_here.push_back(branch);
    }
    if (!only_here.empty()) return Kept{workspace::OnlyCopy{std::move(only_here), checkout}};
    // Beyond its branches: edits, an operation, a stash, commits on a HEAD, a tag or another ref.
    // The build output (ignored files) is what the release frees.
    CloneScope scope;
    scope.branches_judged_elsewhere = true;
    scope.fetch = false;
    // Releasing frees the build output and keeps the clone, reflogs and all.
    scope.reflogs_count = false;
    scope.lender_vouches = true;
    scope.ignored_files_count = false;
    if (auto work = clone_leftover_work(clone, scope))
      return Kept{workspace::HoldsWork{place_work_text(
          *work, {clone, checkout.string() + ", the checkout the branch was read out of, does not carry", ""})}};
  } else if (may_hold_a_repository(clone)) {
    // git refuses a clone it cannot read; its commits may still be the only copy.
    return Kept{workspace::CloneUnreadable{}};
  }
  Stopping stopping = stop_processes_inside(run_root);
  if (!stopping.remaining.empty()) return Kept{workspace::ProcessesInside{std::move(stopping.remaining)}};
  if (auto released = release_build_output(run_root); !released) return Warned{std::move(released).error()};
  return Released{std::move(stopping.stopped)};
}

}  // namespace

std::optional<std::string> release_run_root_reporting(RunRootGuard& guard) {
  if (!guard.lock_) return std::nullopt;
  // Give up our own hold first, so the attempt below sees only other processes.
  guard.lock_->release();
  guard.lock_.reset();

  const fs::path& run_root = guard.run_root_;
  std::string path = run_root.string();
  std::string_view op = run_root_operation_word(guard.operation_);

  Outcome outcome = Released{};
  auto lease = locks::try_lock("run:" + path, false);
  if (!lease) outcome = Warned{std::move(lease).error()};
  else if (!*lease) outcome = Kept{workspace::LeaseHeld{}};
  else outcome = judge_and_release(run_root, guard.checkout_, guard.examine_);
  if (lease && *lease) (*lease)->release();

  if (auto* r = std::get_if<Released>(&outcome)) {
    if (r->stopped.empty()) return std::nullopt;
    return "korvel: stopped " + process_names(r->stopped) + " still working in the workspace this " +
           std::string(op) + " built in, " + path + ", and released it\n";
  }
  if (auto* k = std::get_if<Kept>(&outcome)) {
    return "korvel: kept the workspace this " + std::string(op) + " built in, " + path + ": " +
           workspace::retention_reason_text(k->reason) + ". `korvel sweep` reclaims it once that no longer holds\n";
  }
  const auto& w = std::get<Warned>(outcome);
  return "korvel: warning: the workspace this " + std::string(op) + " built in, " + path +
         ", could not be released: " + w.error.fmt() + ". `korvel sweep` reports what it kept and why\n";
}

void release_run_root(RunRootGuard& guard) {
  if (auto line = release_run_root_reporting(guard)) {
    std::fputs(line->c_str(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace korvel::workspace
