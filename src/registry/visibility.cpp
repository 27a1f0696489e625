#include "registry/visibility.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "records/json.hpp"
#include "ids/ids.hpp"
#include "registry/identity_key.hpp"
#include "registry/public_destination.hpp"
#include "registry/repository_resolve.hpp"
#include "registry/store.hpp"

namespace korvel::registry {

std::optional<std::string> repository_slug(std::string_view identity_key) {
  std::string_view k = identity_key;
  std::size_t a = k.find('/');
  if (a == std::string_view::npos) return std::nullopt;
  std::size_t b = k.find('/', a + 1);
  if (b == std::string_view::npos || k.find('/', b + 1) != std::string_view::npos) return std::nullopt;
  const IdentityKey parts{std::string(k), std::string(k.substr(0, a)), std::string(k.substr(a + 1, b - a - 1)),
                          std::string(k.substr(b + 1))};
  return parts.slug();
}

namespace {

// What the host answered this process, by identity key: asked once a command.
std::map<std::string, Visibility>& host_answers() {
  static std::map<std::string, Visibility> answers;
  return answers;
}
std::mutex& host_answers_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

DeclaredVisibility no_declared_visibility() {
  return [](const Registry&, const IdentityKey&, std::string_view) -> Result<std::optional<Visibility>> {
    return std::optional<Visibility>{};
  };
}

Result<void> record_observation(std::string_view identity_key, Visibility visibility, Observation observation) {
  KORVEL_TRY_ASSIGN(Registry registry, load());
  std::string key(identity_key);
  if (!registry.identities.count(key)) return ok();
  return update([&](Registry& r) -> Result<void> {
    auto it = r.identities.find(key);
    if (it == r.identities.end()) return ok();
    it->second.visibility = visibility;
    it->second.observation = observation;
    if (observation == Observation::Unknown) it->second.observed_at.reset();
    else it->second.observed_at = ids::timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
    return ok();
  });
}

Result<VisibilityAnswer> repository_visibility(const HostOpener& open_host, const IdentityKey& identity,
                                               const DeclaredVisibility& declared) {
  KORVEL_TRY_ASSIGN(Registry registry, load());
  const std::string& key = identity.key;
  std::string checkout = checkout_path_of_identity(registry, key).value_or("");
  KORVEL_TRY_ASSIGN(std::optional<Visibility> rule, declared(registry, identity, checkout));
  if (rule && *rule != Visibility::Unknown) {
    KORVEL_TRY(record_observation(key, *rule, Observation::Override));
    return VisibilityAnswer{*rule, true};
  }
  auto stored = registry.identities.find(key);
  std::optional<std::string> slug = identity.slug();
  if (!slug) return VisibilityAnswer{stored == registry.identities.end() ? Visibility::Unknown : stored->second.visibility, false};
  std::optional<std::string> failure;
  auto host = open_host(*slug);
  if (host.ok()) {
    auto asked = (*host)->repository_visibility();
    if (asked.ok() && *asked != Visibility::Unknown) {
      {
        std::lock_guard<std::mutex> hold(host_answers_lock());
        host_answers()[key] = *asked;
      }
      KORVEL_TRY(record_observation(key, *asked, Observation::Host));
      return VisibilityAnswer{*asked, true};
    }
    if (!asked.ok()) failure = asked.error().message();
  } else {
    failure = host.error().message();
  }
  if (stored != registry.identities.end() &&
      !(stored->second.visibility == Visibility::Unknown && stored->second.observation == Observation::Unknown))
    KORVEL_TRY(record_observation(key, Visibility::Unknown, Observation::Unknown));
  return VisibilityAnswer{Visibility::Unknown, false, std::move(failure)};
}

Result<Visibility> current_visibility(const HostOpener& open_host, const IdentityKey& key) {
  {
    std::lock_guard<std::mutex> hold(host_answers_lock());
    if (auto it = host_answers().find(key.key); it != host_answers().end()) return it->second;
  }
  KORVEL_TRY_ASSIGN(VisibilityAnswer answer, repository_visibility(open_host, key));
  return answer.visibility;
}

Result<bool> treated_as_public(const HostOpener& open_host, const IdentityKey& key,
                               const DeclaredVisibility& declared, std::optional<bool> urls_local) {
  KORVEL_TRY_ASSIGN(VisibilityAnswer answer, repository_visibility(open_host, key, declared));
  if (answer.visibility == Visibility::Public) return true;
  // A remote whose visibility cannot be learnt may be anyone's: only a place on this machine is
  // kept home.
  return !stays_local(key, urls_local) && !answer.confirmed;
}

}  // namespace korvel::registry
