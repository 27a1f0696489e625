#include "git/merge.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>

#include "git/bytes.hpp"
#include "git/git_text.hpp"
#include "git/history.hpp"
#include "git/hooks.hpp"
#include "git/index.hpp"
#include "git/read_cache.hpp"
#include "git/readers.hpp"
#include "git/refs.hpp"
#include "git/runner.hpp"
#include "git/worktrees.hpp"
#include "native_refs/native_refs.hpp"

namespace korvel::git {

namespace fs = std::filesystem;

Result<void> merge_ff_only(const fs::path& dir, const std::string& revision) {
  KORVEL_TRY(refuse_option_word(revision, "revision"));
  KORVEL_TRY(run_git_checked({"merge", "--ff-only", revision}, dir));
  return ok();
}

Result<std::optional<MergeConflicts>> conflicted_paths(const fs::path& dir) {
  // Paths are bytes: one that is not UTF-8 is still a conflict, listed as it is.
  KORVEL_TRY_ASSIGN(GitOutput names, run_git_bytes({"diff", "--name-only", "-z", "--diff-filter=U"}, dir));
  if (names.code != 0) return std::optional<MergeConflicts>{};
  if (!names.read_problems.empty()) {
    // An unreadable listing must never read as "no conflicts".
    return Error::InvalidInput(fmt::format(
        "git diff --name-only -z --diff-filter=U in {} listed paths that could not be read as text, so which paths "
        "conflict cannot be told",
        path_text(dir)));
  }
  MergeConflicts c;
  c.paths = nul_fields(names.out);
  if (c.paths.empty()) return std::optional<MergeConflicts>{};
  auto diff = run_git({"diff", "--diff-filter=U"}, dir);
  if (diff.ok() && diff->code == 0) c.diff = diff->out;
  return std::optional<MergeConflicts>(std::move(c));
}

Result<std::optional<MergeConflicts>> merge_no_edit(const fs::path& dir, const std::string& revision,
                                                    const std::string& message) {
  KORVEL_TRY(refuse_option_word(revision, "revision"));
  KORVEL_TRY_ASSIGN(GitOutput out, run_git({"merge", "--no-edit", "-m", message, revision}, dir));
  if (out.code == 0) return std::optional<MergeConflicts>{};
  KORVEL_TRY_ASSIGN(auto conflicts, conflicted_paths(dir));
  if (conflicts) return conflicts;
  return Error::InvalidInput(fmt::format("git merge {} failed: {}", revision, failure_detail(out)));
}

Result<std::optional<MergeConflicts>> merge_or_abort(const fs::path& dir, const std::string& revision,
                                                     const std::string& message) {
  KORVEL_TRY_ASSIGN(auto conflicts, merge_no_edit(dir, revision, message));
  if (!conflicts) return conflicts;
  KORVEL_TRY_ASSIGN(GitOutput abort, run_git({"merge", "--abort"}, dir));
  if (abort.code != 0) {
    return Error::InvalidInput(fmt::format(
        "git merge {} stopped on conflicts in {}, and git merge --abort could not abandon it: {}; the merge is left "
        "stopped in {}",
        revision, join(conflicts->paths, ", "), failure_detail(abort), path_text(dir)));
  }
  return conflicts;
}

Result<std::optional<std::string>> squash_merge_commit(const fs::path& dir, const std::string& revision,
                                                       const std::string& message) {
  KORVEL_TRY(refuse_option_word(revision, "revision"));
  KORVEL_TRY(run_git_checked({"merge", "--squash", revision}, dir));
  // Only what is staged counts: untracked files and unstaged edits are no part of the squash.
  KORVEL_TRY_ASSIGN(bool staged, has_staged_changes(dir));
  if (!staged) return std::optional<std::string>{};
  KORVEL_TRY(run_git_checked({"commit", "-m", message}, dir));
  KORVEL_TRY_ASSIGN(std::string head, head_commit(dir));
  return std::optional<std::string>(head);
}

std::string whitespace_cleaned(std::string_view message) {
  std::string out;
  bool blank_pending = false;
  std::size_t at = 0;
  while (at <= message.size()) {
    std::size_t end = message.find('\n', at);
    if (end == std::string_view::npos) end = message.size();
    std::string_view line = message.substr(at, end - at);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' ||
                             line.back() == '\v' || line.back() == '\f'))
      line.remove_suffix(1);
    if (line.empty()) {
      blank_pending = true;
    } else {
      if (blank_pending && !out.empty()) out += '\n';
      blank_pending = false;
      out.append(line);
      out += '\n';
    }
    at = end + 1;
  }
  return out;
}

