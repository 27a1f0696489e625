/*
 * Takes stock of one identity: its base, what its origin answers, and the places on this host that
 * may hold its branches. `take_census` resolves the repository first, since the rest works from
 * its checkout, then fetches if asked, lists the origin, learns the base tip and collects the
 * places. Most failures along the way are stored in the census as a `failure`, a listing's
 * `reason` or an entry in `problems`, and the work goes on. Place indexes are settled only after
 * the filter has run, and holders refer to places by those indexes.
 */
#include "retire/census.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "error/error.hpp"
#include "git/history.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "pool/listing.hpp"
#include "registry/identity_key.hpp"
#include "utf8/utf8.hpp"
#include "workspace/run_roots.hpp"

namespace korvel::retire {

namespace fs = std::filesystem;

std::string display_path(const fs::path& path) { return utf8::lossy(path.native()); }

bool same_components(const fs::path& a, const fs::path& b) { return registry::same_path(a.native(), b.native()); }

// A directory that cannot be listed gives false, so callers treat it as holding something and keep
// it as a place.
bool is_empty_directory(const fs::path& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return false;
  return it == fs::directory_iterator();
}

std::vector<Subdirectory> list_subdirectories(const fs::path& dir, std::vector<UnknownCause>& problems) {
  std::vector<Subdirectory> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory)
      problems.push_back(cause_from_message("census", dir, error::os_error_text(ec.value())));
    return out;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    std::error_code sec;
    const auto status = fs::status(p, sec);  // links followed: a dangling one is passed over
    if (sec || !fs::is_directory(status)) continue;
    out.push_back(Subdirectory{p, utf8::lossy(p.filename().native())});
  }
  // A failed step can leave the iterator at its end, which stops the loop before the check inside
  // it; hence this second look. The subdirectories found until then are still returned.
  if (ec) problems.push_back(cause_from_message("census", dir, error::os_error_text(ec.value())));
  // Directory iteration has no fixed order, so sorting makes the result repeatable.
  std::sort(out.begin(), out.end(), [](const Subdirectory& a, const Subdirectory& b) { return a.path < b.path; });
  return out;
}

BranchHolder branch_holder_of(const Census& census, const HolderRef& holder) {
  if (holder.is_origin()) return BranchHolder{HolderKind::Origin, census.origin_url.value_or("")};
  // The index must come from this same census: `at` throws when it is out of range.
  const CensusPlace& place = census.places.at(*holder.place);
  return BranchHolder{place.kind, display_path(place.path)};
}

bool path_readable(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  return !ec;
}

namespace {

bool listed_already(const std::vector<CensusPlace>& places, const fs::path& path) {
  return std::any_of(places.begin(), places.end(), [&](const CensusPlace& p) { return same_components(p.path, path); });
}

// The origin's commit for the base, or why it is not known.
void learn_base_tip(Census& census, CensusReach reach, const std::optional<Error>& fetch_error) {
  const fs::path checkout = census.checkout();
  // The caller must have set `census.base`; `take_census` calls this only on that branch.
  const std::string& base = *census.base;
  if (reach == CensusReach::None) {
    census.base_tip = git::resolve_commit(checkout, "refs/remotes/origin/" + base);
  } else if (!fetch_error && census.origin_url && census.origin_listing.kind == OriginListing::Kind::Listed) {
    // A base missing from the listing leaves the tip unset and ends in the last of the messages
    // below.
    auto it = census.origin_listing.heads.find(base);
    if (it != census.origin_listing.heads.end()) {
      // The listing gives an id whose object the checkout may lack, above all with `Ask`, which
      // fetches nothing beforehand. The branch is then fetched once, and the fetch's own result is
      // ignored because the second existence check decides.
      const std::string commit = it->second + "^{commit}";
      if (!git::object_exists(git::RepoPair(checkout), commit)) (void)git::fetch_branch_locked(checkout, base);
      if (git::object_exists(git::RepoPair(checkout), commit)) census.base_tip = it->second;
    }
  }
  if (census.base_tip) return;
  std::string error;
  // The fetch error comes first because it alone made the code above pass over the listing, even a
  // good one.
  if (fetch_error) error = fmt::format("fetching the origin: {}", fetch_error->fmt());
  else if (census.origin_listing.kind == OriginListing::Kind::Unreadable)
    error = fmt::format("listing the origin's branches: {}", census.origin_listing.reason);
  else error = fmt::format("where the origin has {} could not be read", base);
  census.failure = cause_from_message("census", checkout, std::move(error));
}

// The order matters: the census checkout comes first, then other registered checkouts, slots, run
// clones and last the clones in session records. The registered checkouts and the session clones
// are checked against the places already there, so one path reached both ways is kept in its
// earlier role.
void add_places(Census& census, const fs::path& family) {
  const fs::path checkout = census.checkout();
  census.places.push_back(CensusPlace{checkout, std::nullopt, HolderKind::Checkout});
  for (const auto& [alias, c] : census.registry->checkouts) {
    if (c.identity != census.identity() || listed_already(census.places, c.path)) continue;
    census.places.push_back(CensusPlace{fs::path(c.path), std::nullopt, HolderKind::Checkout});
  }

  std::vector<std::pair<std::uint32_t, fs::path>> slots;
  // Subdirectories whose name gives no slot number are passed over.
  for (const auto& sub : list_subdirectories(family / "pool", census.problems))
    if (auto n = pool::slot_number_of(sub.name)) slots.emplace_back(*n, sub.path);
  // Sorted by number, because text order would put 10 ahead of 2; equal numbers keep their path
  // order.
  std::stable_sort(slots.begin(), slots.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [n, dir] : slots) census.places.push_back(CensusPlace{dir / "clone", dir, HolderKind::Slot});

  for (const auto& sub : list_subdirectories(family / "runs", census.problems)) {
    const fs::path clone = sub.path / "clone";
    // An empty clone directory holds no branches and is left out, while one that exists but cannot
    // be listed is kept.
    if (path_readable(clone) && !is_empty_directory(clone))
      census.places.push_back(CensusPlace{clone, std::nullopt, HolderKind::RunClone});
  }

  for (const auto& record : census.session_records) {
    // Adds only clones that the pool and runs listings did not already reach.
    if (record.identity != census.identity() || listed_already(census.places, record.clone)) continue;
    if (!path_readable(record.clone)) continue;
    if (record.slot) {
      // For a session with a slot, the record's run root is the slot directory. Its clone is added
      // even when empty, as the pool's slots are above.
      census.places.push_back(CensusPlace{record.clone, record.run_root, HolderKind::Slot});
    } else if (!is_empty_directory(record.clone)) {
      census.places.push_back(CensusPlace{record.clone, std::nullopt, HolderKind::RunClone});
    }
  }
}

}  // namespace

