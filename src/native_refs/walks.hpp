#pragma once
// Bounded walks over the commit graph, reading commits only through the commit reader.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "native_objects/question.hpp"
#include "native_objects/repositories.hpp"

namespace korvel::native_refs::walks {

using IdSet = std::unordered_set<native_objects::Oid, native_objects::OidHash>;

// The commits `git rev-list` prints for the given tips, newest first, in git's own order when the
// list is limited by an excluded tip (no ordering option): a walk by committer date, each parent
// queued behind the commits of its date already queued, excluded commits marking their ancestors
// as they are reached, and the walk ending five commits after only excluded ones are left.
// Tips are taken in the order given, excluded ones flagged true; none when a commit cannot be read.
std::optional<std::vector<native_objects::Oid>> limited_walk(
    const native_objects::ReadContext& c, const std::vector<std::pair<native_objects::Oid, bool>>& tips);

struct Paint {
  std::unordered_map<native_objects::Oid, std::uint8_t, native_objects::OidHash> flags;
  std::vector<native_objects::Oid> results;
  bool cut = false;  // stopped after `most` commits, its results unfinished
};
// git's walk down both sides until only commits below where they met are left. None when a
// commit cannot be read; cut when it would take more than `most` commits.
std::optional<Paint> merge_base_paint(const native_objects::ReadContext& c, const native_objects::Oid& a,
                                      const native_objects::Oid& b,
                                      std::uint64_t most = std::numeric_limits<std::uint64_t>::max());

// Every ancestor of one tip (the tip too), read once and shared by the questions of a scope that
// ask about that tip: a fork is then found by walking the other side only until it meets it.
struct Ancestry {
  IdSet members;
};
std::optional<Ancestry> ancestry_of(const native_objects::ReadContext& c, const native_objects::Oid& tip);

// The commits of `from`'s history where a walk down from `from` first meets `ancestry`: every
// common ancestor of `from` and the ancestry's tip is an ancestor of one of them, so a single one
// is the only merge base. Ids in the order first met; none when a commit cannot be read.
std::optional<std::vector<native_objects::Oid>> meeting_points(const native_objects::ReadContext& c,
                                                               const Ancestry& ancestry,
                                                               const native_objects::Oid& from);

}  // namespace korvel::native_refs::walks
