#pragma once
// The host's release configuration, releases.yml in the home directory: repository rules
// (which repositories, their own targets, default target, adoption, whether the repository's
// declaration joins in) and the `default` adoption. Reading checks every value and every
// target as it is read; the first failure refuses the whole file with the YAML reader's error
// and its position. Nothing here writes, locks or caches the file.
//
//   auto file = release::read_releases_text(text);          // ReleasesText: file or failure
//   if (!file) ... file.error() ... (malformed, or version 0)
//   KORVEL_TRY(release::check_rules(path, *file));
//   const ReleaseRule* rule = release::choose_rule(*file, key, checkout);
//   auto combined = release::combine_targets(rule, declared_targets_or_null, make_declared);

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "declaration/release_values.hpp"
#include "error/error.hpp"
#include "platform/system.hpp"
#include "records/config.hpp"
#include "records/yaml.hpp"
#include "registry/identity_key.hpp"
#include "release/words.hpp"
#include "repository_match/repository_match.hpp"

namespace korvel::release {

// The target and release values are the declaration's; the releases file checks the same ones.
using declaration::AdoptionInstructions;
using declaration::Checked;
using declaration::refused;
using declaration::TargetName;
using declaration::validate_adoption_instructions;
using declaration::validate_target_name;

inline constexpr std::string_view kReleasesFileName = "releases.yml";
inline constexpr std::uint64_t kDefaultProbeTimeoutSeconds = 60;

// ---- targets ----

// A target's `probe` as written: each member optional; their agreement is the target check's.
struct ReleaseCommand {
  std::optional<std::string> script;
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> shell;
  std::optional<std::uint64_t> timeout_seconds;
  friend bool operator==(const ReleaseCommand&, const ReleaseCommand&) = default;
};

// One target as written in the file.
struct StoredTarget {
  TargetName name;
  ReleaseStyle style = ReleaseStyle::Automated;
  std::optional<ReleaseCommand> probe;
  std::optional<std::string> action;
  std::optional<AdoptionInstructions> adoption_instructions;
};

// A probe that starts a script the repository carries (relative to the checkout's root).
struct ScriptProbe {
  std::string path;
  std::vector<std::string> args;
  std::uint64_t timeout_seconds = kDefaultProbeTimeoutSeconds;
  friend bool operator==(const ScriptProbe&, const ScriptProbe&) = default;
};
// A probe that is one line for `sh -c`.
struct ShellProbe {
  std::string line;
  std::uint64_t timeout_seconds = kDefaultProbeTimeoutSeconds;
  friend bool operator==(const ShellProbe&, const ShellProbe&) = default;
};
// A release that a person performs by following the action.
struct HumanStep {
  std::string action;
  // The action is acknowledging the release with korvel itself (a declared target without a
  // probe): where the work is known, its command names that work.
  bool acknowledged_here = false;
  friend bool operator==(const HumanStep&, const HumanStep&) = default;
};
using TargetKind = std::variant<ScriptProbe, ShellProbe, HumanStep>;

// A target as the rest of the program holds it; the style follows from the kind.
struct ValidatedTarget {
  TargetName name;
  std::optional<AdoptionInstructions> adoption_instructions;
  TargetKind kind;
  ReleaseStyle style() const {
    return std::holds_alternative<HumanStep>(kind) ? ReleaseStyle::HumanStep : ReleaseStyle::Automated;
  }
  friend bool operator==(const ValidatedTarget&, const ValidatedTarget&) = default;
};

// The member a probe mapping's key names: 0 script, 1 args, 2 shell, 3 timeout_seconds.
std::optional<std::size_t> command_key(std::string_view key);
// The probe mapping (the node is not null).
records::YamlResult<ReleaseCommand> read_command(const records::YamlNode& node);
// A target name and a target's adoption instructions from a string node (not null); a refusal
// is the value check's, at the node.
records::YamlResult<TargetName> read_default_target(const records::YamlNode& node);
records::YamlResult<AdoptionInstructions> read_adoption_instructions(const records::YamlNode& node);

// Makes the style, the probe or action and their texts agree; `now` is the monotonic clock,
// which bounds the time-out. The message names the target.
Checked<ValidatedTarget> validate_stored_target(StoredTarget target, platform::MonotonicInstant now);
Checked<ValidatedTarget> validate_stored_target(StoredTarget target);

// One target mapping, before its check.
records::YamlResult<StoredTarget> read_stored_target(const records::YamlNode& node);
// A rule's `targets` (not null): each entry read and checked in file order.
records::YamlResult<std::vector<ValidatedTarget>> read_stored_targets(const records::YamlNode& node);

// The same test a script path gets in a target: absolute by the Windows rules (a drive and its
// root, UNC, verbatim and device paths) and, here, any path beginning with "/".
bool script_path_is_absolute(std::string_view path);
// Some component (after any drive or UNC prefix) is exactly "..".
bool script_path_leaves_root(std::string_view path);

// ---- rules and the file ----

struct ReleaseRule {
  repository_match::RepositoryMatch match;
  std::optional<Adoption> adoption;
  std::optional<TargetName> default_target;
  std::optional<DeclarationPolicy> declaration;
  std::vector<ValidatedTarget> targets;
};

struct ReleaseDefaults {
  Adoption adoption = Adoption::Fast;
};

struct ReleasesFile {
  std::uint32_t version = 1;
  std::vector<ReleaseRule> repositories;
  ReleaseDefaults defaults;
};

// The values of a home without a releases file: version 1, no rules, adoption "fast".
ReleasesFile absent_releases_file();

records::YamlResult<ReleaseRule> read_release_rule(const records::YamlNode& node);
records::YamlResult<ReleaseDefaults> read_release_defaults(const records::YamlNode& node);
// The root mapping.
records::YamlResult<ReleasesFile> read_releases_file(const records::YamlNode& root);
// The root read as a mapping without keys: the missing-field failure for `version`.
records::YamlError releases_file_missing_field();

// Reading the whole text: either the file, or why not. A `version` of 0 is told apart, since
// its message is not the malformed-file one.
struct ReleasesTextFailure {
  enum class Kind { Malformed, VersionZero } kind = Kind::Malformed;
  records::YamlError error;  // Malformed: the reader's failure
};
using ReleasesText = records::Outcome<ReleasesFile, ReleasesTextFailure>;
// Skips a leading byte-order mark; one document; a null root refused for `version`; no
// document, a non-mapping root and every record failure are malformed.
ReleasesText read_releases_text(std::string_view text);

// A whole, independent copy of a rule's target.
ValidatedTarget copy_stored_target(const ValidatedTarget& target);

// The checks over every rule: no name twice in one rule; an "ignore" rule's default target is
// one of its own targets. `path` is the releases file's path as it is shown.
Result<void> check_rules(std::string_view path, const ReleasesFile& file);
// Nothing when there is no default target or a target of the list has its name.
Result<void> check_default_target(std::string_view path, std::string_view holder,
                                  const std::optional<TargetName>& default_target,
                                  const std::vector<ValidatedTarget>& targets);

// The first rule whose match fits the repository, or nullptr.
const ReleaseRule* choose_rule(const ReleasesFile& file, const registry::IdentityKey& key,
                               std::string_view checkout_path);

// Where a target of the combined list came from.
enum class TargetSource { Declared, Host, Override };
std::string_view word(TargetSource v);

struct CombinedTarget {
  ValidatedTarget target;
  TargetSource source = TargetSource::Declared;
};

// The declared targets (already turned into targets by the caller; nullptr when the
// declaration is undeclared or unreadable) laid under the rule's: "merge" starts from the
// declared ones, a rule target replacing the one of its name in place, the others appended;
// "ignore" takes the rule's alone. No rule means "merge" with nothing to lay over.
std::vector<CombinedTarget> combine_targets(const ReleaseRule* rule, const std::vector<ValidatedTarget>* declared);
// The rule's adoption, else the file's default.
Adoption effective_adoption(const ReleaseRule* rule, const ReleasesFile& file);

}  // namespace korvel::release
