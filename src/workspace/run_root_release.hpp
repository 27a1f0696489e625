#pragma once
// Holding a run root for the length of a publish-branch or recover run, and releasing its
// build output when the run ends: the gate logs stay, a "released" marker says why the rest is
// gone, and anything that may still be needed (a live lease, unpublished work, processes still
// inside) keeps the run root whole for `korvel sweep`. Releasing never fails the operation; it
// reports on standard error.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "locks/locks.hpp"

namespace korvel::workspace {

enum class RunRootOperation { PublishBranch, Recover };

// "publish-branch" or "recover".
std::string_view run_root_operation_word(RunRootOperation operation);

// The marker left in a released run root, and its exact bytes.
inline constexpr std::string_view kReleasedMarkerName = "released";
inline constexpr std::string_view kReleasedMarkerText =
    "the build output of this run root was released when its landing ended\n";
// The entry that survives a release beside the marker.
inline constexpr std::string_view kGateLogsName = "gate-logs";

// The branches of a run clone that hold work no origin has, as the sweep examines them, in name
// order; nothing when the clone cannot be asked; an error when what the examination reads (the
// registry, the rules, the journal) cannot be loaded.
using RunCloneExaminer =
    std::function<Result<std::optional<std::vector<std::string>>>(const std::filesystem::path& clone)>;

// Holds a run root for one operation; releases it when it ends (see release_run_root).
class RunRootGuard {
 public:
  RunRootGuard() = default;
  // `lock` is the guard's hold on "run:{run root}" (none: the guard does nothing at its end);
  // `checkout` is the checkout the branch was read out of; `examine` asks the run clone, if
  // there is one, what only it holds.
  RunRootGuard(std::optional<locks::LockGuard> lock, std::filesystem::path run_root, std::filesystem::path checkout,
               RunRootOperation operation, RunCloneExaminer examine);
  ~RunRootGuard();
  RunRootGuard(RunRootGuard&& other) noexcept;
  RunRootGuard& operator=(RunRootGuard&& other) noexcept;
  RunRootGuard(const RunRootGuard&) = delete;
  RunRootGuard& operator=(const RunRootGuard&) = delete;

  const std::filesystem::path& run_root() const { return run_root_; }
  const std::filesystem::path& checkout() const { return checkout_; }
  RunRootOperation operation() const { return operation_; }
  // True while the guard still holds its lock (it has not been released yet).
  bool armed() const { return lock_.has_value(); }

 private:
  friend std::optional<std::string> release_run_root_reporting(RunRootGuard& guard);
  std::optional<locks::LockGuard> lock_;
  std::filesystem::path run_root_;
  std::filesystem::path checkout_;
  RunRootOperation operation_ = RunRootOperation::PublishBranch;
  RunCloneExaminer examine_;
};

// Releases the run root now (what the guard's end does): gives up the guard's lock, then
// releases, keeps or warns, and writes the resulting line, if any, to standard error. A guard
// without a lock, or one already released, does nothing.
void release_run_root(RunRootGuard& guard);

// The same release, handing back the line it would print (with its line feed) instead of
// printing it; nothing when the release prints nothing.
std::optional<std::string> release_run_root_reporting(RunRootGuard& guard);

// The release itself, once every check has passed: writes the marker, then removes every entry
// of the run root except the gate logs and the marker (a symbolic link is removed as a link,
// never followed). Stops at the first failure with "cannot {operation} {path}: {reason}".
Result<void> release_build_output(const std::filesystem::path& run_root);

}  // namespace korvel::workspace
