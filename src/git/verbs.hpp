#pragma once
// One-verb wrappers for the modules above: each builds one git command line and hands back
// git's answer as it is (the `_checked` ones turn a non-zero exit into the runner's error), so
// no module outside src/git composes a command line of its own.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "git/runner.hpp"

namespace korvel::git {

// ---- revisions and objects
Result<GitOutput> rev_parse_verify_quiet(const std::filesystem::path& dir, const std::string& revision);
Result<GitOutput> rev_parse_verify_quiet_in(const RepoPair& repo, const std::string& revision);
Result<GitOutput> rev_parse_verify_in(const RepoPair& repo, const std::string& revision);
Result<GitOutput> rev_parse_checked_in(const RepoPair& repo, const std::vector<std::string>& revisions);
Result<GitOutput> tree_of_commit(const std::filesystem::path& dir, const std::string& commit);
Result<GitOutput> inside_work_tree(const std::filesystem::path& dir);
// `git rev-parse --show-toplevel`: the top of the work tree `dir` lies in (exit non-zero outside one).
Result<GitOutput> work_tree_top_level(const std::filesystem::path& dir);
Result<GitOutput> absolute_git_dir_checked(const std::filesystem::path& dir);
Result<GitOutput> cat_file_exists(const std::filesystem::path& dir, const std::string& object);
Result<GitOutput> merge_base_is_ancestor(const std::filesystem::path& dir, const std::string& ancestor,
                                         const std::string& descendant);
Result<GitOutput> merge_tree_write(const std::filesystem::path& dir, const std::string& base, const std::string& tip);
// merge-base --independent over `commits`: those none of the others reaches.
Result<GitOutput> independent_commits_checked(const std::filesystem::path& dir, const std::vector<std::string>& commits);

// ---- walks
// rev-list --count over `revisions` (positives and --not parts as given), ended by "--".
Result<GitOutput> count_commits_checked(const std::filesystem::path& dir, const std::vector<std::string>& revisions);
Result<GitOutput> count_commits_in_range(const std::filesystem::path& dir, const std::string& range);
Result<GitOutput> count_head_beyond_refs(const std::filesystem::path& dir);
// Commits of every ref, HEAD and reflog entry of the repository at `git_dir`, and of the commits
// `more` names, that none of the remote-tracking refs of `remotes` holds.
Result<GitOutput> count_commits_no_remote_holds_checked(const std::filesystem::path& git_dir,
                                                        const std::vector<std::string>& more,
                                                        const std::vector<std::string>& remotes);
// rev-list over `revisions` (positives and --not parts as given), ended by "--": one id a line.
Result<GitOutput> list_commits_checked(const std::filesystem::path& dir, const std::vector<std::string>& revisions);
Result<GitOutput> list_commits_ignore_missing_checked(const std::filesystem::path& dir,
                                                      const std::vector<std::string>& revisions);
Result<GitOutput> list_range_reverse_checked_in(const RepoPair& repo, const std::string& range);
Result<GitOutput> list_all_objects(const std::filesystem::path& dir);
Result<GitOutput> unpushed_commit_trees(const std::filesystem::path& dir, const std::string& branch);
Result<GitOutput> first_commit_mentioning(const std::filesystem::path& dir, const std::string& pattern,
                                          const std::string& revision);
Result<GitOutput> last_commit_time(const std::filesystem::path& dir, const std::string& revision);
Result<GitOutput> commit_date_iso_in(const RepoPair& repo, const std::string& commit);
Result<GitOutput> commit_message_checked_in(const RepoPair& repo, const std::string& commit);
Result<GitOutput> numstat_checked_in(const RepoPair& repo, const std::string& from, const std::string& to);

// ---- refs
Result<GitOutput> refs_with_ids_checked(const std::filesystem::path& dir);
Result<GitOutput> branch_and_origin_tips_bytes_checked(const std::filesystem::path& dir);
Result<GitOutput> origin_tracking_tips_checked(const std::filesystem::path& dir);
Result<GitOutput> origin_tracking_refs_checked(const std::filesystem::path& dir);
// The object ids of the remote-tracking branches under refs/remotes/origin, one a line.
Result<GitOutput> origin_tracking_ids_checked(const std::filesystem::path& dir);
Result<GitOutput> origin_branch_names_checked(const std::filesystem::path& dir);
// Full names of the local branches no commit of `tips` contains.
Result<GitOutput> branches_not_merged_into_checked(const std::filesystem::path& dir, const std::set<std::string>& tips);
Result<GitOutput> tags_containing_checked(const std::filesystem::path& dir, const std::string& commit);
// update-ref <ref> <value> <expected>; an empty `expected` asks that the ref not exist yet.
Result<GitOutput> update_ref_from_checked(const std::filesystem::path& dir, const std::string& reference,
                                          const std::string& value, const std::string& expected);
Result<GitOutput> update_ref_logged(const std::filesystem::path& dir, const std::string& message,
                                    const std::string& reference, const std::string& value,
                                    const std::string& expected);
Result<GitOutput> delete_ref_from_checked(const std::filesystem::path& dir, const std::string& reference,
                                          const std::string& expected);

// ---- remotes
Result<GitOutput> remote_names_checked(const std::filesystem::path& dir);
Result<GitOutput> origin_get_url(const std::filesystem::path& dir);
Result<GitOutput> origin_get_url_checked(const std::filesystem::path& dir);
Result<GitOutput> origin_fetch_urls(const std::filesystem::path& dir);
Result<GitOutput> origin_push_urls(const std::filesystem::path& dir);
Result<GitOutput> fetch_origin_quiet(const std::filesystem::path& dir);
Result<GitOutput> fetch_origin_quiet_checked(const std::filesystem::path& dir);

// ---- worktree changes
enum class QuietWord { Short, Long };  // "-q" or "--quiet"
Result<GitOutput> fast_forward_checked(const std::filesystem::path& dir, const std::string& revision,
                                       QuietWord quiet = QuietWord::Short);
Result<GitOutput> merge_no_ff(const std::filesystem::path& dir, const std::string& message, const std::string& revision);
Result<GitOutput> commit_tree_on_checked(const std::filesystem::path& dir, const std::string& parent,
                                         const std::string& message);
Result<GitOutput> commit_checked(const std::filesystem::path& dir, const std::string& message);
Result<GitOutput> commit_quiet_checked(const std::filesystem::path& dir, const std::string& message);
Result<GitOutput> add_all_checked(const std::filesystem::path& dir);
Result<GitOutput> checkout_detach_checked(const std::filesystem::path& dir);
Result<GitOutput> checkout_branch_checked(const std::filesystem::path& dir, const std::string& branch);
Result<GitOutput> checkout_new_branch_checked(const std::filesystem::path& dir, const std::string& branch,
                                              const std::string& start);
Result<GitOutput> worktree_add_new_branch_checked(const std::filesystem::path& clone, const std::string& branch,
                                                  const std::filesystem::path& worktree, const std::string& start);
Result<GitOutput> clean_untracked_checked(const std::filesystem::path& dir);
// Porcelain v1 status with every untracked file, and ignored ones when `ignored`; takes no lock.
Result<GitOutput> status_porcelain_checked(const std::filesystem::path& dir, bool ignored);
// The same for the given paths of the tree only (taken literally), ignored files included.
Result<GitOutput> status_porcelain_of_paths_checked(const std::filesystem::path& dir,
                                                    const std::vector<std::string>& paths);
Result<GitOutput> worktree_list_checked(const std::filesystem::path& dir);

}  // namespace korvel::git
