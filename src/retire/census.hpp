#pragma once
// The census of one registered identity: every place on this host that may hold a copy of its
// branches (registered checkouts, warm pool slots, run clones, the clones its session records
// name), the base the origin's HEAD names with the origin's commit for it, what the origin said
// when asked which branches it has, and every failure met on the way. A place or an origin that
// cannot be read is recorded here, never an error: judging keeps a branch it cannot see.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "retire/retirement_vocabulary.hpp"
#include "registry/document.hpp"
#include "registry/repository_resolve.hpp"
#include "status/summary.hpp"
#include "trailers/trailers.hpp"
#include "workspace/in_use.hpp"
#include "workspace/session_record.hpp"

namespace korvel::retire {

struct JudgeView;  // judge.cpp

// How far a census reaches the origin.
enum class CensusReach : std::uint8_t {
  None = 0,   // nothing asked: the base tip comes from the remote-tracking branch
  Ask = 1,    // `git ls-remote --heads origin`, nothing fetched
  Fetch = 2,  // `git fetch origin --prune` first, then as Ask
};

struct CensusPlace {
  std::filesystem::path path;                   // the repository directory of the place
  std::optional<std::filesystem::path> slot_dir;  // the pool slot it belongs to (kind slot only)
  HolderKind kind = HolderKind::Checkout;        // never origin
  friend bool operator==(const CensusPlace&, const CensusPlace&) = default;
};

struct OriginListing {
  enum class Kind { NotAsked, Listed, Unreadable } kind = Kind::NotAsked;
  std::map<std::string, std::string> heads;  // Listed: branch name to commit id
  std::string reason;                        // Unreadable: why
};

// A listing read at most once per census; a failure stays too.
struct BranchListing {
  enum class State { Empty, Filled, Failed } state = State::Empty;
  std::map<std::string, std::string> tips;  // Filled
  std::string failure;                      // Failed: the display text
};

// A holder of a census: the origin, or the index of one of its places.
struct HolderRef {
  std::optional<std::size_t> place;  // none: the origin
  static HolderRef origin() { return HolderRef{}; }
  static HolderRef at(std::size_t index) { return HolderRef{index}; }
  bool is_origin() const { return !place.has_value(); }
  friend bool operator==(const HolderRef&, const HolderRef&) = default;
};

struct Census {
  registry::ResolvedRepository repository;  // its checkout is the census checkout
  OriginListing origin_listing;
  std::vector<CensusPlace> places;
  std::vector<UnknownCause> problems;
  // One listing per place, filled on first ask (copies of a branch).
  mutable std::vector<BranchListing> place_branches;
  std::optional<std::string> base;
  std::optional<std::string> base_tip;
  std::optional<std::filesystem::path> objects_dir;
  // The census checkout's origin as it may be shown (credentials removed).
  std::optional<std::string> origin_url;
  std::optional<UnknownCause> failure;
  // Borrowed from the retirement context or the caller; a census cannot outlive them.
  const registry::Registry* registry = nullptr;
  std::span<const workspace::Record> session_records;
  std::span<const status::Recorded> streams;
  const trailers::TrailerKeys* trailer_keys = nullptr;
  mutable BranchListing origin_tracking;
  bool streams_unlisted = false;
  // How long an open session stays its agent's after its last use when nothing else holds it.
  std::chrono::nanoseconds use_floor = workspace::kDefaultUseFloor;

  // The census as a judgement reads it, made for the first branch judged and kept while the
  // census reads the same: copied for every branch, the journals made a pass cost records x branches.
  mutable std::shared_ptr<JudgeView> judge_view;

  const std::string& identity() const { return repository.identity; }
  std::filesystem::path checkout() const { return std::filesystem::path(repository.checkout); }
};

// What a census is taken from: borrowed, and alive as long as the census.
struct CensusInputs {
  const registry::Registry& registry;
  std::span<const workspace::Record> session_records;
  std::span<const status::Recorded> streams;
  const trailers::TrailerKeys& trailer_keys;
};

// Fails only when the identity text resolves to no registered checkout, or when the identity's
// run-root family directory cannot be named. A given filter keeps only the places it names.
Result<Census> take_census(const CensusInputs& inputs, std::string_view identity, CensusReach reach,
                           const std::optional<std::vector<std::filesystem::path>>& place_filter = std::nullopt);

BranchHolder branch_holder_of(const Census& census, const HolderRef& holder);

struct Subdirectory {
  std::filesystem::path path;
  std::string name;  // invalid UTF-8 replaced
  friend bool operator==(const Subdirectory&, const Subdirectory&) = default;
};

// The subdirectories of `dir` (links to directories included), sorted by path. A missing
// directory gives none; any other failure adds a "census" cause naming `dir`.
std::vector<Subdirectory> list_subdirectories(const std::filesystem::path& dir, std::vector<UnknownCause>& problems);

// True exactly when the directory can be listed and lists nothing.
bool is_empty_directory(const std::filesystem::path& path);

// A path as the platform shows it (invalid UTF-8 replaced).
std::string display_path(const std::filesystem::path& path);

// Whether the path's metadata can be read, links followed (a dangling link cannot).
bool path_readable(const std::filesystem::path& path);

// Paths compared component by component: repeated and trailing separators and "." do not count,
// ".." does (nothing is resolved).
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace korvel::retire
