#include "status/locate.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "git/refs.hpp"
#include "registry/registered_key.hpp"
#include "status/landing_status.hpp"
#include "workspace/places.hpp"

namespace korvel::status {

namespace {

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool holds_branch(const std::filesystem::path& place, const std::string& branch) {
  return git::is_work_tree(place) && git::ref_exists(place, "refs/heads/" + branch);
}

const workspace::Record* session_at(const std::vector<workspace::Record>& sessions, const std::filesystem::path& path) {
  for (const auto& r : sessions)
    if (registry::same_path(r.clone.string(), path.string())) return &r;
  return nullptr;
}

// A pool slot's clone serves one session after another: the one on this branch speaks for it,
// an open one before a closed one.
const workspace::Record* session_on_branch_at(const std::vector<workspace::Record>& sessions,
                                              const std::filesystem::path& path, const std::string& branch) {
  const workspace::Record* found = nullptr;
  for (const auto& r : sessions) {
    if (!r.slot || r.branch != branch || !registry::same_path(r.clone.string(), path.string())) continue;
    if (!found || (r.state == workspace::SessionState::Open && found->state != workspace::SessionState::Open))
      found = &r;
  }
  return found;
}

void add_once(std::vector<WorkCandidate>& out, WorkCandidate candidate) {
  if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(std::move(candidate));
}

}  // namespace

std::string_view copy_holder_word(CopyHolder holder) {
  switch (holder) {
    case CopyHolder::PublicationCheckout:
      return "publication-checkout";
    case CopyHolder::RegisteredCheckout:
      return "registered-checkout";
    case CopyHolder::RunClone:
      return "run-clone";
  }
  return "run-clone";
}

std::optional<std::uint32_t> slot_of_clone(const std::filesystem::path& place) {
  std::filesystem::path clone = place.lexically_normal();
  if (clone.filename().empty()) clone = clone.parent_path();
  const std::filesystem::path slot = clone.parent_path();
  if (clone.filename() != "clone" || slot.parent_path().filename() != "pool") return std::nullopt;
  const std::string n = slot.filename().string();
  if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(n));
}

Result<std::vector<BranchCopy>> branch_copies(const registry::Registry& registry,
                                              const registry::ResolvedRepository& resolved, const std::string& branch,
                                              const std::vector<workspace::Record>& sessions) {
  KORVEL_TRY_ASSIGN(auto places, workspace::identity_checkouts(registry, resolved));
  std::vector<BranchCopy> out;
  for (const auto& place : places) {
    if (!holds_branch(place, branch)) continue;
    BranchCopy copy;
    copy.path = place;
    if (registry::same_path(place.string(), resolved.checkout)) {
      copy.holder = CopyHolder::PublicationCheckout;
    } else {
      const bool registered = std::any_of(registry.checkouts.begin(), registry.checkouts.end(), [&](const auto& c) {
        return registry::same_path(c.second.path, place.string());
      });
      copy.holder = registered ? CopyHolder::RegisteredCheckout : CopyHolder::RunClone;
    }
    const bool slot = copy.holder == CopyHolder::RunClone && slot_of_clone(place);
    const auto* record = slot ? session_on_branch_at(sessions, place, branch) : session_at(sessions, place);
    if (record) copy.session = record->token;
    out.push_back(std::move(copy));
  }
  return out;
}

std::vector<std::string> identity_keys_to_search(const registry::Registry& registry,
                                                 const std::optional<std::string>& named) {
  std::vector<std::string> keys;
  for (const auto& [alias, checkout] : registry.checkouts)
    if (!named || checkout.identity == *named) keys.push_back(checkout.identity);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

Result<std::vector<WorkCandidate>> branch_holders(const registry::Registry& registry, const std::string& branch,
                                                  const std::optional<std::string>& named) {
  std::vector<WorkCandidate> out;
  for (const auto& key : identity_keys_to_search(registry, named)) {
    KORVEL_TRY_ASSIGN(auto resolved, registry::resolve_repository(registry, key));
    KORVEL_TRY_ASSIGN(auto places, workspace::identity_checkouts(registry, resolved));
    for (const auto& place : places) {
      if (!holds_branch(place, branch)) continue;
      out.push_back(WorkCandidate{key, branch});
      break;
    }
  }
  return out;
}

namespace {

// Whether a merge recorded without its head is on the identity's default branch.
bool merge_on_default_branch(const registry::Registry& registry, const std::string& key,
                             const fold::RecordedLanding& landing) {
  auto resolved = registry::resolve_repository(registry, key);
  if (!resolved.ok()) return false;
  auto base = git::default_branch_of_origin(resolved->checkout);
  if (!base.ok()) return false;
  return merge_in_base(resolved->checkout, *base, landing);
}

}  // namespace

Result<std::vector<WorkCandidate>> commits_recorded_in_streams(const registry::Registry& registry,
                                                               const std::vector<Recorded>& summaries,
                                                               const std::string& commit,
                                                               const std::optional<std::string>& named) {
  const std::string wanted = ascii_lower(commit);
  std::vector<WorkCandidate> out;
  for (const auto& summary : summaries) {
    if (!summary.branch) continue;
    for (const auto& [key, proofs] : summary.proofs) {
      if (!proofs.landing) continue;
      // Object ids are one value in either letter case, so the recorded one is lowered too.
      const std::string recorded = ascii_lower(proofs.landing->value.commit.text);
      if (recorded.size() < wanted.size() || recorded.compare(0, wanted.size(), wanted) != 0) continue;
      const std::string& branch = *summary.branch;
      if (!git::is_acceptable_branch_name(branch)) continue;
      const std::string& identity = std::visit([](const auto& k) -> const std::string& {
        if constexpr (std::is_same_v<std::decay_t<decltype(k)>, fold::LabelledScope>) return k.label;
        else return k.identity;
      }, key);
      if (auto registered = registry::registered_key_ignoring_case(registry.identities, identity)) {
        if (named && *registered != *named) continue;
        if (!proofs.landing->value.head && !merge_on_default_branch(registry, *registered, proofs.landing->value))
          continue;
        add_once(out, WorkCandidate{*registered, branch});
        continue;
      }
      KORVEL_TRY_ASSIGN(auto holders, branch_holders(registry, branch, named));
      if (holders.empty()) {
        std::optional<fold::Stamped<fold::Opened>> opening;
        for (const auto& [k, p] : summary.proofs)
          if (p.opened && (!opening || !(p.opened->at.text < opening->at.text))) opening = p.opened;
        std::optional<std::string> address;
        if (opening) address = opening->value.url;
        holders = retirements_of_branch_since(summaries, branch, proofs.landing->at.text, address, named);
      }
      for (auto& h : holders) add_once(out, std::move(h));
    }
  }
  return out;
}

std::string unreadable_copy_note(const std::filesystem::path& path, const std::string& reason,
                                 const std::vector<workspace::Record>& sessions) {
  const auto* record = session_at(sessions, path);
  const std::string place = record ? fmt::format("the run clone of session {} at {}", record->token, path.string())
                                   : fmt::format("the copy at {}", path.string());
  return fmt::format(
      "{} could not be read by git ({}), so nothing it holds is in this answer; every other copy of this identity's "
      "work was still read",
      place, reason);
}

}  // namespace korvel::status
