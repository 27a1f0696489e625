#pragma once
// One move of a branch onto a new base: a merge of the base into the branch, or with an old base
// a replay of only the branch's own commits. A stopped attempt is always backed out, and backing
// it out never throws away uncommitted work that has nothing to do with it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"

namespace korvel::git {

struct RebaseConflict {
  std::vector<std::string> paths;  // in git's order, never empty
  std::optional<std::string> old_base;  // the old base of a replay; none for a merge
  friend bool operator==(const RebaseConflict&, const RebaseConflict&) = default;
};

// Without an old base: merges `new_base` into the worktree's branch ("Merge {new base} into
// {branch}"). With one: `git rebase --onto {new base} {old base} {branch}`. Nothing when clean;
// the conflict when the attempt stopped on one (it has been backed out); an error otherwise,
// also when the stopped attempt could not be backed out (it is then left as it stopped).
Result<std::optional<RebaseConflict>> rebase_onto(const std::filesystem::path& worktree, const std::string& new_base,
                                                  const std::string& branch,
                                                  const std::optional<std::string>& old_base = std::nullopt);

}  // namespace korvel::git
