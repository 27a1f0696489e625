#include "git/verbs.hpp"

#include "git/bytes.hpp"
#include "git/origin_settings.hpp"
#include "git/hooks.hpp"
#include "git/refs.hpp"

#include <algorithm>

namespace korvel::git {

namespace fs = std::filesystem;

// ---- revisions and objects

Result<GitOutput> rev_parse_verify_quiet(const fs::path& dir, const std::string& revision) {
  return run_git({"rev-parse", "--verify", "-q", revision}, dir);
}

Result<GitOutput> independent_commits_checked(const fs::path& dir, const std::vector<std::string>& commits) {
  std::vector<std::string> args{"merge-base", "--independent"};
  args.insert(args.end(), commits.begin(), commits.end());
  return run_git_checked(args, dir);
}

Result<GitOutput> rev_parse_verify_quiet_in(const RepoPair& repo, const std::string& revision) {
  return run_git_with_alternates({"rev-parse", "--verify", "-q", revision}, repo);
}

Result<GitOutput> rev_parse_verify_in(const RepoPair& repo, const std::string& revision) {
  return run_git_with_alternates({"rev-parse", "--verify", revision}, repo);
}

Result<GitOutput> rev_parse_checked_in(const RepoPair& repo, const std::vector<std::string>& revisions) {
  std::vector<std::string> args{"rev-parse"};
  args.insert(args.end(), revisions.begin(), revisions.end());
  return run_git_checked_with_alternates(args, repo);
}

Result<GitOutput> tree_of_commit(const fs::path& dir, const std::string& commit) {
  return run_git({"rev-parse", commit + "^{tree}"}, dir);
}

Result<GitOutput> inside_work_tree(const fs::path& dir) { return run_git({"rev-parse", "--is-inside-work-tree"}, dir); }

Result<GitOutput> work_tree_top_level(const fs::path& dir) { return run_git({"rev-parse", "--show-toplevel"}, dir); }

Result<GitOutput> absolute_git_dir_checked(const fs::path& dir) {
  return run_git_checked({"rev-parse", "--absolute-git-dir"}, dir);
}

Result<GitOutput> cat_file_exists(const fs::path& dir, const std::string& object) {
  return run_git({"cat-file", "-e", object}, dir);
}

Result<GitOutput> merge_base_is_ancestor(const fs::path& dir, const std::string& ancestor, const std::string& descendant) {
  return run_git({"merge-base", "--is-ancestor", ancestor, descendant}, dir);
}

Result<GitOutput> merge_tree_write(const fs::path& dir, const std::string& base, const std::string& tip) {
  return run_git({"merge-tree", "--write-tree", base, tip}, dir);
}

// ---- walks

namespace {

// Of a lender's refs, only its own branches and tags vouch: its remote-tracking refs name what
// some other repository held when it last fetched.
Result<EnvPairs> alternate_refs_env(const std::vector<std::string>& revisions) {
  EnvPairs env;
  if (std::find(revisions.begin(), revisions.end(), "--alternate-refs") == revisions.end()) return env;
  KORVEL_TRY_ASSIGN(std::uint64_t inherited, inherited_config_count());
  append_config_pair(env, inherited, "core.alternateRefsPrefixes", "refs/heads/ refs/tags/");
  return env;
}

Result<GitOutput> rev_list_checked(const fs::path& dir, std::vector<std::string> args,
                                   const std::vector<std::string>& revisions) {
  args.insert(args.end(), revisions.begin(), revisions.end());
  args.push_back("--");
  KORVEL_TRY_ASSIGN(EnvPairs env, alternate_refs_env(revisions));
  return run_git_checked(args, dir, env);
}
}  // namespace

Result<GitOutput> count_commits_checked(const fs::path& dir, const std::vector<std::string>& revisions) {
  return rev_list_checked(dir, {"rev-list", "--count"}, revisions);
}

Result<GitOutput> count_commits_in_range(const fs::path& dir, const std::string& range) {
  return run_git({"rev-list", "--count", range, "--"}, dir);
}

Result<GitOutput> count_head_beyond_refs(const fs::path& dir) {
  return run_git({"rev-list", "--count", "HEAD", "--not", "--branches", "--remotes", "--tags", "--"}, dir);
}

Result<GitOutput> count_commits_no_remote_holds_checked(const fs::path& git_dir, const std::vector<std::string>& more,
                                                        const std::vector<std::string>& remotes) {
  std::vector<std::string> args{"--git-dir=" + git_dir.string(), "rev-list", "--count", "--all", "--reflog"};
  for (const auto& id : more) {
    KORVEL_TRY(refuse_option_word(id, "revision"));
    args.push_back(id);
  }
  args.push_back("--not");
  // A name git would read as a pattern matches other remotes' refs too: it vouches for nothing.
  for (const auto& name : remotes)
    if (name.find_first_of("*?[\\") == std::string::npos) args.push_back("--remotes=" + name);
  args.push_back("--");
  return run_git_checked(args, git_dir);
}

Result<GitOutput> list_commits_checked(const fs::path& dir, const std::vector<std::string>& revisions) {
  return rev_list_checked(dir, {"rev-list"}, revisions);
}

Result<GitOutput> list_commits_ignore_missing_checked(const fs::path& dir, const std::vector<std::string>& revisions) {
  return rev_list_checked(dir, {"rev-list", "--ignore-missing"}, revisions);
}

Result<GitOutput> list_range_reverse_checked_in(const RepoPair& repo, const std::string& range) {
  return run_git_checked_with_alternates({"rev-list", "--reverse", range, "--"}, repo);
}

Result<GitOutput> list_all_objects(const fs::path& dir) {
  return run_git({"rev-list", "--objects", "--no-walk", "--all"}, dir);
}

Result<GitOutput> unpushed_commit_trees(const fs::path& dir, const std::string& branch) {
  return run_git({"log", "--format=%T %P%x09%s", "refs/heads/" + branch, "--not", "--remotes=origin", "--"}, dir);
}

Result<GitOutput> first_commit_mentioning(const fs::path& dir, const std::string& pattern, const std::string& revision) {
  return run_git({"log", "-n", "1", "--format=%H", "--fixed-strings", "--grep=" + pattern, "--end-of-options", revision,
                  "--"},
                 dir);
}

Result<GitOutput> last_commit_time(const fs::path& dir, const std::string& revision) {
  return run_git({"log", "-1", "--format=%ct", revision, "--"}, dir);
}

Result<GitOutput> commit_date_iso_in(const RepoPair& repo, const std::string& commit) {
  return run_git_with_alternates({"show", "-s", "--format=%cI", "--end-of-options", commit + "^{commit}"}, repo);
}

Result<GitOutput> commit_message_checked_in(const RepoPair& repo, const std::string& commit) {
  return run_git_checked_with_alternates({"log", "-1", "--format=%B", commit, "--"}, repo);
}

Result<GitOutput> numstat_checked_in(const RepoPair& repo, const std::string& from, const std::string& to) {
  return run_git_bytes_checked({"diff", "--numstat", "-z", "--no-renames", from, to, "--"}, repo.dir,
                               alternates_env(repo.store, std::nullopt));
}

// ---- refs

Result<GitOutput> refs_with_ids_checked(const fs::path& dir) {
  return run_git_checked({"for-each-ref", "--format=%(objectname) %(refname)"}, dir);
}

Result<GitOutput> branch_and_origin_tips_bytes_checked(const fs::path& dir) {
  return run_git_bytes_checked({"for-each-ref", "--format=%(refname)%00%(objectname)", "refs/heads", "refs/remotes/origin"},
                               dir);
}

Result<GitOutput> origin_tracking_tips_checked(const fs::path& dir) {
  return run_git_checked({"for-each-ref", "--format=%(objectname) %(refname)", "refs/remotes/origin/"}, dir);
}

Result<GitOutput> origin_tracking_refs_checked(const fs::path& dir) {
  return run_git_checked({"for-each-ref", "--format=%(refname)%00%(objectname)", "refs/remotes/origin/"}, dir);
}

Result<GitOutput> origin_tracking_ids_checked(const fs::path& dir) {
  return run_git_checked({"for-each-ref", "--format=%(objectname)", "refs/remotes/origin"}, dir);
}

Result<GitOutput> origin_branch_names_checked(const fs::path& dir) {
  return run_git_checked({"for-each-ref", "--format=%(refname:lstrip=3)", "refs/remotes/origin"}, dir);
}

Result<GitOutput> branches_not_merged_into_checked(const fs::path& dir, const std::set<std::string>& tips) {
  // Full names: `%(refname:short)` answers "heads/x" for a branch x that shares a tag's name.
  std::vector<std::string> args{"for-each-ref", "--format=%(refname)"};
  for (const auto& tip : tips) args.push_back("--no-merged=" + tip);
  args.push_back("refs/heads");
  return run_git_checked(args, dir);
}

Result<GitOutput> tags_containing_checked(const fs::path& dir, const std::string& commit) {
  return run_git_checked({"tag", "--contains=" + commit}, dir);
}

Result<GitOutput> update_ref_from_checked(const fs::path& dir, const std::string& reference, const std::string& value,
                                          const std::string& expected) {
  return run_git_checked({"update-ref", reference, value, expected}, dir);
}

Result<GitOutput> update_ref_logged(const fs::path& dir, const std::string& message, const std::string& reference,
                                    const std::string& value, const std::string& expected) {
  return run_git({"update-ref", "-m", message, reference, value, expected}, dir);
}

Result<GitOutput> delete_ref_from_checked(const fs::path& dir, const std::string& reference,
                                          const std::string& expected) {
  return run_git_checked({"update-ref", "-d", reference, expected}, dir);
}

// ---- remotes

Result<GitOutput> remote_names_checked(const fs::path& dir) { return run_git_checked({"remote"}, dir); }

Result<GitOutput> origin_get_url(const fs::path& dir) { return run_git({"remote", "get-url", "origin"}, dir); }

Result<GitOutput> origin_get_url_checked(const fs::path& dir) {
  return run_git_checked({"remote", "get-url", "origin"}, dir);
}

Result<GitOutput> origin_fetch_urls(const fs::path& dir) {
  return run_git({"remote", "get-url", "--all", "origin"}, dir);
}

Result<GitOutput> origin_push_urls(const fs::path& dir) {
  return run_git({"remote", "get-url", "--push", "--all", "origin"}, dir);
}

Result<GitOutput> origin_url_values(const fs::path& dir) {
  return run_git({"config", "--get-all", "remote.origin.url"}, dir);
}

Result<GitOutput> origin_url_settings(const fs::path& dir) {
  return run_git({"config", "-z", "--get-regexp", "^remote\\.origin\\.(push)?url$"}, dir);
}

Result<GitOutput> fetch_origin_quiet(const fs::path& dir) { return run_git({"fetch", "--quiet", "origin"}, dir); }

Result<GitOutput> fetch_origin_quiet_checked(const fs::path& dir) {
  return run_git_checked({"fetch", "--quiet", "origin"}, dir);
}

// ---- worktree changes

Result<GitOutput> fast_forward_checked(const fs::path& dir, const std::string& revision, QuietWord quiet) {
  return run_git_checked({"merge", "--ff-only", quiet == QuietWord::Short ? "-q" : "--quiet", revision}, dir);
}

Result<GitOutput> merge_no_ff(const fs::path& dir, const std::string& message, const std::string& revision) {
  return run_git({"merge", "--no-ff", "--no-edit", "-m", message, revision}, dir);
}

Result<GitOutput> commit_tree_on_checked(const fs::path& dir, const std::string& parent, const std::string& message) {
  return run_git_checked({"commit-tree", parent + "^{tree}", "-p", parent, "-m", message}, dir);
}

Result<GitOutput> commit_checked(const fs::path& dir, const std::string& message) {
  return run_git_checked({"commit", "-m", message}, dir);
}

Result<GitOutput> commit_quiet_checked(const fs::path& dir, const std::string& message) {
  return run_git_checked({"commit", "-q", "-m", message}, dir);
}

// A sparse checkout's new files outside its cone are work like any other.
Result<GitOutput> add_all_checked(const fs::path& dir) { return run_git_checked({"add", "-A", "--sparse"}, dir); }

Result<GitOutput> checkout_detach_checked(const fs::path& dir) {
  return run_git_checked({"checkout", "-q", "--detach"}, dir);
}

Result<GitOutput> checkout_branch_checked(const fs::path& dir, const std::string& branch) {
  return run_git_checked({"checkout", "-q", branch}, dir);
}

Result<GitOutput> checkout_new_branch_checked(const fs::path& dir, const std::string& branch, const std::string& start) {
  return run_git_checked({"checkout", "-q", "-b", branch, start}, dir);
}

Result<GitOutput> worktree_add_new_branch_checked(const fs::path& clone, const std::string& branch,
                                                  const fs::path& worktree, const std::string& start) {
  return run_git_checked({"worktree", "add", "-b", branch, path_text(strip_verbatim_prefix(worktree)), start}, clone);
}

Result<GitOutput> clean_untracked_checked(const fs::path& dir) { return run_git_checked({"clean", "-q", "-f", "-d"}, dir); }

Result<GitOutput> status_porcelain_checked(const fs::path& dir, bool ignored) {
  std::vector<std::string> args{"--no-optional-locks", "status", "--porcelain=v1", "-z", "--untracked-files=all"};
  if (ignored) args.push_back("--ignored");
  return run_git_checked(args, dir);
}

Result<GitOutput> status_porcelain_of_paths_checked(const fs::path& dir, const std::vector<std::string>& paths) {
  // Every file looked at afresh: a file system monitor that missed a change would pass it over.
  std::vector<std::string> args{"-c", "core.fsmonitor=false", "--no-optional-locks", "status", "--porcelain=v1",
                                "-z", "--untracked-files=all", "--ignored", "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  // Pathspec magic, globs and case folding set from outside would make a path match other files, or none.
  return run_git_checked(args, dir, {{"GIT_LITERAL_PATHSPECS", "1"}});
}

Result<GitOutput> worktree_list_checked(const fs::path& dir) {
  return run_git_checked({"worktree", "list", "--porcelain", "-z"}, dir);
}

}  // namespace korvel::git
