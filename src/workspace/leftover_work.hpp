#pragma once
// What git can tell about a clone and its worktrees before korvel removes them (pruning a pool
// slot, sweeping or releasing a run root, finishing a retirement) or works in them unasked
// (maintaining a slot): uncommitted changes, an operation in progress, a stash, commits that no
// origin branch, no safe commit and (where asked) no lender carries, on a HEAD, a tag, a note or
// any other ref. A question git cannot answer about a repository that exists keeps the place.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvel::workspace {

// What a clone may give up with it.
struct CloneScope {
  // Commits whose history may go (the judged tip, the base tip); those the clone lacks are passed over.
  std::vector<std::string> safe;
  // The local branches are judged by the caller: only what lies outside them (detached HEADs,
  // tags, other refs) is counted here.
  bool branches_judged_elsewhere = false;
  // Paths in a working tree given up by configuration (the workspaces file's delete entries).
  std::vector<std::string> given_up;
  // Fetch the origin first, so that branches it deleted vouch for nothing.
  bool fetch = true;
  // The refs of the repository whose objects the clone borrows (a pool slot's lender) vouch for
  // a commit too: removing the clone loses nothing they hold.
  bool lender_vouches = false;
  // Whether ignored files count as work. A slot's are its warm build state, which every session
  // return keeps; a run root's release exists to free them.
  bool ignored_files_count = true;
  // Whether the commits only its reflogs lead to count: they do wherever the clone itself goes.
  bool reflogs_count = true;
};

// The first thing found that removing the place would lose.
struct LeftoverWork {
  enum class Kind {
    Unanswered,      // git could not say; `detail` is the whole sentence
    Changes,         // `place` has uncommitted changes or untracked files
    IgnoredFile,     // `place` holds the ignored file `detail`
    UntrackedEntry,  // the clone's own directory `place` holds `detail`, which git does not track
    Operation,       // `place` is in the middle of `detail` ("a merge", "a rebase", ...)
    Stash,           // the clone `place` holds a stash nothing else carries
    Commits,         // `holders` of the clone `place` hold `commits` commits nothing else carries
    Repository,      // the repository `place` (a submodule's, or one nested in a tree) holds `commits` commits no origin holds
    LockedWorktree,  // the clone keeps `place` as a locked worktree, though its directory is not there (or empty)
    Reflog,          // only the reflogs of `place` lead to `commits` commits nothing else carries; `detail` the newest
    HiddenEdit,      // `place` holds an edit to `detail`, a path git is told not to look at
    MovedWorktree,   // the clone keeps `place` as a worktree whose directory is not there (moved by hand)
    Mount,           // `place`, below the place judged, is on another filesystem
    LargeFile,       // the store of `place` holds `commits` large-file objects no other store has; `detail` the first
    Borrower,        // the repository `detail`, outside the place judged, borrows the objects of `place`
    LentWorktree,    // `place`, outside the place judged, is a worktree git keeps for the repository `detail`
    WorktreeRefs,    // the worktree `place` keeps `holders` for itself, holding `commits` commits nothing else carries
  };
  // A ref, or the HEAD of a worktree (ref "HEAD", `worktree` set).
  struct Holder {
    std::string ref;
    std::optional<std::filesystem::path> worktree;
    friend bool operator==(const Holder&, const Holder&) = default;
  };
  Kind kind = Kind::Unanswered;
  std::filesystem::path place;
  std::string detail;
  std::vector<Holder> holders;
  std::uint64_t commits = 0;
};

// Nothing when the clone holds nothing beyond what may go with it: every worktree (the clone's
// own directory included) clean of changes, untracked (and, when they count, ignored) files and
// stopped operations, no stash, and every HEAD and ref (those a worktree keeps for itself
// included) carried by the origin's branches, a safe commit or, when asked, the lender's refs;
// no large-file object only its store holds; no worktree of it outside the place it goes with,
// and no repository korvel knows of there borrowing its objects. The place is the clone's parent
// directory (a slot, a run root); a remote or lender inside it vouches for nothing.
std::optional<LeftoverWork> clone_leftover_work(const std::filesystem::path& clone, const CloneScope& scope);

