#pragma once
// Where one branch of a census exists on this host and on the origin, and at which commit. A
// copy that cannot be read is never guessed: it becomes a "copy" cause, so that judging keeps
// the branch rather than delete it unseen. Also the two listings a census reads lazily (each
// place's local branches, the origin's remote-tracking branches) and the search for a
// repository on this host in which the origin's copy can be read.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "git/refs.hpp"
#include "retire/census.hpp"

namespace korvel::retire {

struct BranchCopy {
  HolderRef holder;
  std::string tip;
  friend bool operator==(const BranchCopy&, const BranchCopy&) = default;
};

// Equal answers (copies and problems one by one) mean that nothing moved between two reads.
struct BranchCopies {
  std::vector<BranchCopy> copies;      // places in census order, then the origin's (at most one)
  std::vector<UnknownCause> problems;  // the census's own, then one per copy that could not be read
  friend bool operator==(const BranchCopies&, const BranchCopies&) = default;
};

// `ask_origin` takes the origin's copy from its own answer instead of the remote-tracking branch;
// `afresh` reads every holder's present state, past every cache.
BranchCopies branch_copies(const Census& census, const std::string& branch, bool ask_origin, bool afresh);
// The same read afresh and asking the origin, with the origin's answer given: one asked together
// with others.
BranchCopies branch_copies_now(const Census& census, const std::string& branch,
                               const Result<git::OriginBranchProbe>& origin_now);

struct NoCopy {};
struct CopyUnreadable {
  std::string text;
};
using HolderCopy = std::variant<NoCopy, std::string, CopyUnreadable>;  // the tip when a string

HolderCopy judge_holder_copy(const Census& census, std::size_t place, const std::string& branch, bool afresh);

const BranchListing& origin_branches_cache(const Census& census);
const BranchListing& sorted_refs_cache(const Census& census, std::size_t place);

// Reads `for-each-ref --format=%(refname)%00%(objectname) refs/remotes/origin/` output.
std::map<std::string, std::string> parse_origin_tracking(std::string_view text);

// A repository on this host in which the copy's tip can be read, or none.
std::optional<std::filesystem::path> repository_holding_copy(const Census& census, const BranchCopy& copy,
                                                             const std::string& branch, bool fetch_allowed);

// The holder of each copy, in order.
std::vector<BranchHolder> branch_holders_of(const Census& census, const std::vector<BranchCopy>& copies);

}  // namespace korvel::retire
