#pragma once
// Opening a session: a private clone and worktree of a registered repository on the session's
// branch, a session record naming them, and a journal stream for the session. An open either
// takes up again the one open session already working on the same branch, or makes a new one
// in a warm pool slot or a fresh run clone.

#include <cstdint>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "labels/labels.hpp"
#include "registry/document.hpp"
#include "stream/stream.hpp"
#include "workspace/continued_copies.hpp"
#include "workspace/opened_payload.hpp"
#include "workspace/placement.hpp"
#include "workspace/session_record.hpp"
#include "workspace/slot_admission.hpp"
#include "workspaces/workspaces_file.hpp"

namespace korvel::workspace {

// What a caller asks of an open (the `session open` options; the stack-base verb builds one).
struct SessionOpenArgs {
  std::string repo;
  std::optional<std::string> branch;         // continue this branch (never prefixed)
  std::optional<std::string> branch_name;    // cut a fresh branch named from this
  std::optional<std::string> branch_prefix;  // the prefix for this open
  std::optional<std::string> base;
  std::optional<std::string> execution_checkout;  // an alias
  std::optional<std::uint32_t> pool;
  std::optional<records::Bound> overflow;
  LabelMap labels;
  bool refuse_conflicts = false;
};

struct OpenedSession {
  Record record;  // as stored
  stream::EventStream stream;
  // The merge with the base left in progress in the worktree, when there is one.
  std::optional<MergeConflict> conflict;
  // True when no copy of the branch was found to continue, so it was cut in this open.
  bool fresh_branch = false;
};

// What an open asks of the pool and of the read-out's copy chooser, which sit above it.
struct OpenServices {
  PoolAdmitter admit_to_pool;
  BranchCopyLocator locate_branch_copies;
};

// The conflict as the session-opened event carries it.
std::optional<OpenedConflict> opened_conflict(const std::optional<MergeConflict>& conflict);

// `stack_base` is on only for the stack-base verb.
Result<OpenedSession> open_session(const registry::Registry& registry, const SessionOpenArgs& request,
                                   bool stack_base, const OpenServices& services);

}  // namespace korvel::workspace