namespace {

// One commit of `tree` over `parents`, as git commit and git merge would write it.
Result<std::string> commit_of_tree(const fs::path& repo, const std::string& tree,
                                   const std::vector<std::string>& parents, const std::string& message) {
  std::string cleaned = whitespace_cleaned(message);
  if (cleaned.empty()) return Error::InvalidInput("Aborting commit due to empty commit message.");
  std::vector<std::string> args{"commit-tree", tree};
  for (const auto& p : parents) {
    args.emplace_back("-p");
    args.push_back(p);
  }
  args.emplace_back("-m");
  args.push_back(std::move(cleaned));
  KORVEL_TRY_ASSIGN(GitOutput made, run_git_checked(args, repo));
  return std::string(trim_view(made.out));
}

// The tree git's merge of the two commits makes, or the conflicted paths; anything else fails
// as `failed` names it.
struct TreeOrConflicts {
  std::string tree;
  std::vector<std::string> conflicts;
};
Result<TreeOrConflicts> merged_tree(const fs::path& repo, const std::string& ours, const std::string& theirs,
                                    const std::string& failed) {
  KORVEL_TRY_ASSIGN(GitOutput merged,
                    run_git_bytes({"merge-tree", "--write-tree", "-z", "--name-only", "--no-messages", ours, theirs}, repo));
  std::vector<std::string> fields = nul_fields(merged.out);
  if ((merged.code != 0 && merged.code != 1) || fields.empty())
    return Error::InvalidInput(fmt::format("{} failed: {}", failed, failure_detail(merged)));
  TreeOrConflicts result;
  result.tree = fields.front();
  if (merged.code == 1) {
    for (std::size_t i = 1; i < fields.size(); ++i)
      if (!fields[i].empty()) result.conflicts.push_back(std::move(fields[i]));
    if (result.conflicts.empty())
      return Error::InvalidInput(fmt::format("{} failed: {}", failed, failure_detail(merged)));
  }
  return result;
}

Result<std::string> commit_id(const fs::path& repo, const std::string& revision, const std::string& shown) {
  // A full object id of a commit made or resolved moments ago needs no second look.
  const bool full_id = (revision.size() == 40 || revision.size() == 64) &&
                       std::all_of(revision.begin(), revision.end(), [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                       });
  if (full_id) return revision;
  auto commit = resolve_commit(repo, revision);
  if (!commit) return Error::InvalidInput(fmt::format("git merge {} failed: {} - not something we can merge", shown, shown));
  return *commit;
}

// The trees of two commits, from one git run.
Result<std::pair<std::string, std::string>> trees_of(const fs::path& repo, const std::string& a, const std::string& b) {
  KORVEL_TRY_ASSIGN(GitOutput trees, run_git_checked({"rev-parse", a + "^{tree}", b + "^{tree}"}, repo));
  std::vector<std::string_view> lines = split_lines(trees.out);
  if (lines.size() != 2)
    return Error::InvalidInput(fmt::format("git rev-parse named {} trees for the commits {} and {}", lines.size(), a, b));
  return std::make_pair(std::string(trim_view(lines[0])), std::string(trim_view(lines[1])));
}

// How two commits stand to each other, from one merge base: the first already holds the second,
// the first fast-forwards to the second, or neither.
enum class Standing { Holds, Forward, Neither };
Result<Standing> standing(const fs::path& repo, const std::string& ours, const std::string& theirs) {
  if (ours == theirs) return Standing::Holds;
  KORVEL_TRY_ASSIGN(GitOutput base, run_git({"merge-base", ours, theirs}, repo));
  if (base.code == 1) return Standing::Neither;  // no common ancestor
  if (base.code != 0)
    return Error::InvalidInput(fmt::format("git merge-base {} {} failed: {}", ours, theirs, failure_detail(base)));
  const std::string_view found = trim_view(base.out);
  if (found == theirs) return Standing::Holds;
  if (found == ours) return Standing::Forward;
  return Standing::Neither;
}

}  // namespace

Result<StoreMerge> merge_in_store(const fs::path& repo, const std::string& ours, const std::string& theirs,
                                  const std::string& shown, const std::string& message) {
  KORVEL_TRY(refuse_option_word(theirs, "revision"));
  KORVEL_TRY_ASSIGN(std::string head, commit_id(repo, ours, ours));
  KORVEL_TRY_ASSIGN(std::string other, commit_id(repo, theirs, shown));
  KORVEL_TRY_ASSIGN(Standing stands, standing(repo, head, other));
  if (stands == Standing::Holds) return StoreMerge{head, {}};
  if (stands == Standing::Forward) return StoreMerge{other, {}};
  KORVEL_TRY_ASSIGN(TreeOrConflicts merged, merged_tree(repo, head, other, "git merge " + shown));
  if (!merged.conflicts.empty()) return StoreMerge{{}, std::move(merged.conflicts)};
  KORVEL_TRY_ASSIGN(std::string commit, commit_of_tree(repo, merged.tree, {head, other}, message));
  return StoreMerge{std::move(commit), {}};
}

