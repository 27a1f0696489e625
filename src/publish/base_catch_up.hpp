#pragma once
// Bringing a branch up to its base before it is published: whether the base is merged at all is
// the merge path's decision; a move that conflicts is tried again after a fresh fetch (the base
// may move while a publication runs), a bounded number of times, and then refused with the branch
// kept as it was.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "git/rebase_onto.hpp"
#include "merge_path/merge_path.hpp"
#include "stream/stream.hpp"

namespace korvel::publish {

inline constexpr int kCatchUpAttempts = 3;

// What the catch-up reads of the publication.
struct BaseCatchUp {
  std::filesystem::path clone;     // where the base is looked up and origin fetched
  std::filesystem::path worktree;  // where the branch is checked out and moved
  std::string branch;
  std::filesystem::path checkout;  // the resolved repository's checkout, named in the land command
  std::string change_base;         // the change base's base text
  std::string identity;
  merge_path::BaseMerge base_merge = merge_path::BaseMerge::OnConflict;
  merge_path::HostQuestion hosts;
  int attempts = kCatchUpAttempts;  // moves tried, with a fetch between two of them
  // The refusal once every attempt conflicted; unset: the bounded-attempts text.
  std::function<Error(const std::string& base, const git::RebaseConflict&)> refusal{};
};

// Nothing when the base is absent from the clone, when the merge path decides against merging,
// or once a move is clean; sync conflict after every attempt conflicted (recorded on the stream,
// with the number of attempts when there were several).
// With `old_base` the branch's own commits are replayed onto `base` and no decision is asked.
Result<void> catch_up_with_base(const BaseCatchUp& request, stream::EventStream& stream, const std::string& base,
                                const std::optional<std::string>& old_base = std::nullopt);

}  // namespace korvel::publish
