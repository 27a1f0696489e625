#pragma once
// The host-neutral steps around a session's work: preserving what a session left uncommitted,
// the refusal that guards every writer against a half-finished merge, and which base and which
// session record speak for a branch.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "git/history.hpp"
#include "stream/stream.hpp"
#include "trailers/trailers.hpp"
#include "workspace/session_record.hpp"

namespace korvel::vcs {

// ---- preserving a session's work ------------------------------------------------------------

struct PreservedWork {
  std::string branch;
  std::string base;
  std::optional<std::string> change_base;
  bool carries_incomplete_step = false;
  // The commit made here, none when the worktree held nothing to commit.
  std::optional<std::string> commit;
  friend bool operator==(const PreservedWork&, const PreservedWork&) = default;
};

// Commits what the worktree holds uncommitted (marked an incomplete step when asked), records
// it on the session's stream, and carries the branch from the clone into the execution
// checkout. Refuses an unfinished merge before anything is written.
Result<PreservedWork> preserve_session_work(const workspace::Record& record, stream::EventStream& stream,
                                            bool incomplete);

// Fails with a sync conflict when the worktree holds a merge in progress; the way out completes
// the refusal's last sentence ("then {way out}"). A path that is no directory passes.
Result<void> refuse_unfinished_merge(const std::filesystem::path& worktree, const std::string& branch,
                                     const std::string& way_out);

// The trailer keys of the rules file's prefix, else of the default one.
Result<trailers::TrailerKeys> trailer_keys_from_rules();

// ---- a session's base and the record that speaks for a branch -------------------------------

// The base a session's work is measured against; never fails.
std::string session_base(const workspace::Record& record);
// The name to compare the session's branch against inside its clone ("origin/{base}" first).
Result<std::string> session_comparison_base(const workspace::Record& record);

const workspace::Record* pick_session_record(const std::vector<workspace::Record>& records, std::string_view identity,
                                             std::string_view branch);
std::optional<std::string> session_base_for_branch(const std::vector<workspace::Record>& records,
                                                   std::string_view identity, std::string_view branch);

// refs/remotes/origin/{branch} first, then refs/heads/{branch}.
Result<bool> branch_ref_exists(const std::filesystem::path& repository, const std::string& branch);

}  // namespace korvel::vcs
