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

// A tracked path marked skip-worktree or assume-unchanged whose file no longer holds what the
// index does: an edit `git status` does not show and `git add` does not take.
struct HiddenEdit {
  std::string path;
  bool assume_unchanged = false;
  bool skip_worktree = false;
  friend bool operator==(const HiddenEdit&, const HiddenEdit&) = default;
};

// The hidden edits of the index file `index` of the working tree whose top is `tree`, in index
// order. A file that is not there loses nothing. The marks are read in-process; a file whose bytes
// differ from the index's is asked of git (`hash-object`, its clean filters applied, so that line
// ends or a large-file filter alone are no edit). An index that cannot be read is an error. With
// `under`, only paths at or below one of those are looked at.
Result<std::vector<HiddenEdit>> hidden_index_edits(const std::filesystem::path& tree,
                                                   const std::filesystem::path& index,
                                                   const std::vector<std::string>& under = {});
// The first of them, or none.
Result<std::optional<std::string>> hidden_index_edit(const std::filesystem::path& tree,
                                                     const std::filesystem::path& index,
                                                     const std::vector<std::string>& under = {});
// The hidden edits of the working tree `dir` stands in.
Result<std::vector<HiddenEdit>> hidden_edits(const std::filesystem::path& dir);

// Takes the edits' marks off (`marked` false) so that `git add` stages them, or puts them back.
Result<void> mark_hidden_edits(const std::filesystem::path& tree, const std::vector<HiddenEdit>& edits, bool marked);

// How long the repository at `git_dir` keeps a reflog entry no ref reaches
// (gc.reflogExpireUnreachable, 30 days when unset), in seconds; none when it never expires them or
// the setting is not one this reads (what is not understood keeps every entry).
std::optional<std::int64_t> reflog_unreachable_seconds(const std::filesystem::path& git_dir);

}  // namespace korvel::git
