#include "retire/copies.hpp"

#include <system_error>

#include <fmt/format.h>

#include "git/history.hpp"
#include "git/native.hpp"
#include "native_refs/native_refs.hpp"
#include "git/read_cache.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "git/runner.hpp"
#include "git/verbs.hpp"
#include "workspace/clone_probe.hpp"
#include "workspace/session_holds.hpp"

namespace korvel::retire {

namespace fs = std::filesystem;

namespace {

// The origin's copy as the origin answered just now.
void take_origin_answer(const std::string& url, const Result<git::OriginBranchProbe>& probe, BranchCopies& out) {
  if (!probe.ok()) {
    out.problems.push_back(copy_cause(url, probe.error().fmt()));
  } else if (probe->kind == git::OriginBranchProbe::Kind::Present) {
    out.copies.push_back(BranchCopy{HolderRef::origin(), probe->id});
  } else if (probe->kind == git::OriginBranchProbe::Kind::Unanswered) {
    out.problems.push_back(copy_cause(url, "the origin could not be asked where the branch is"));
  }
}

// The origin's copy as the census's own answer gives it.
void seek_origin_copy(const Census& census, const std::string& branch, bool ask_origin, bool afresh,
                      BranchCopies& out) {
  const std::string& url = *census.origin_url;
  auto found = [&](const std::map<std::string, std::string>& map) {
    if (auto it = map.find(branch); it != map.end()) out.copies.push_back(BranchCopy{HolderRef::origin(), it->second});
  };
  if (!ask_origin) {
    const BranchListing& listing = origin_branches_cache(census);
    if (listing.state == BranchListing::State::Failed)
      out.problems.push_back(copy_cause(url, "the origin's remote-tracking branches: " + listing.failure));
    else found(listing.tips);
    return;
  }
  if (!afresh) {
    switch (census.origin_listing.kind) {
      case OriginListing::Kind::Listed: found(census.origin_listing.heads); break;
      case OriginListing::Kind::Unreadable: out.problems.push_back(copy_cause(url, census.origin_listing.reason)); break;
      case OriginListing::Kind::NotAsked:
        out.problems.push_back(copy_cause(url, "the origin was not asked where the branch is"));
        break;
    }
    return;
  }
  take_origin_answer(url, git::branch_exists_on_origin(census.checkout(), branch), out);
}

}  // namespace

namespace {

// A place git cannot read: unknown only for a branch it may hold. One with no object store (a
// clone cut short) holds no commit; one whose refs its own files still read holds only those.
HolderCopy unreadable_place(const fs::path& path, const std::string& branch, const std::string& failure) {
  if (workspace::has_no_object_store(path)) return NoCopy{};
  if (git::read_fresh([&] { return git::native::ref_listed(path, git::branch_ref(branch)); }) == git::native::Tri::No)
    return NoCopy{};
  return CopyUnreadable{failure};
}

// What is to be done about a place that cannot be read, after git's own words.
std::string unreadable_text(const fs::path& place, const std::string& failure) {
  return fmt::format(
      "{}; git cannot read {}, so whether it holds the branch is unknown: repair it (`git -C {} fsck` says what is "
      "wrong), or remove it once nothing in it is needed, and the branch is judged again",
      failure, place.string(), place.string());
}

BranchCopies local_copies(const Census& census, const std::string& branch, bool afresh) {
  BranchCopies out;
  out.problems = census.problems;
  for (std::size_t i = 0; i < census.places.size(); ++i) {
    HolderCopy copy = judge_holder_copy(census, i, branch, afresh);
    if (const auto* tip = std::get_if<std::string>(&copy)) out.copies.push_back(BranchCopy{HolderRef::at(i), *tip});
    else if (const auto* bad = std::get_if<CopyUnreadable>(&copy))
      out.problems.push_back(
          cause_from_message("copy", census.places[i].path, unreadable_text(census.places[i].path, bad->text)));
  }
  return out;
}

}  // namespace

BranchCopies branch_copies(const Census& census, const std::string& branch, bool ask_origin, bool afresh) {
  BranchCopies out = local_copies(census, branch, afresh);
  if (census.origin_url) seek_origin_copy(census, branch, ask_origin, afresh, out);
  return out;
}

BranchCopies branch_copies_now(const Census& census, const std::string& branch,
                               const Result<git::OriginBranchProbe>& origin_now) {
  BranchCopies out = local_copies(census, branch, true);
  if (census.origin_url) take_origin_answer(*census.origin_url, origin_now, out);
  return out;
}

HolderCopy judge_holder_copy(const Census& census, std::size_t place, const std::string& branch, bool afresh) {
  const fs::path& path = census.places.at(place).path;
  if (afresh) {
    // A place that is gone reads as no copy here too, as it does without `afresh`; otherwise
    // a slot without clone would look like a copy that moved.
    auto probe = git::read_fresh([&] { return git::branch_tip_exact(path, branch); });
    switch (probe.kind) {
      case git::BranchTipProbe::Kind::Tip: return probe.text;
      case git::BranchTipProbe::Kind::Missing: return NoCopy{};
      case git::BranchTipProbe::Kind::Unreadable: return unreadable_place(path, branch, probe.text);
    }
    return NoCopy{};
  }
  if (!path_readable(path)) return NoCopy{};
  const BranchListing& listing = sorted_refs_cache(census, place);
  if (listing.state == BranchListing::State::Failed) return unreadable_place(path, branch, listing.failure);
  auto it = listing.tips.find(branch);
  if (it == listing.tips.end()) return NoCopy{};
  if (!workspace::parse_object_id(it->second)) return NoCopy{};
  return it->second;
}

const BranchListing& sorted_refs_cache(const Census& census, std::size_t place) {
  BranchListing& cell = census.place_branches.at(place);
  if (cell.state != BranchListing::State::Empty) return cell;
  auto tips = git::local_branch_tips(census.places.at(place).path);
  if (!tips.ok()) {
    cell.state = BranchListing::State::Failed;
    cell.failure = tips.error().fmt();
    return cell;
  }
  cell.state = BranchListing::State::Filled;
  for (auto& t : *tips) cell.tips.emplace(std::move(t.name), std::move(t.tip));
  return cell;
}

std::map<std::string, std::string> parse_origin_tracking(std::string_view text) {
  constexpr std::string_view kPrefix = "refs/remotes/origin/";
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto nul = line.find('\0');
    if (nul == std::string_view::npos) continue;
    std::string_view ref = line.substr(0, nul);
    if (!ref.starts_with(kPrefix)) continue;
    ref.remove_prefix(kPrefix.size());
    if (ref == "HEAD") continue;
    out.emplace(std::string(ref), std::string(line.substr(nul + 1)));
  }
  return out;
}

