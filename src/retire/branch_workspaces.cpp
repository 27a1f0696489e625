/*
 * Gathers what the sessions of one branch left behind. Session records are filtered first, the run
 * roots are then drawn from the records that passed, and the slots come from two sides: the copies
 * handed in and the branch each slot's worktree has checked out.
 */
#include "retire/branch_workspaces.hpp"

#include <algorithm>
#include <system_error>

#include "git/refs.hpp"
#include "git/worktrees.hpp"
#include "workspace/in_use.hpp"
#include "workspace/run_roots.hpp"

namespace korvel::retire {

namespace fs = std::filesystem;

// Compares whole components, so /x/runs-old/a is not inside /x/runs, and asks for at least one
// component more, so a directory is not inside itself. A path that cannot be resolved counts as
// outside.
bool lies_inside(const fs::path& path, const fs::path& dir) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path root = fs::weakly_canonical(dir, ec);
  if (ec) return false;
  auto r = root.begin();
  auto p = real.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == real.end() || *p != *r) return false;
  }
  for (; p != real.end(); ++p)
    if (!p->empty()) return true;
  return false;
}

BranchWorkspaces run_roots_of_branch(const Census& census, const std::string& branch,
                                     const std::vector<BranchCopy>& copies) {
  BranchWorkspaces out;
  std::optional<fs::path> runs;
  // When the family directory cannot be named, `runs` stays empty and no run root is reported;
  // sessions and slots still are.
  if (auto family = workspace::run_root_family_dir(census.identity()); family.ok()) runs = *family / "runs";

  for (const auto& record : census.session_records) {
    if (record.identity != census.identity() || record.branch != branch) continue;
    // Open or closed, a session still in use keeps its record, run root and slot.
    if (workspace::session_in_use(record, census.use_floor)) continue;
    out.sessions.push_back(record);
  }
  for (const auto& record : out.sessions) {
    // A session with a slot is passed over here, since slots are gathered separately below.
    if (record.slot || !runs) continue;
    std::error_code ec;
    if (!fs::is_directory(fs::status(record.run_root, ec)) || ec) continue;
    // The run root is a recorded path, so it is listed only if it still resolves to somewhere
    // below the runs directory.
    if (lies_inside(record.run_root, *runs)) out.run_roots.push_back(record.run_root);
  }

  auto add_slot = [&](const fs::path& slot) {
    if (std::none_of(out.slots.begin(), out.slots.end(), [&](const fs::path& s) { return same_components(s, slot); }))
      out.slots.push_back(slot);
  };
  for (const auto& copy : copies) {
    // The origin has no place index, so the lookup below must not be reached for it.
    if (copy.holder.is_origin()) continue;
    if (const auto& slot = census.places.at(*copy.holder.place).slot_dir) add_slot(*slot);
  }
  // Catches slots that no given copy points to but whose worktree is on the branch; `add_slot`
  // drops those already found.
  for (const auto& place : census.places) {
    if (!place.slot_dir) continue;
    const fs::path worktree = *place.slot_dir / "worktree";
    auto checked_out = git::head_branch_of_checkout(worktree);
    if (checked_out.ok() && git::worktree_holds_branch({worktree, *checked_out}, branch)) add_slot(*place.slot_dir);
  }
  return out;
}

}  // namespace korvel::retire
