#pragma once
// Stack bases: a branch that merges a root and two or more unlanded parents so that further work
// can stand on all of them at once. It is pushed like any branch, never through a change request
// and never forced. The examination never lists one.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "host/remote_host.hpp"
#include "labels/labels.hpp"
#include "registry/document.hpp"
#include "registry/repository_resolve.hpp"
#include "registry/visibility.hpp"
#include "workspace/close.hpp"
#include "workspace/open.hpp"

namespace korvel::stack_base {

// A component "stack-base" followed by at least two further non-empty components.
bool is_stack_base_branch(std::string_view branch);

struct StackBaseRequest {
  std::string repo;
  std::string branch;
  std::string root;
  std::vector<std::string> parents;  // the merge order
  LabelMap labels;
};

struct StackBaseParent {
  std::string branch;
  std::string head;  // the parent's commit on the origin, as this run read it
  friend bool operator==(const StackBaseParent&, const StackBaseParent&) = default;
};

// The merge a run stopped on.
struct ConflictReport {
  std::vector<std::string> paths;
  std::string base_commit;  // what was being merged in
  std::string branch_tip;   // what it was merged onto
  friend bool operator==(const ConflictReport&, const ConflictReport&) = default;
};

enum class StackBaseOutcomeKind { Created, Advanced, Unchanged, Conflicted };
std::string_view outcome_word(StackBaseOutcomeKind kind);

struct StackBaseOutcome {
  std::string branch;
  std::string head;
  std::vector<StackBaseParent> parents;
  StackBaseOutcomeKind outcome = StackBaseOutcomeKind::Unchanged;
  // Set only for a conflicted outcome.
  std::string session;
  ConflictReport conflict;
  friend bool operator==(const StackBaseOutcome&, const StackBaseOutcome&) = default;
};

// Where a failed merge step leaves the worktree: back at the commit it stood at before the run.
struct PutBack {
  std::filesystem::path worktree;
  std::string commit;
};

struct MergeStepFailure {
  Error error;
  std::optional<PutBack> put_back;
  bool keep_session = false;
};

// The visibility question of the boundary check, asked through a host factory.
registry::HostOpener opener_of(const host::HostFactory& hosts);

// "{role} {name} is not a branch on the origin of {identity}, …".
Error not_on_origin(std::string_view identity, std::string_view name, std::string_view root);

Result<workspace::OpenedSession> open_stack_base_session(const registry::Registry& registry,
                                                         const StackBaseRequest& request);

// The merge step, inside the session just opened for the stack base; the session is closed with
// `close` once the stack base is pushed.
std::variant<StackBaseOutcome, MergeStepFailure> merge_parents(
    const registry::HostOpener& hosts, const StackBaseRequest& request, const registry::ResolvedRepository& repository,
    const std::string& trailer_key, workspace::OpenedSession& session,
    const workspace::CloseSteps& close = workspace::program_close_steps());

// Validates, fetches, opens the session, merges and pushes; puts the worktree back and closes
// the session when the merge step fails. The session is closed with `close`, which the layer
// above hands in (the program's judges an unreadable run clone from the journal's merges).
Result<StackBaseOutcome> assemble_stack_base(const host::HostFactory& hosts, const StackBaseRequest& request,
                                             const workspace::CloseSteps& close);
Result<StackBaseOutcome> assemble_stack_base(const registry::HostOpener& hosts, const StackBaseRequest& request,
                                             const workspace::CloseSteps& close);

}  // namespace korvel::stack_base
