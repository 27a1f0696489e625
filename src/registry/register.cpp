#include "registry/register.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "git/runner.hpp"
#include "git/verbs.hpp"
#include "registry/identity_key.hpp"
#include "registry/store.hpp"
#include "registry/unicode_text.hpp"
#include "shell_words/shell_words.hpp"
#include "text/quote.hpp"

namespace korvel::registry {
namespace {

bool is_file(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool entry_exists(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

// The top level of the checkout `dir` lies in; none when it lies in no work tree. A git that
// could not be run or read is an error, not a sign that there is no checkout.
Result<std::optional<std::filesystem::path>> work_tree_top(const std::filesystem::path& dir) {
  KORVEL_TRY_ASSIGN(git::GitOutput r, git::work_tree_top_level(dir));
  if (r.code != 0) return std::optional<std::filesystem::path>{};
  std::string top(trim_unicode_white_space(r.out));
  if (top.empty() || top.find('\n') != std::string::npos) return std::optional<std::filesystem::path>{};
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(top.c_str(), nullptr), &std::free);
  return std::optional<std::filesystem::path>(std::filesystem::path(real ? std::string(real.get()) : top));
}

Result<std::string> origin_url(const std::filesystem::path& dir) {
  KORVEL_TRY_ASSIGN(git::GitOutput out, git::origin_get_url(dir));
  if (out.code != 0)
    return Error::InvalidInput(fmt::format(
        "cannot register {}: it has no remote named origin, so its hosted repository is unknown; add one (`git "
        "remote add origin URL`) or name it with `--origin URL`",
        text::escaped_controls(dir.string())));
  std::string url(trim_unicode_white_space(out.out));
  if (url.empty() || url.find('\n') != std::string::npos)
    return Error::InvalidInput("git remote get-url origin returned an unusable URL");
  return url;
}

}  // namespace

std::string propose_gate(const std::filesystem::path& dir) {
  if (is_file(dir / "justfile") || is_file(dir / "Justfile")) return "just gate";
  if (is_file(dir / "Makefile")) return "make check";
  if (entry_exists(dir / "package.json")) return "npm test";
  if (entry_exists(dir / "Cargo.toml")) return "cargo test";
  if (entry_exists(dir / "pyproject.toml")) return "pytest";
  return kNoGate;
}

std::string alias_of(const std::filesystem::path& canonical) {
  std::string name = canonical.filename().string();
  return lossy_utf8(name.empty() ? canonical.string() : name);
}

Result<ResolvedRepository> record_checkout(std::string_view path, const std::optional<std::string>& origin,
                                             const HostOpener& open_host, const DeclaredVisibility& declared) {
  std::string typed(path);
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(typed.c_str(), nullptr), &std::free);
  if (!real)
    return Error::InvalidInput(
        fmt::format("cannot register {}: {}", text::escaped_controls(typed), error::os_error_text(errno)));
  std::filesystem::path dir = real.get();
  KORVEL_TRY_ASSIGN(std::optional<std::filesystem::path> top, work_tree_top(dir));
  if (!top)
    return Error::InvalidInput(fmt::format("{} is not a git checkout", text::escaped_controls(dir.string())));
  // A folder inside a checkout stands for the checkout: sessions clone and publish the whole of it.
  if (*top != dir) {
    std::fputs(fmt::format("korvel: {} lies inside the checkout {}, so that checkout is registered\n",
                           text::escaped_controls(dir.string()), text::escaped_controls(top->string()))
                   .c_str(),
               stderr);
    std::fflush(stderr);
    dir = *top;
  }
  std::string url;
  if (origin) {
    url = *origin;
  } else {
    KORVEL_TRY_ASSIGN(url, origin_url(dir));
  }
  std::string key = parse_identity_key(url).key;
  std::string gate = propose_gate(dir);
  std::string alias = alias_of(dir);
  std::optional<Checkout> replaced;
  std::string replaced_origin;
  bool orphaned = false;
  // Whether the alias's new checkout is the only one of its identity: taking the alias back would
  // then leave that identity with none.
  bool sole = false;
  KORVEL_TRY(update([&](Registry& r) -> Result<void> {
    auto it = r.identities.find(key);
    if (it == r.identities.end()) r.identities.emplace(key, Identity{display_origin(url), gate});
    else if (it->second.gate == kNoGate && gate != kNoGate) it->second.gate = gate;
    replaced.reset();
    // Another directory under the alias, or this one registered before under another identity.
    if (auto old = r.checkouts.find(alias);
        old != r.checkouts.end() && (old->second.path != dir.string() || old->second.identity != key))
      replaced = old->second;
    if (replaced) {
      auto was = r.identities.find(replaced->identity);
      replaced_origin = was == r.identities.end() ? std::string() : was->second.origin;
    }
    r.checkouts.insert_or_assign(alias, Checkout{dir.string(), key});
    orphaned = replaced && replaced->identity != key &&
               std::none_of(r.checkouts.begin(), r.checkouts.end(),
                            [&](const auto& c) { return c.second.identity == replaced->identity; });
    sole = std::count_if(r.checkouts.begin(), r.checkouts.end(),
                         [&](const auto& c) { return c.second.identity == key; }) == 1;
    return ok();
  }));
  auto left_without = [&] {
    return orphaned ? fmt::format("; the identity {} has no registered checkout left, so its open sessions cannot publish",
                                  text::escaped_controls(replaced->identity))
                    : std::string();
  };
  // What it registers as the identity it had: its own origin unless that gives another one.
  auto register_as_before = [&](const std::string& shown) {
    std::vector<std::string> words = {"korvel", "register", shown};
    auto own = origin_url(replaced->path);
    if (!replaced_origin.empty() && (!own.ok() || parse_identity_key(*own).key != replaced->identity)) {
      words.push_back("--origin");
      words.push_back(replaced_origin);
    }
    return words;
  };
  if (replaced && replaced->path == dir.string()) {
    // The same checkout, now under another identity: registered again without the `--origin` it
    // was registered with, its own origin remote names another repository.
    std::string line = fmt::format("korvel: warning: {} was registered as {} and is now registered as {}{}",
                                   text::escaped_controls(dir.string()), text::escaped_controls(replaced->identity),
                                   text::escaped_controls(key), left_without());
    line += fmt::format("; `{}` registers it as {} again\n", shell_words::command_line(register_as_before(dir.string())),
                        text::escaped_controls(replaced->identity));
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  } else if (replaced) {
    // The alias keeps one checkout: the one it no longer names, and what that costs, is said.
    std::string line = fmt::format("korvel: warning: the alias {} now names {}, no longer {}", text::quoted(alias),
                                   text::escaped_controls(dir.string()), text::escaped_controls(replaced->path));
    line += left_without();
    if (!sole) {
      line += fmt::format("; `{}` takes the alias back\n", shell_words::command_line(register_as_before(replaced->path)));
    } else {
      // Taking the alias back would leave this identity with no checkout: both are kept only under
      // aliases of their own, which are their directories' names.
      line += fmt::format(
          "; two checkouts cannot share an alias, the last component of their path: to keep both, move {} to a "
          "directory of another name and register it there (`{}`)\n",
          text::escaped_controls(replaced->path), shell_words::command_line(register_as_before("PATH")));
    }
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
  KORVEL_TRY_ASSIGN(Registry after, load());
  KORVEL_TRY(resolve_repository(after, alias));
  // Registration does not depend on the host.
  (void)repository_visibility(open_host, identity_key_of(after, key), declared);
  KORVEL_TRY_ASSIGN(Registry latest, load());
  return resolve_repository(latest, alias);
}

}  // namespace korvel::registry
