#pragma once
// The payload of the session-opened event that open and resume record in the session's stream.

#include <optional>
#include <string>
#include <vector>

#include "records/json.hpp"
#include "workspace/branch_prefix.hpp"
#include "workspace/session_record.hpp"

namespace korvel::workspace {

// How the session came to its branch: cut fresh, continued from an existing copy, or resumed.
enum class OpenedMark { None, Continued, Reused };

// A merge with the base left in progress in the worktree when the session opened.
struct OpenedConflict {
  std::vector<std::string> paths;  // unmerged
  std::string base_commit;         // the commit being merged in
  std::string branch_tip;
  friend bool operator==(const OpenedConflict&, const OpenedConflict&) = default;
};

// token, identity, branch, base, worktree, clone, execution_checkout, publication_checkout,
// placement, then continued or reused, branch_prefix and conflict when given. `slot_created`
// is false when open recycled the slot's worktree in place and for a resumed session. Callers
// may append members (base_merge).
records::Value session_opened_payload(const Record& record, OpenedMark mark, bool slot_created,
                                      const std::optional<BranchPrefix>& prefix,
                                      const std::optional<OpenedConflict>& conflict);

}  // namespace korvel::workspace
