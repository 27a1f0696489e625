#pragma once
// The run roots under a family's `runs` directory that no open session uses any more: removed
// at the next open of the repository unless their clone may hold the only copy of some work.

#include <cstddef>
#include <filesystem>
#include <functional>

#include "error/error.hpp"

namespace korvel::workspace {

// Run roots kept among those whose clone holds work the origin lacks, newest first.
inline constexpr std::size_t kKeptAbandonedRunRoots = 3;

// Removes every abandoned run root whose clone holds nothing the origin or the base lacks (work
// a squash landed counts as held, by its landing trailer or its changes), and, beyond the newest
// three that hold such work, each one whose every such branch the execution checkout
// already carries. A run root whose clone cannot be asked, or one of whose branches cannot be
// resolved or looked up in the execution checkout, is kept. Only the run lock's holder removes:
// a run root whose lock is held elsewhere, or that an open session names, is left alone.
struct PruneOptions {
  // Whether the execution checkout was fetched just now (an open fetches it first); else the
  // pruning fetches it once, when a run root needs the origin's word.
  bool checkout_fetched = true;
  // Told each run root just before it is removed.
  std::function<void(const std::filesystem::path&)> before_removal;
};
Result<void> prune_abandoned_run_roots(const std::filesystem::path& runs_dir,
                                       const std::filesystem::path& execution_checkout,
                                       const PruneOptions& options = {});

}  // namespace korvel::workspace