Result<std::optional<std::string>> squash_in_store(const fs::path& repo, const std::string& base,
                                                   const std::string& revision, const std::string& message) {
  KORVEL_TRY(refuse_option_word(revision, "revision"));
  KORVEL_TRY_ASSIGN(std::string head, commit_id(repo, base, base));
  KORVEL_TRY_ASSIGN(std::string other, commit_id(repo, revision, revision));
  KORVEL_TRY_ASSIGN(Standing stands, standing(repo, head, other));
  if (stands == Standing::Holds) return std::optional<std::string>{};
  KORVEL_TRY_ASSIGN(auto trees, trees_of(repo, head, other));
  std::string tree = trees.second;
  if (stands == Standing::Neither) {
    KORVEL_TRY_ASSIGN(TreeOrConflicts merged, merged_tree(repo, head, other, "git merge --squash " + revision));
    if (!merged.conflicts.empty())
      return Error::InvalidInput(fmt::format("git merge --squash {} failed: conflicts in {}", revision,
                                             join(merged.conflicts, ", ")));
    tree = std::move(merged.tree);
  }
  if (tree == trees.first) return std::optional<std::string>{};
  KORVEL_TRY_ASSIGN(std::string commit, commit_of_tree(repo, tree, {head}, message));
  return std::optional<std::string>(std::move(commit));
}

Result<bool> merges_in_store_allowed(const fs::path& repo, const std::vector<std::string>& revisions) {
  // The hooks a worktree's checkout, merges and commits run; a pre-push gate is none of them.
  static const std::set<std::string> kMergeHooks = {"post-checkout",  "pre-merge-commit",      "prepare-commit-msg",
                                                    "commit-msg",     "pre-commit",            "post-commit",
                                                    "post-merge",     "reference-transaction", "post-index-change",
                                                    "pre-auto-gc"};
  KORVEL_TRY_ASSIGN(std::optional<MergePathHooks> hooks, merge_path_hooks(repo));
  if (hooks)
    for (const auto& hook : runnable_hooks(hooks->dir))
      if (kMergeHooks.count(hook.name)) return false;
  // A relative core.hooksPath names a directory of each worktree's own files: what a revision
  // carries there would run in a worktree of it.
  if (hooks && !hooks->tracked) {
    KORVEL_TRY_ASSIGN(std::optional<fs::path> configured, configured_hooks_path(repo));
    if (configured && configured->is_relative()) return false;
  }
  // A worktree of a revision that carries its own hooks would run them, where none is configured.
  if (!hooks || hooks->tracked)
    for (const auto& revision : revisions) {
      KORVEL_TRY(refuse_option_word(revision, "revision"));
      if (const auto entry = carried_entry(repo, revision, ".githooks")) {
        if (entry->kind != CarriedEntry::Kind::Missing) return false;
        continue;
      }
      KORVEL_TRY_ASSIGN(GitOutput carried, run_git({"cat-file", "-e", revision + ":.githooks"}, repo));
      if (carried.code == 0) return false;
    }
  std::error_code ec;
  KORVEL_TRY_ASSIGN(fs::path rerere, git_path(repo, "rr-cache"));
  if (fs::exists(rerere, ec)) return false;
  KORVEL_TRY_ASSIGN(
      GitOutput settings,
      run_git({"config", "--get-regexp",
               "^(merge\\.(ff|log|branchdesc|verifysignatures)|merge\\..+\\.driver|commit\\.(cleanup|gpgsign)|rerere\\.enabled)$"},
              repo));
  if (settings.code == 1) return true;
  if (settings.code != 0)
    return Error::InvalidInput(fmt::format("git config --get-regexp in {} failed: {}", path_text(repo),
                                           failure_detail(settings)));
  return false;
}

Result<std::string> commit_allow_empty(const fs::path& dir, const std::string& message) {
  KORVEL_TRY(run_git_checked({"commit", "--allow-empty", "-m", message}, dir));
  return head_commit(dir);
}

Result<void> reset_hard(const fs::path& dir, const std::string& revision) {
  KORVEL_TRY(refuse_option_word(revision, "revision"));
  // Never into submodules, whatever submodule.recurse says: what is uncommitted inside one is
  // nothing a commit of this tree could have kept.
  KORVEL_TRY(run_git_checked({"reset", "-q", "--hard", "--no-recurse-submodules", revision}, dir));
  return ok();
}

