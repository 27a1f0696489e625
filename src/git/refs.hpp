#pragma once
// One-question wrappers about one checkout: its directories, HEAD, references, revisions,
// branches, the origin remote and its default branch.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "git/runner.hpp"

namespace korvel::git {

// Outside text (a branch, a revision, a source) that git would read as an option is refused.
Result<void> refuse_option_word(std::string_view text, std::string_view what);
inline bool looks_like_option(std::string_view text) { return !text.empty() && text[0] == '-'; }

Result<std::filesystem::path> git_common_dir(const std::filesystem::path& dir);
// The working tree's own git directory, absolute (`git rev-parse --absolute-git-dir`), read from
// its files where they can be.
Result<std::filesystem::path> own_git_dir(const std::filesystem::path& dir);
Result<std::filesystem::path> objects_dir(const std::filesystem::path& dir);
bool is_work_tree(const std::filesystem::path& dir);
// The same, where git's refusal to work in the directory at all (a repository another user owns)
// is the error rather than a no: for a checkout the user names.
Result<bool> is_work_tree_checked(const std::filesystem::path& dir);
// Whether the worktree holds anything a commit of it would take: what `git status` lists, and
// edits to files git is told not to look at (`hidden_edits`). Fails instead of answering clean
// when the status listing could not be read whole.
Result<bool> is_dirty(const std::filesystem::path& dir);
// The same, of the worktree's own files alone: what a submodule's checkout holds is left out.
Result<bool> is_dirty_outside_submodules(const std::filesystem::path& dir);
// The submodules of the worktree whose checkouts hold changes of their own, uncommitted there or
// untracked: what no commit of the worktree can carry. Sorted as git lists them.
Result<std::vector<std::string>> submodules_with_own_changes(const std::filesystem::path& dir);
// A submodule commit that a gitlink of the worktree's branch names.
struct SubmoduleBump {
  std::string path;
  std::string commit;
};
// Where the user asks git to check that every submodule commit a push names is on a remote of
// its submodule (push.recurseSubmodules=check): the gitlinks changed since `base` whose commit
// the worktree's checkout of the submodule holds and none of its remote-tracking refs carries.
// A submodule that is not checked out, or lacks the commit, cannot be asked: git does not either.
Result<std::vector<SubmoduleBump>> bumps_on_no_remote(const std::filesystem::path& dir, const std::string& base);
Result<std::string> head_commit(const std::filesystem::path& dir);
Result<std::string> current_branch(const std::filesystem::path& dir);
std::optional<std::string> resolve_commit(const std::filesystem::path& dir, const std::string& revision);
bool ref_exists(const std::filesystem::path& dir, const std::string& reference);
bool has_origin(const std::filesystem::path& dir);
Result<std::string> origin_url(const std::filesystem::path& dir);
bool is_covered_by_refs(const std::filesystem::path& dir, const std::string& revision);
Result<void> update_ref(const std::filesystem::path& dir, const std::string& reference, const std::string& value);
void delete_ref(const std::filesystem::path& dir, const std::string& reference);
// Deletes the reference only while it still holds `expected`; false when it moved (or git failed).
bool delete_ref_at(const std::filesystem::path& dir, const std::string& reference, const std::string& expected);
Result<void> detach_head_at(const std::filesystem::path& dir);

// The commits of refs/stash and of its log, newest first; none when there is no stash. A log
// that cannot be read gives the tip alone.
std::vector<std::string> stash_entries(const std::filesystem::path& dir);

struct RefTip {
  std::string name;
  std::string tip;
  friend bool operator==(const RefTip&, const RefTip&) = default;
};

struct BranchTipProbe {
  enum class Kind { Tip, Missing, Unreadable } kind = Kind::Missing;
  std::string text;  // the id for Tip, the reason for Unreadable
};

struct OriginBranchProbe {
  enum class Kind { Present, Absent, Unanswered } kind = Kind::Unanswered;
  std::string id;
};

Result<std::vector<std::string>> local_branch_names(const std::filesystem::path& dir);
Result<std::vector<RefTip>> local_branch_tips(const std::filesystem::path& dir);
BranchTipProbe branch_tip_exact(const std::filesystem::path& dir, const std::string& branch);
Result<std::optional<std::map<std::string, std::string>>> origin_heads(const std::filesystem::path& dir);
Result<OriginBranchProbe> branch_exists_on_origin(const std::filesystem::path& dir, const std::string& branch,
                                                  const EnvPairs& env = {});
// Where the origin has each of `branches` now, asked in one conversation with it; a failed
// asking answers Unanswered for each.
Result<std::map<std::string, OriginBranchProbe>> branches_on_origin(const std::filesystem::path& dir,
                                                                   const std::vector<std::string>& branches);
Result<std::uint64_t> count_unpushed(const std::filesystem::path& dir, const std::string& tip,
                                     const std::optional<std::string>& exclude = {});
Result<std::vector<RefTip>> unpushed_branches(const std::filesystem::path& dir);

// The branch-name test every caller uses; may ask `git check-ref-format` once per name.
bool is_acceptable_branch_name(const std::string& name);
// The name back, or the refusal text "{name quoted} is a name git would not accept".
struct CheckedBranchName {
  bool ok;
  std::string text;
};
CheckedBranchName checked_branch_name(const std::string& text);

Result<std::string> default_branch_of_origin(const std::filesystem::path& dir);

struct CommitFacts {
  std::string tree, parents, committed, subject;
};
// The checked-out branch: a short name, "HEAD" when detached, "" for "refs/heads/" alone.
Result<std::string> head_branch_of_checkout(const std::filesystem::path& dir);
Result<CommitFacts> copy_facts(const std::filesystem::path& dir, const std::string& commit);

// "refs/remotes/origin/<branch>" when it exists in dir, else "refs/heads/<branch>", for handing to
// git: no tag and no local branch called "origin/<branch>" can stand in for it. "HEAD" stays
// "HEAD" when origin has no HEAD of its own.
std::string remote_tracking_ref(const std::filesystem::path& dir, const std::string& branch);
// A full reference as a command printed for people to run: the name people read, unless another
// reference of dir would take that name's place in git's lookup, then the full name.
std::string runnable_ref_name(const std::filesystem::path& dir, const std::string& full);

// A branch's full reference name.
inline std::string branch_ref(std::string_view branch) { return "refs/heads/" + std::string(branch); }
// A full reference name as people read it: "refs/heads/", "refs/remotes/" or "refs/tags/" taken off.
std::string shown_ref_name(std::string_view full);

}  // namespace korvel::git
