#pragma once
// Giving a session's places back without losing its work: a slot worktree returns to idle
// (detached at the base's start point, clean, delete entries removed) only after uncommitted work
// is committed and every branch that holds work found nowhere else has reached the execution
// checkout; a run clone keeps its branches and loses only its worktree.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "records/json.hpp"
#include "stream/stream.hpp"
#include "workspace/session_record.hpp"

namespace korvel::workspace {

// What preserving and carrying a session's branch did.
struct PreservedWork {
  std::optional<std::string> commit;  // the commit that kept uncommitted work
  bool carried = false;               // the execution checkout took the session's branch
  // The tip the execution checkout's branch holds after the carry: the clone's branch may be
  // deleted only while it still stands there.
  std::optional<std::string> carried_tip;
  // The worktree's HEAD once its work was kept, read before the carry.
  std::optional<std::string> settled_head;
  friend bool operator==(const PreservedWork&, const PreservedWork&) = default;
};

// A branch whose work was found only in a session's clone.
struct RescuedBranch {
  std::string branch;
  std::uint64_t commits = 0;  // those origin and the session's branch lack
  bool carried = false;       // the execution checkout took it
  friend bool operator==(const RescuedBranch&, const RescuedBranch&) = default;
};

// Commits of a revision that origin and the session's branch lack, and whether the execution
// checkout still lacks them.
struct UniqueWork {
  std::uint64_t commits = 0;
  bool needs_carrying = false;
  friend bool operator==(const UniqueWork&, const UniqueWork&) = default;
};

// Whether the path leads to a directory, links followed; a path that cannot be read does not.
bool leads_to_directory(const std::filesystem::path& path);
// Whether the worktree's HEAD stands on commits that no branch, remote-tracking branch or tag
// carries (a detached HEAD that was committed on); a count that fails says yes.
bool has_loose_commits(const std::filesystem::path& worktree);

// Detaches the worktree at the start point, resets and cleans it (ignored files stay) and removes
// the delete entries, never through a symbolic link.
Result<void> return_slot_worktree(const std::filesystem::path& worktree, const std::string& start_point,
                                  const std::vector<std::string>& delete_entries);
// Returns the record's worktree to its base's start point; given the carried tip, removes the
// session's branch from the slot clone while it still stands at that tip (a branch that moved on
// since the carry keeps the newer commits and stays).
Result<void> return_session_slot(const Record& record, const std::vector<std::string>& delete_entries,
                                 const std::optional<std::string>& carried_tip);
// After a failed open in a reused slot worktree; swallows every failure.
void undo_slot_branch(const std::filesystem::path& clone, const std::filesystem::path& worktree,
                      const std::string& branch, const std::string& base,
                      const std::filesystem::path& execution_checkout);
// Makes a claimed slot's worktree idle again, keeping whatever its last session left there. When
// it refuses, `own_leftovers` (when given) tells whether all that stops it is what a publication
// of a finished session left there: landing records, empty commits on a detached head.
Result<void> recycle_slot(const std::filesystem::path& slot, const std::vector<std::string>& delete_entries,
                          bool* own_leftovers = nullptr);

// Commits uncommitted work and carries the session's branch into the execution checkout. The
// incomplete flag marks the commit as an incomplete step (a session that never closed).
Result<PreservedWork> preserve_and_carry(const Record& record, stream::EventStream& stream, bool incomplete = false);
// Branches of the session's clone (and detached work in its worktree and stashes in its clone,
// each given a branch of its own) that hold work the execution checkout lacks; each is copied there.
Result<std::vector<RescuedBranch>> rescue_stray_branches(const Record& record);
Result<std::optional<UniqueWork>> holds_unique_work(const Record& record, const std::string& revision);
// "{branch}-detached-{first 12 characters of the commit}".
std::string detached_branch_name(const std::string& branch, const std::string& commit);
// "{branch}-stash-{first 12 characters of the stash commit}": where a stash is carried.
std::string stash_branch_name(const std::string& branch, const std::string& commit);

// The close-time settlement; adds "preserved", "retained" and "returned" to the report.
Result<void> settle_session_places(const Record& record, stream::EventStream& stream, records::Value& report);
// The refusal of a close (or a slot's reuse) that would leave work reachable only in the clone.
Error unreachable_work_refusal(const Record& record, const std::vector<RescuedBranch>& rescued);

}  // namespace korvel::workspace
