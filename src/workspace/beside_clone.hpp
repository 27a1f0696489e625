#pragma once
// What a repository's own files tell about what lives beside its objects, read in-process: the
// object stores it borrows through its alternates, the large-file objects of its store, the
// worktrees git keeps for it and the refs each keeps for itself, the repositories korvel knows
// that borrow a place's objects, and where a remote's URL leads on this machine.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::workspace {

// Whether `path` is `place` or lies below it, each read with its links resolved where it exists.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& place);

// The common git directory of the repository at `top`: its `.git` directory, where its `.git`
// file leads (through a linked worktree's `commondir`), or `top` itself when it is a git
// directory. None when it is none of these.
std::optional<std::filesystem::path> common_git_dir_of(const std::filesystem::path& top);

// The object directories git reads through the `info/alternates` of `objects`, and through
// theirs (as deep as git follows them), absolute. False when a file that is there cannot be read.
bool alternate_object_dirs(const std::filesystem::path& objects, std::vector<std::filesystem::path>& out);

// A worktree git keeps for a repository (`worktrees/<id>` of its common git directory): that
// admin directory, and the worktree's directory its `gitdir` file names (empty when unreadable).
struct KeptWorktree {
  std::filesystem::path admin;
  std::filesystem::path top;
};
std::vector<KeptWorktree> kept_worktrees(const std::filesystem::path& git_dir);

// The refs a worktree keeps for itself in its admin directory (refs/worktree/, refs/bisect/,
// refs/rewritten/): name and the commit id each holds; symbolic ones lead to shared refs and
// are left out. None when its refs are not loose files (a reftable) and git must be asked.
std::optional<std::vector<std::pair<std::string, std::string>>> worktree_own_refs(const std::filesystem::path& admin);

// The large-file objects of the store of `git_dir` (`lfs/objects/<2>/<2>/<oid>`) that the store of
// none of `holders` (git directories) holds with the same size, in id order. False when the store
// cannot be listed; `failure` says why.
bool large_files_held_nowhere_else(const std::filesystem::path& git_dir,
                                   const std::vector<std::filesystem::path>& holders, std::vector<std::string>& ids,
                                   std::string& failure);

// A repository korvel knows of (a registered checkout, a slot's or run root's clone) that lies
// outside `place` and borrows objects from a store inside it: the repository, and that store.
struct Borrower {
  std::filesystem::path repository;
  std::filesystem::path store;
};
// The first borrower, or none; `failure` is set when what names the repositories (the registry)
// cannot be read.
std::optional<Borrower> known_borrower(const std::filesystem::path& place, std::string& failure);

// The local path a remote's URL names, resolved against `base` (the repository's own directory,
// as git runs a fetch there); none for a URL that names another host.
std::optional<std::filesystem::path> local_url_path(std::string_view url, const std::filesystem::path& base);

}  // namespace korvel::workspace
