#include "registry/repository_resolve.hpp"
#include "registry/visibility.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "git/hooks.hpp"
#include "git/runner.hpp"
#include "registry/identity_key.hpp"
#include "shell_words/shell_words.hpp"

namespace korvel::registry {
namespace {

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  bool absolute = !p.empty() && p[0] == '/';
  if (absolute) out.push_back("/");
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t at = p.find('/', start);
    if (at == std::string_view::npos) at = p.size();
    std::string_view part = p.substr(start, at - start);
    if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
    start = at + 1;
  }
  return out;
}

std::optional<std::string> canonical(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(text.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

Result<ResolvedRepository> answer(const Registry& registry, const std::string& alias, const Checkout& checkout) {
  auto id = registry.identities.find(checkout.identity);
  if (id == registry.identities.end())
    return Error::InvalidInput(fmt::format("registered checkout {} names identity {}, which the registry does not hold",
                                           alias, checkout.identity));
  return ResolvedRepository{checkout.identity,          alias,
                            checkout.path,              display_origin(id->second.origin),
                            id->second.gate,            id->second.visibility,
                            id->second.observation,     id->second.observed_at};
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

IdentityKey identity_key_of(const ResolvedRepository& repository) {
  return identity_key_parts(repository.identity, repository.origin);
}

IdentityKey identity_key_of(const Registry& registry, std::string_view identity) {
  auto id = registry.identities.find(std::string(identity));
  // The shown origin, as a resolution carries it, so both forms give one answer.
  return identity_key_parts(identity, id == registry.identities.end() ? std::string() : display_origin(id->second.origin));
}

Result<ResolvedRepository> resolve_repository(const Registry& registry, std::string_view text) {
  std::string typed(text);
  if (auto it = registry.checkouts.find(typed); it != registry.checkouts.end())
    return answer(registry, it->first, it->second);
  if (auto real = canonical(typed)) {
    for (const auto& [alias, c] : registry.checkouts)
      if (same_path(c.path, *real)) return answer(registry, alias, c);
    // A folder inside a checkout stands for the checkout, as `register` takes it: the top of the
    // work tree it lies in, the innermost directory above it that holds a ".git".
    for (std::filesystem::path level = *real; level.has_relative_path(); level = level.parent_path()) {
      struct stat st {};
      if (::lstat((level / ".git").c_str(), &st) != 0) continue;
      for (const auto& [alias, c] : registry.checkouts)
        if (same_path(c.path, level.string())) return answer(registry, alias, c);
      break;
    }
  }
  std::string key = registry.identities.count(typed) ? typed : parse_identity_key(text).key;
  for (const auto& [alias, c] : registry.checkouts)
    if (c.identity == key) return answer(registry, alias, c);
  if (registry.identities.count(key))
    return Error::InvalidInput(fmt::format("identity {} has no registered checkout", key));
  std::string aliases;
  for (const auto& [alias, c] : registry.checkouts) aliases += (aliases.empty() ? "" : ", ") + alias;
  return Error::InvalidInput(
      fmt::format("{} is not a registered repository; register it with `korvel register PATH`. Known checkouts: {}",
                  typed, aliases.empty() ? "none" : aliases));
}

Result<ResolvedRepository> identity_of_current_directory(const Registry& registry) {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return Error::InvalidInput(fmt::format("cannot read the current directory: {}", error::os_error_text(ec.value())));
  std::string dir = canonical(cwd.string()).value_or(cwd.string());
  for (std::filesystem::path level = dir;; level = level.parent_path()) {
    for (const auto& [alias, c] : registry.checkouts)
      if (same_path(c.path, level.string())) return resolve_repository(registry, alias);
    if (level == level.parent_path()) break;
  }
  return Error::InvalidInput(
      fmt::format("{} is not inside a registered checkout; register it with `korvel register PATH`", dir));
}

bool is_runnable_hook(const std::filesystem::path& candidate) {
  struct stat st{};
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(candidate.c_str(), X_OK) == 0;
}

MergePathGate merge_path_gate(const IdentityKey& key, const std::filesystem::path& checkout,
                              bool publishes_through_change_requests) {
  // The hooks every copy this program pushes from runs, not only the checkout's own directory.
  auto hook = git::merge_path_hook(checkout, "pre-push");
  if (hook.ok() && *hook) {
    auto hooks = git::merge_path_hooks(checkout);
    return PrePushHook{**hook, hooks.ok() && *hooks && (*hooks)->in_tree};
  }
  // Only a host this program can ask runs required checks it can stand behind.
  if (key.slug() && publishes_through_change_requests)
    return HostRequiredChecks{};
  return NoGate{};
}

std::optional<std::string> checkout_path_of_identity(const Registry& registry, std::string_view key) {
  for (const auto& [alias, c] : registry.checkouts)
    if (c.identity == key) return c.path;
  return std::nullopt;
}

std::vector<std::string> identities_with_checkouts(const Registry& registry, std::vector<std::string>& passed_over) {
  std::set<std::string_view> held;
  for (const auto& [alias, c] : registry.checkouts) held.insert(c.identity);
  std::vector<std::string> keys;
  for (const auto& [key, identity] : registry.identities) {
    if (held.count(key)) {
      keys.push_back(key);
      continue;
    }
    passed_over.push_back(fmt::format(
        "identity {} has no registered checkout, so it is passed over; `{}` in a checkout of it gives it one", key,
        shell_words::command_line({"korvel", "register", ".", "--origin", display_origin(identity.origin)})));
  }
  return keys;
}

}  // namespace korvel::registry
