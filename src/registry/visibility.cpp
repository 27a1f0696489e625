#include "registry/visibility.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "git/child.hpp"
#include "records/json.hpp"
#include "ids/ids.hpp"
#include "registry/identity_key.hpp"
#include "registry/resolve.hpp"
#include "registry/store.hpp"
#include "registry/unicode_text.hpp"

namespace korvel::registry {
namespace {

bool safe_path_segment(std::string_view part) {
  return part != "." && part != ".." && part.find_first_of("?#%/") == std::string_view::npos;
}

class GhHost final : public RemoteHost {
 public:
  GhHost(std::string owner, std::string name, std::chrono::nanoseconds limit)
      : owner_(std::move(owner)), name_(std::move(name)), limit_(limit) {}

  Result<Visibility> repository_visibility() override {
    const char* configured = std::getenv("KORVEL_GH");
    git::child::Spec spec;
    spec.program = configured && *configured ? configured : "gh";
    spec.args = {"api", fmt::format("repos/{}/{}", owner_, name_)};
    spec.limit = limit_;
    git::child::Outcome outcome = git::child::run(spec);
    std::string call = fmt::format("gh api repos/{}/{}", owner_, name_);
    if (!outcome.done) {
      if (outcome.fail == git::child::Fail::TimedOut)
        return Error::HostPrerequisiteMissing(fmt::format("{} did not answer within {}s and was stopped", call,
                                                          git::child::seconds_text(limit_)));
      return Error::HostPrerequisiteMissing(
          fmt::format("cannot run {}: {}", spec.program, error::os_error_text(outcome.err_no)));
    }
    const git::child::Finished& done = *outcome.done;
    if (done.code != 0) {
      std::string detail(trim_unicode_white_space(done.err));
      return Error::InvalidInput(
          fmt::format("{} failed (exit {}): {}", call, done.code, detail.empty() ? "<no output>" : detail));
    }
    auto doc = records::parse_json(done.out);
    if (!doc)
      return Error::InvalidInput(
          fmt::format("gh api answered about {}/{} with text that is not JSON: {}", owner_, name_, doc.error().display()));
    if (const records::Value* v = doc->find("visibility"); v && v->is_string()) {
      if (v->as_string() == "public") return Visibility::Public;
      if (v->as_string() == "private" || v->as_string() == "internal") return Visibility::Private;
    }
    if (const records::Value* p = doc->find("private"); p && p->is_bool())
      return p->as_bool() ? Visibility::Private : Visibility::Public;
    return Error::InvalidInput(fmt::format("gh api answered about {}/{} without its visibility", owner_, name_));
  }

 private:
  std::string owner_, name_;
  std::chrono::nanoseconds limit_;
};

}  // namespace

std::optional<std::string> repository_slug(std::string_view identity_key) {
  std::string_view k = identity_key;
  std::size_t a = k.find('/');
  if (a == std::string_view::npos) return std::nullopt;
  std::size_t b = k.find('/', a + 1);
  if (b == std::string_view::npos || k.find('/', b + 1) != std::string_view::npos) return std::nullopt;
  if (k.substr(0, a) != kGithubHost || b == a + 1 || b + 1 == k.size()) return std::nullopt;
  return std::string(k.substr(a + 1));
}

Result<std::unique_ptr<RemoteHost>> open_gh_host(std::string_view slug, std::chrono::nanoseconds limit) {
  std::size_t slash = slug.find('/');
  std::string_view owner = slash == std::string_view::npos ? slug : slug.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? std::string_view{} : slug.substr(slash + 1);
  if (slash == std::string_view::npos || owner.empty() || name.empty() || slug[0] == '-' ||
      contains_unicode_white_space(slug) || !safe_path_segment(owner) || !safe_path_segment(name))
    return Error::InvalidInput(fmt::format("{} does not name one repository as owner/name", slug));
  return std::unique_ptr<RemoteHost>(new GhHost(std::string(owner), std::string(name), limit));
}

HostOpener gh_host_opener(std::chrono::nanoseconds limit) {
  return [limit](std::string_view slug) { return open_gh_host(slug, limit); };
}

DeclaredVisibility no_declared_visibility() {
  return [](const Registry&, std::string_view, std::string_view) -> Result<std::optional<Visibility>> {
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

Result<VisibilityAnswer> repository_visibility(const HostOpener& open_host, std::string_view identity_key,
                                               const DeclaredVisibility& declared) {
  KORVEL_TRY_ASSIGN(Registry registry, load());
  std::string key(identity_key);
  std::string checkout = checkout_path_of_identity(registry, key).value_or("");
  KORVEL_TRY_ASSIGN(std::optional<Visibility> rule, declared(registry, key, checkout));
  if (rule && *rule != Visibility::Unknown) {
    KORVEL_TRY(record_observation(key, *rule, Observation::Override));
    return VisibilityAnswer{*rule, true};
  }
  auto stored = registry.identities.find(key);
  std::optional<std::string> slug = repository_slug(key);
  if (!slug) return VisibilityAnswer{stored == registry.identities.end() ? Visibility::Unknown : stored->second.visibility, false};
  auto host = open_host(*slug);
  if (host.ok()) {
    auto asked = (*host)->repository_visibility();
    if (asked.ok() && *asked != Visibility::Unknown) {
      KORVEL_TRY(record_observation(key, *asked, Observation::Host));
      return VisibilityAnswer{*asked, true};
    }
  }
  if (stored != registry.identities.end() &&
      !(stored->second.visibility == Visibility::Unknown && stored->second.observation == Observation::Unknown))
    KORVEL_TRY(record_observation(key, Visibility::Unknown, Observation::Unknown));
  return VisibilityAnswer{Visibility::Unknown, false};
}

Result<bool> treated_as_public(const HostOpener& open_host, std::string_view identity_key,
                               const DeclaredVisibility& declared) {
  KORVEL_TRY_ASSIGN(VisibilityAnswer answer, repository_visibility(open_host, identity_key, declared));
  if (answer.visibility == Visibility::Public) return true;
  return parse_identity_key(identity_key).hosted() && !answer.confirmed;
}

}  // namespace korvel::registry
