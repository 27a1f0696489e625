/*
 * Works out what one repository releases by laying the host's rule over the targets the repository
 * declares itself. load_release_targets turns the given text into an identity, reads and checks
 * the releases file in the home directory, picks the rule, and then looks for a declaration in the
 * publication checkout. Trouble with the releases file fails the load, while trouble with the
 * checkout or the declaration is kept as a reason inside the returned ReleaseTargets.
 * choose_target later picks one target from that result and adds the kept reason to its refusals.
 */
#include "release/load_targets.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "declaration/declaration.hpp"
#include "git/refs.hpp"
#include "home_files/home_files.hpp"
#include "platform/read_file.hpp"
#include "registry/identity_key.hpp"
#include "registry/repository_resolve.hpp"
#include "shell_words/shell_words.hpp"
#include "text/text.hpp"
#include "utf8/utf8.hpp"

namespace korvel::release {

namespace {

// A symbolic link to a regular file counts, because stat follows links. A directory, or a path
// stat cannot reach, gives false.
bool regular_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct Identity {
  registry::IdentityKey key;
  std::optional<std::filesystem::path> checkout;
};

// Tries three readings in turn: what resolve_repository makes of the text, the text as an exact
// registered key, and the key that parse_identity_key derives from it. The last two leave the
// checkout unset. When all three miss, the error returned is the one from resolve_repository.
Result<Identity> identity_of(const registry::Registry& registry, std::string_view text) {
  auto resolved = registry::resolve_repository(registry, text);
  if (resolved.ok()) {
    Identity id{registry::identity_key_of(*resolved), std::nullopt};
    // An empty checkout becomes no checkout, so script_probe_checkout answers that none is
    // registered instead of asking git about an empty path.
    if (!resolved->checkout.empty()) id.checkout = std::filesystem::path(resolved->checkout);
    return id;
  }
  if (registry.identities.count(std::string(text)))
    return Identity{registry::identity_key_of(registry, text), std::nullopt};
  auto parsed = registry::parse_identity_key(text);
  if (registry.identities.count(parsed.key))
    return Identity{registry::identity_key_of(registry, parsed.key), std::nullopt};
  return resolved.error();
}

// No regular file at the path is not a failure: absent_releases_file() supplies the value, and the
// load goes on with it.
Result<ReleasesFile> read_file(const std::filesystem::path& path) {
  if (!regular_file(path)) return absent_releases_file();
  platform::FileRead read = platform::read_file(path, platform::file_kinds::kReleasesFile);
  if (!read.ok())
    return Error::InvalidInput(
        fmt::format("cannot read the release-targets file at {}: {}", path.string(), read.reason()));
  std::string text = std::move(read.text);
  if (!utf8::valid(text)) {
    return Error::InvalidInput(fmt::format("cannot read the release-targets file at {}: {}", path.string(),
                                           "stream did not contain valid UTF-8"));
  }
  auto file = read_releases_text(text);
  if (!file) {
    // Version zero gets its own refusal, so the user learns that the version is the trouble and
    // not the syntax.
    if (file.error().kind == ReleasesTextFailure::Kind::VersionZero)
      return Error::InvalidInput(fmt::format(
          "the release-targets file at {} declares version {}; this build reads version {} and newer", path.string(), 0, 1));
    return Error::InvalidInput(
        fmt::format("the release-targets file at {} is malformed: {}", path.string(), file.error().error.display()));
  }
  return std::move(file).value();
}

// The declaration has one probe for all its targets, and the target's id is passed as the single
// argument that tells them apart. With probe p and ids a and b, the targets run p a and p b.
ValidatedTarget declared_target(const declaration::Declaration& d, const declaration::DeclaredTarget& t) {
  ValidatedTarget out;
  out.name = t.name;
  out.adoption_instructions = t.adoption_instructions;
  if (d.probe) {
    out.kind = ScriptProbe{*d.probe, {t.id.text()}, kDefaultProbeTimeoutSeconds};
  } else {
    // No reference is known while targets are loaded, so the stored action carries the <REFERENCE>
    // placeholder.
    out.kind = HumanStep{acknowledge_action(t.name), true};
  }
  return out;
}

}  // namespace

std::string acknowledge_action(std::string_view target, const std::optional<std::string>& reference) {
  // The placeholders stay as the grammar names them: no shell takes them for words to run.
  return fmt::format(
      "this repository's declaration names no probe, so record its release with `korvel release acknowledge {} "
      "--target {} --version <VERSION>`",
      reference ? shell_words::quote(*reference) : std::string("<REFERENCE>"), shell_words::quote(std::string(target)));
}

std::variant<std::filesystem::path, std::string> script_probe_checkout(
    const std::optional<std::filesystem::path>& checkout) {
  if (!checkout) {
    return std::string(
        "this identity has no registered checkout, so there is nowhere to run a script probe from; register one "
        "with `korvel register PATH`");
  }
  // Both git questions below fail into the same sentence; the failure becomes a reason string, not
  // an error.
  auto asked = [&](const Error& e) {
    return fmt::format(
        "the publication checkout {} could not be asked which branch it is on ({}), and a script probe runs at the "
        "base",
        checkout->string(), e.fmt());
  };
  auto base = git::default_branch_of_origin(*checkout);
  if (!base.ok()) return asked(base.error());
  auto current = git::current_branch(*checkout);
  if (!current.ok()) return asked(current.error());
  // With base main and topic checked out, the answer is the reason string, so no script is run
  // from files that differ from the base.
  if (*current != *base) {
    return fmt::format(
        "the publication checkout {} has {} checked out rather than the base {}, and a script probe runs at the "
        "base; `korvel sync` puts it back",
        checkout->string(), *current, *base);
  }
  return *checkout;
}

Result<ReleaseTargets> load_release_targets(const registry::Registry& registry, std::string_view repository) {
  KORVEL_TRY_ASSIGN(auto identity, identity_of(registry, repository));
  KORVEL_TRY_ASSIGN(auto home, home_files::home_dir());
  const std::filesystem::path releases = home / std::string(kReleasesFileName);
  KORVEL_TRY_ASSIGN(auto file, read_file(releases));
  KORVEL_TRY(check_rules(releases.string(), file));

  ReleaseTargets out;
  out.identity = identity.key.key;
  // An identity without a checkout is matched against the rules with an empty path text.
  const std::string checkout_text = identity.checkout ? identity.checkout->string() : std::string();
  const ReleaseRule* rule = choose_rule(file, identity.key, checkout_text);

  out.script_checkout = script_probe_checkout(identity.checkout);
  // The declaration is read from the same checkout the scripts run in. When that checkout cannot
  // be used, its reason also becomes the reason the declaration is unreadable.
  if (auto* reason = std::get_if<std::string>(&out.script_checkout)) {
    out.declaration = Unreadable{*reason};
  } else {
    const auto& dir = std::get<std::filesystem::path>(out.script_checkout);
    const auto document = dir / std::string(declaration::kFileName);
    if (!regular_file(document)) {
      out.declaration = Undeclared{dir.string()};
    } else {
      auto read = declaration::read_declaration(document.string());
      if (read.ok()) out.declaration = Declared{document.string(), std::move(read).value()};
      else out.declaration = Unreadable{read.error().fmt()};
    }
  }

  std::vector<ValidatedTarget> declared;
  // Null tells combine_targets that the declaration takes no part, which differs from pointing at
  // an empty list. When set, it points into `declared`, which therefore has to outlive the
  // combine_targets call.
  const std::vector<ValidatedTarget>* used = nullptr;
  if (auto* d = std::get_if<Declared>(&out.declaration)) {
    // A missing rule, or a rule that states no declaration policy, counts as Merge. With another
    // policy the declaration is still reported in out.declaration, but its targets are not used.
    if (!rule || !rule->declaration || *rule->declaration == DeclarationPolicy::Merge) {
      for (const auto& t : d->declared.target) declared.push_back(declared_target(d->declared, t));
      used = &declared;
    }
  }
  for (auto& combined : combine_targets(rule, used)) {
    // The source is stored before the target is moved, because the move would empty the name used
    // as the key.
    out.sources[combined.target.name] = combined.source;
    out.targets.push_back(std::move(combined.target));
  }
  out.adoption = effective_adoption(rule, file);
  if (rule) out.default_target = rule->default_target;
  // Runs last because the default is checked against the combined targets, which may come from
  // either the rule or the declaration.
  KORVEL_TRY(check_default_target(releases.string(), fmt::format("the repository {}", out.identity), out.default_target,
                                  out.targets));
  return out;
}

// The pointer returned points into targets.targets, so it holds only while the caller keeps that
// ReleaseTargets alive and its vector unchanged.
Result<const ValidatedTarget*> choose_target(const ReleaseTargets& targets, const std::optional<std::string>& requested) {
  // Stays empty unless the declaration was unreadable. A target missing from the list may then be
  // declared after all, and the refusals say so.
  std::string suffix;
  if (auto* u = std::get_if<Unreadable>(&targets.declaration))
    suffix = fmt::format(
        ". This repository's own declaration could not be read, so it may declare targets this does not name: {}",
        u->reason);
  if (targets.targets.empty()) {
    return Error::InvalidInput(fmt::format(
        "the repository {} declares no release targets, so there is nothing to ask about; declare some in its own {}, "
        "or under `repositories:` in the release-targets file{}",
        targets.identity, declaration::kFileName, suffix));
  }
  std::vector<std::string> names;
  for (const auto& t : targets.targets) names.push_back(t.name);
  // A requested name wins over the default, even when it matches nothing: it is then refused, with
  // no fallback to the default.
  std::optional<std::string> sought = requested ? requested : targets.default_target;
  if (!sought) {
    return Error::InvalidInput(fmt::format("the repository {} declares no default_target, so a target has to be named: --target {}",
                                           targets.identity, text::join(names, ", ")));
  }
  for (const auto& t : targets.targets)
    if (t.name == *sought) return &t;
  return Error::InvalidInput(fmt::format(
      "the repository {} declares no release target {}; it declares {}. `korvel release targets {}` lists them{}",
      targets.identity, *sought, text::join(names, ", "), targets.identity, suffix));
}

}  // namespace korvel::release