Result<std::optional<MergeInProgress>> has_unresolved_conflicts(const fs::path& dir) {
  return read_fresh([&]() -> Result<std::optional<MergeInProgress>> {
    auto head = resolve_commit(dir, "MERGE_HEAD");
    if (!head) return std::optional<MergeInProgress>{};
    KORVEL_TRY_ASSIGN(auto conflicts, conflicted_paths(dir));
    MergeInProgress m{*head, {}};
    if (conflicts) m.paths = std::move(conflicts->paths);
    return std::optional<MergeInProgress>(std::move(m));
  });
}

Result<StagedMerge> staged_merge_state(const fs::path& dir, const std::string& merge_head) {
  KORVEL_TRY(refuse_option_word(merge_head, "revision"));
  return read_fresh([&]() -> Result<StagedMerge> {
    KORVEL_TRY_ASSIGN(GitOutput merged, run_git({"merge-tree", "--write-tree", "HEAD", merge_head}, dir));
    // A conflicted merge still prints its tree and exits 1; exit 1 with nothing printed is git
    // refusing a revision.
    if (merged.code == 1 && !trim_view(merged.out).empty()) return StagedMerge::Resolved;
    if (merged.code != 0)
      return Error::InvalidInput(
          fmt::format("git merge-tree --write-tree HEAD {} failed: {}", merge_head, failure_detail(merged)));
    KORVEL_TRY_ASSIGN(GitOutput index, run_git_checked({"write-tree"}, dir));
    if (trim_view(index.out) != trim_view(first_line(merged.out))) return StagedMerge::Changed;
    KORVEL_TRY_ASSIGN(GitOutput tracked, run_git({"diff", "--quiet"}, dir));
    if (tracked.code == 1) return StagedMerge::Changed;
    if (tracked.code != 0)
      return Error::InvalidInput(fmt::format("git diff --quiet in {} failed: {}", path_text(dir), failure_detail(tracked)));
    return StagedMerge::Clean;
  });
}

Result<void> discard_merge_in_progress(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return ok();
  auto merge_head = [&] { return read_fresh([&] { return resolve_commit(dir, "MERGE_HEAD"); }); };
  if (!merge_head()) return ok();
  auto abort = run_git({"merge", "--abort"}, dir);
  if (abort.ok() && abort->code == 0 && !merge_head()) return ok();
  // A hard reset here would also throw away uncommitted work that has nothing to do with the
  // merge, so the stopped merge is reported instead.
  std::string detail = !abort.ok() ? abort.error().fmt()
                       : abort->code != 0 ? failure_detail(*abort)
                                          : std::string("MERGE_HEAD is still there after it");
  return Error::InvalidInput(fmt::format(
      "a merge is still in progress in {}, and git merge --abort could not abandon it: {}; finish or abandon it there "
      "(nothing else was touched)",
      path_text(dir), detail));
}

Result<std::optional<OperationInProgress>> operation_in_progress(const fs::path& dir) {
  KORVEL_TRY_ASSIGN(const fs::path git_dir, own_git_dir(dir));
  struct Marker {
    const char* name;
    const char* what;
    std::array<const char*, 2> abort;
  };
  // A rebase stops with the markers of the pick it stopped in; it is the rebase that is abandoned.
  static constexpr Marker kMarkers[] = {
      {"rebase-merge", "a rebase", {"rebase", "--abort"}},  {"rebase-apply", "a rebase", {"rebase", "--abort"}},
      {"MERGE_HEAD", "a merge", {"merge", "--abort"}},      {"CHERRY_PICK_HEAD", "a cherry-pick", {"cherry-pick", "--abort"}},
      {"REVERT_HEAD", "a revert", {"revert", "--abort"}},   {"sequencer", "a cherry-pick", {"cherry-pick", "--abort"}},
      {"BISECT_LOG", "a bisect", {"bisect", "reset"}},
  };
  struct stat st;
  // `git am` stops in the same directory as a rebase of the apply backend, and only its own
  // abort undoes it.
  if (::lstat((git_dir / "rebase-apply" / "applying").c_str(), &st) == 0)
    return std::optional<OperationInProgress>(OperationInProgress{"applying patches (git am)", {"am", "--abort"}});
  for (const Marker& m : kMarkers) {
    if (::lstat((git_dir / m.name).c_str(), &st) == 0)
      return std::optional<OperationInProgress>(OperationInProgress{m.what, {m.abort[0], m.abort[1]}});
  }
  return std::optional<OperationInProgress>{};
}

}  // namespace korvel::git
