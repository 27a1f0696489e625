#pragma once
// Questions about a checkout's index.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"

namespace korvel::git {

// Whether the index holds anything to commit against HEAD (`diff --cached --quiet`). Only what is
// staged counts: untracked files and unstaged edits are not in it.
Result<bool> has_staged_changes(const std::filesystem::path& dir);

// The first tracked path of the index file `index` (of the working tree `tree`) that is marked
// skip-worktree or assume-unchanged while its file no longer holds what the index does: an edit
// `git status` does not show. A file that is not there loses nothing. Read in-process; an index
// that cannot be read is an error. With `under`, only paths at or below one of those are looked at.
Result<std::optional<std::string>> hidden_index_edit(const std::filesystem::path& tree,
                                                     const std::filesystem::path& index,
                                                     const std::vector<std::string>& under = {});

// How long the repository at `git_dir` keeps a reflog entry no ref reaches
// (gc.reflogExpireUnreachable, 30 days when unset), in seconds; none when it never expires them or
// the setting is not one this reads (what is not understood keeps every entry).
std::optional<std::int64_t> reflog_unreachable_seconds(const std::filesystem::path& git_dir);

}  // namespace korvel::git
