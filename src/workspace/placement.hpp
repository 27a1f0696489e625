#pragma once
// Putting a session's branch into its worktree: cut fresh from the base's start point, or an
// existing copy continued and, where the repository's base-merge policy asks, merged with the
// start point, a conflict kept for the session or refused. Also the notices session open prints
// about the placement and the refusal of a branch that is its own base.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "git/worktrees.hpp"
#include "merge_path/merge_path.hpp"
#include "registry/document.hpp"
#include "registry/repository_resolve.hpp"
#include "workspace/continued_copies.hpp"
#include "workspace/session_record.hpp"
#include "workspace/start_point.hpp"

namespace korvel::workspace {

// The scratch reference a continued copy from a local place is fetched into.
inline constexpr const char* kContinuedRef = "refs/korvel/continued";

struct PlacementRequest {
  std::filesystem::path clone;     // owns the worktree; references change here
  std::filesystem::path worktree;  // where the session's work is checked out
  std::string branch;
  std::string base;
  std::optional<std::string> origin_default_branch;
  BranchContinuation continuation;
  std::filesystem::path publication_checkout;  // named in the conflict refusal
  registry::ResolvedRepository identity;       // with the registry: the base-merge policy
  registry::Registry registry;
  bool existing_worktree = false;  // a recycled slot's worktree, else one made here
  bool keep_conflicts = true;
  bool skip_base_merge = false;
  // Whether the host wants branches up to date with their base; empty when there is no host.
  merge_path::HostQuestion hosts;
};

// A merge of the start point left in progress in the worktree.
struct MergeConflict {
  std::vector<std::string> paths;
  std::string merge_head;
  std::string continued_tip;
  friend bool operator==(const MergeConflict&, const MergeConflict&) = default;
};

struct Placement {
  std::optional<std::string> change_base;
  std::optional<merge_path::BaseMergeDecision> decision;  // when the base-merge step ran
  std::optional<MergeConflict> conflict;
};

// The merge step of a resumed session: no merge with the reason, or the decision with the
// conflict it left.
struct ResumeMerge {
  std::optional<std::string> not_merged_because;
  std::optional<merge_path::BaseMergeDecision> decision;
  std::optional<MergeConflict> conflict;
};

Result<Placement> place_branch(const PlacementRequest& request);
// Fetches a copy from a local place into refs/korvel/continued of the clone; origin's copy is
// already there.
Result<void> fetch_continued_copy(const std::filesystem::path& clone, const ContinuedCopy& copy,
                                  const std::string& branch);
// "origin" for origin's copy, else the copy's place.
std::string copy_place_name(const ContinuedCopy& copy);
Error diverged_copies_error(const std::string& branch, const ContinuedCopy& first, const ContinuedCopy& second);
Result<std::optional<MergeConflict>> merge_start_point(const std::filesystem::path& worktree,
                                                       const std::string& start_point, const std::string& branch,
                                                       const ContinuedCopy& continued,
                                                       const std::filesystem::path& publication_checkout,
                                                       bool keep_conflicts);
Result<merge_path::BaseMerge> base_merge_setting(const registry::Registry& registry,
                                                 const registry::ResolvedRepository& identity);
Result<ResumeMerge> merge_base_on_resume(const registry::Registry& registry,
                                         const registry::ResolvedRepository& identity, const Record& record,
                                         bool keep_conflicts, const merge_path::HostQuestion& hosts = {});

// The texts of the two notices (one line each, ending in a line feed) and their printers.
std::string merge_in_progress_notice(const Record& record, const MergeConflict& conflict);
void warn_merge_in_progress(const Record& record, const MergeConflict& conflict);
std::optional<std::string> base_not_carried_warning(const git::OriginRefresh& refresh, const std::string& base,
                                                    const std::filesystem::path& worktree,
                                                    const std::filesystem::path& source_checkout);
void warn_base_not_carried(const git::OriginRefresh& refresh, const std::string& base,
                           const std::filesystem::path& worktree, const std::filesystem::path& source_checkout);

// The refusal of a session whose branch is its base; `base_given`: --base named it.
Error refuse_branch_is_base(const std::string& branch, bool base_given);

}  // namespace korvel::workspace