Result<Census> take_census(const CensusInputs& inputs, std::string_view identity, CensusReach reach,
                           const std::optional<std::vector<fs::path>>& place_filter) {
  Census census;
  KORVEL_TRY_ASSIGN(census.repository, registry::resolve_repository(inputs.registry, identity));
  census.registry = &inputs.registry;
  census.session_records = inputs.session_records;
  census.streams = inputs.streams;
  // An open session is its agent's while used within the floor, though nothing holds it at
  // this moment; the holdings test hands in the floor of the query that asks (the sweep's own).
  census.use_floor = workspace::kDefaultUseFloor;
  census.trailer_keys = &inputs.trailer_keys;
  const fs::path checkout = census.checkout();

  std::optional<Error> fetch_error;
  if (reach == CensusReach::Fetch) {
    // A failed fetch does not end the census; the error is kept for `learn_base_tip` to report.
    if (auto fetched = git::fetch_origin_locked(checkout); !fetched.ok()) fetch_error = fetched.error();
  }
  auto base = git::default_branch_of_origin(checkout);
  if (auto url = git::origin_url(checkout); url.ok()) census.origin_url = registry::display_origin(*url);

  // Without an origin URL the listing stays `NotAsked`, which is distinct from an origin that was
  // asked and could not answer.
  if (reach != CensusReach::None && census.origin_url) {
    auto heads = git::origin_heads(checkout);
    if (!heads.ok()) {
      // Two ways of having no answer end as `Unreadable`: the call failed, or it succeeded without
      // a listing. An origin with no branches is neither; it is `Listed` with an empty map.
      census.origin_listing = OriginListing{OriginListing::Kind::Unreadable, {}, heads.error().fmt()};
    } else if (!*heads) {
      census.origin_listing =
          OriginListing{OriginListing::Kind::Unreadable, {}, "it could not be asked which branches it has"};
    } else {
      census.origin_listing = OriginListing{OriginListing::Kind::Listed, std::move(**heads), {}};
    }
  }

  // Without a base there is no tip to look for, so both stay unset and the places are still
  // collected.
  if (!base.ok()) {
    census.failure = cause_from_message(
        "census", checkout, fmt::format("which branch the origin's HEAD names: {}", base.error().fmt()));
  } else {
    census.base = *base;
    learn_base_tip(census, reach, fetch_error);
  }

  KORVEL_TRY_ASSIGN(const fs::path family, workspace::run_root_family_dir(census.identity()));
  add_places(census, family);
  // An empty filter removes every place, whereas no filter keeps them all.
  if (place_filter) {
    std::erase_if(census.places, [&](const CensusPlace& place) {
      return std::none_of(place_filter->begin(), place_filter->end(),
                          [&](const fs::path& kept) { return same_components(kept, place.path); });
    });
  }
  // Sized after the filter so that index i here belongs to `places[i]`; removing a place later
  // would shift the two apart.
  census.place_branches.assign(census.places.size(), BranchListing{});
  if (auto objects = git::objects_dir(checkout); objects.ok()) census.objects_dir = *objects;
  return census;
}

}  // namespace korvel::retire