// The part of that about the stash: one whose entries hold commits nothing that vouches carries
// (or that git cannot count) is work.
std::optional<LeftoverWork> clone_stash_work(const std::filesystem::path& clone, const CloneScope& scope = {});

// The same, as one sentence.
std::optional<std::string> clone_keep_reason(const std::filesystem::path& clone, const CloneScope& scope);

// The sentence for a finding, naming places by their paths.
std::string leftover_work_text(const LeftoverWork& work);

// How a finding reads for a place korvel names by its parts: the clone is "its clone", any
// other place "its worktree". `lacks` says who does not carry what was found ("its lender /x
// would not take"); `loss`, when not empty, follows it with "{}" standing for "it" or "them".
struct PlaceWording {
  std::filesystem::path clone;
  std::string lacks;
  std::string loss;
};
std::string place_work_text(const LeftoverWork& work, const PlaceWording& wording);

// Nothing when removing the run root loses no work, else why it stays: its clone by
// `clone_keep_reason`, and no other repository beside it that the clone does not list.
std::optional<std::string> run_root_keep_reason(const std::filesystem::path& run_root,
                                                const std::vector<std::string>& safe,
                                                const std::vector<std::string>& given_up = {});

// Nothing when the slot's worktree may be detached and cleaned, and the paths `deleted` (relative
// to it) removed, else why it stays.
std::optional<std::string> slot_worktree_keep_reason(const std::filesystem::path& slot_dir,
                                                     const std::vector<std::string>& safe,
                                                     const std::vector<std::string>& deleted = {});

// A repository git would open, found in a place: `top` is its working tree (`tree`) or, without
// one, its git directory; `git_dir` is where its `.git` leads.
struct FoundRepository {
  std::filesystem::path top;
  std::filesystem::path git_dir;
  bool tree = false;
};
struct PlaceRepositories {
  std::vector<FoundRepository> repositories;
  // Why the walk stopped: a directory on another filesystem, or one that could not be looked into.
  std::optional<LeftoverWork> stop;
};
// Every repository below `dir` (and `dir` itself when `root_counts`) by what git opens: a `.git`
// file or directory, or HEAD, objects and refs. Walked in-process, links not followed, the
// directories in `skip` not looked into, never into another filesystem.
PlaceRepositories place_repositories(const std::filesystem::path& dir, const std::vector<std::filesystem::path>& skip,
                                     bool root_counts);

// What removing `dir` would lose beyond its own files: a directory of another filesystem below
// it, a repository korvel knows of outside it that borrows objects from it, or a repository there
// (`dir` itself included) that holds anything its remotes outside `dir`, asked afresh, do not:
// working files, hidden index edits, a stash, reflogs, commits, large-file objects. Doubt counts
// as holding.
std::optional<LeftoverWork> repositories_work(const std::filesystem::path& dir, const std::vector<std::filesystem::path>& skip);
// The same for the submodule repositories of one git directory (and of its worktrees' ones).
std::optional<LeftoverWork> module_repositories_work(const std::filesystem::path& git_dir);

// Someone's activity in one worktree: uncommitted changes or untracked files, or an operation in
// progress (ignored files are not looked at). Nothing for a clean worktree.
std::optional<LeftoverWork> worktree_activity(const std::filesystem::path& worktree);
// The same for a pool slot: its worktree's, or an operation stopped in its clone's own directory
// (cut without a checkout, it has no files of its own to look at).
std::optional<LeftoverWork> slot_activity(const std::filesystem::path& slot_dir);

// The commits only the worktree's own reflogs (its HEAD's, kept in its git directory) or the refs
// it keeps for itself (refs/worktree/, refs/bisect/) lead to and that nothing the clone keeps
// without the worktree reaches: removing the worktree loses them.
std::optional<LeftoverWork> worktree_reflog_work(const std::filesystem::path& worktree);

// The operation a worktree is in the middle of ("a merge", "a rebase", ...), or none.
std::optional<std::string> operation_in_progress(const std::filesystem::path& worktree, std::string& failure);

}  // namespace korvel::workspace
