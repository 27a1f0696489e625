#include "workspace/places.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "text/quote.hpp"
#include "workspace/session_store.hpp"

namespace korvel::workspace {

namespace fs = std::filesystem;

std::vector<fs::path> checkout_places(const registry::Registry& registry, const registry::ResolvedRepository& resolved,
                                      const std::vector<Record>& records) {
  std::vector<fs::path> places;
  auto add = [&](const fs::path& candidate) {
    // An empty path would make git work in the current directory.
    if (candidate.empty()) return;
    const std::string text = candidate.string();
    bool seen = std::any_of(places.begin(), places.end(),
                            [&](const fs::path& p) { return registry::same_path(p.string(), text); });
    if (!seen) places.push_back(candidate);
  };
  add(resolved.checkout);
  for (const auto& [alias, checkout] : registry.checkouts) {
    if (checkout.identity == resolved.identity) add(checkout.path);
  }
  for (const Record& record : records) {
    if (record.identity == resolved.identity) add(record.clone);
  }
  return places;
}

Result<std::vector<fs::path>> identity_checkouts(const registry::Registry& registry,
                                                 const registry::ResolvedRepository& resolved) {
  KORVEL_TRY_ASSIGN(std::vector<Record> records, list_session_records());
  return checkout_places(registry, resolved, records);
}

Result<std::vector<fs::path>> open_run_roots() {
  KORVEL_TRY_ASSIGN(std::vector<Record> records, list_session_records());
  std::vector<fs::path> roots;
  for (const Record& record : records) {
    if (record.state == SessionState::Open) roots.push_back(record.run_root);
  }
  return roots;
}

Result<fs::path> execution_checkout(const std::map<std::string, registry::Checkout>& checkouts,
                                    const registry::ResolvedRepository& resolved,
                                    const std::optional<std::string>& name) {
  if (!name) return fs::path(resolved.checkout);
  auto it = checkouts.find(*name);
  if (it == checkouts.end())
    return Error::InvalidInput(fmt::format("{} is not a registered checkout", text::quoted(*name)));
  if (it->second.identity != resolved.identity)
    return Error::InvalidInput(fmt::format("execution checkout {} belongs to identity {}, not to {}",
                                           text::quoted(*name), text::quoted(it->second.identity),
                                           text::quoted(resolved.identity)));
  return fs::path(it->second.path);
}

}  // namespace korvel::workspace