const BranchListing& origin_branches_cache(const Census& census) {
  BranchListing& cell = census.origin_tracking;
  if (cell.state != BranchListing::State::Empty) return cell;
  const fs::path checkout = census.checkout();
  if (auto native = native_refs::origin_remote_refs(checkout)) {
    cell.state = BranchListing::State::Filled;
    cell.tips = std::move(*native);
    return cell;
  }
  auto out = git::origin_tracking_refs_checked(checkout);
  if (!out.ok()) {
    cell.state = BranchListing::State::Failed;
    cell.failure = out.error().fmt();
    return cell;
  }
  cell.state = BranchListing::State::Filled;
  cell.tips = parse_origin_tracking(out->out);
  return cell;
}

std::optional<fs::path> repository_holding_copy(const Census& census, const BranchCopy& copy,
                                                const std::string& branch, bool fetch_allowed) {
  if (!copy.holder.is_origin()) return census.places.at(*copy.holder.place).path;
  for (std::size_t i = 0; i < census.places.size(); ++i) {
    HolderCopy own = judge_holder_copy(census, i, branch, false);
    if (const auto* tip = std::get_if<std::string>(&own); tip && *tip == copy.tip) return census.places[i].path;
  }
  const fs::path checkout = census.checkout();
  const std::string commit = copy.tip + "^{commit}";
  for (const auto& place : census.places) {
    if (!path_readable(place.path)) continue;
    std::optional<fs::path> store;
    if (!same_components(place.path, checkout)) store = census.objects_dir;
    if (git::object_exists(git::RepoPair(place.path, store), commit)) return place.path;
  }
  if (fetch_allowed) {
    auto fetched = git::fetch_branch_locked(checkout, branch);
    if (fetched.ok() && *fetched && git::object_exists(git::RepoPair(checkout), commit)) return checkout;
  }
  return std::nullopt;
}

std::vector<BranchHolder> branch_holders_of(const Census& census, const std::vector<BranchCopy>& copies) {
  std::vector<BranchHolder> out;
  out.reserve(copies.size());
  for (const auto& c : copies) out.push_back(branch_holder_of(census, c.holder));
  return out;
}

}  // namespace korvel::retire
