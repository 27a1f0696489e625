#pragma once
// The rules file that chooses each repository's publication policy: its records, the
// built-in policy, decoding of rules documents and overlays, loading with its checks and
// version gates, resolution of one repository's effective policy, and the writer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "records/config.hpp"
#include "records/types.hpp"
#include "records/yaml.hpp"
#include "registry/document.hpp"
#include "registry/identity_key.hpp"
#include "registry/repository_resolve.hpp"
#include "repository_match/repository_match.hpp"

namespace korvel::policy {

using records::Approvals;
using records::BaseMerge;
using records::Checks;
using records::DeclaredVisibility;
using records::Drafts;
using records::MergePolicy;
using records::RulesDefault;
using records::YamlError;
using records::YamlNode;
using records::YamlResult;
using records::YamlStatus;
using repository_match::RepositoryMatch;

inline constexpr std::string_view WAIT_RULE_TEXT =
    "a finite number of seconds above zero and at most 1000000000, the ceiling chosen so a watch's deadline is "
    "always representable";
inline constexpr std::string_view BUILT_IN_LABEL = "the built-in default policy";
inline constexpr double SHIPPED_WAIT_SECONDS = 3600;

struct Rule {
  RepositoryMatch match;
  std::optional<MergePolicy> publication{};
  std::optional<Approvals> approvals{};
  std::optional<Drafts> drafts{};
  std::optional<DeclaredVisibility> visibility{};
  std::optional<BaseMerge> base_merge{};
  std::optional<Checks> checks{};
  friend bool operator==(const Rule&, const Rule&) = default;
};

struct RulesFile {
  std::uint32_t version = 4;
  std::optional<std::string> trailer_prefix;
  std::vector<Rule> rules;
  RulesDefault default_section{MergePolicy::ChangeOpen, Approvals::Required, {}, {}, {}};
  friend bool operator==(const RulesFile&, const RulesFile&) = default;
};

struct OverlayDefault {
  std::optional<MergePolicy> publication;
  std::optional<Approvals> approvals;
  std::optional<Drafts> drafts;
  friend bool operator==(const OverlayDefault&, const OverlayDefault&) = default;
};

struct RulesOverlay {
  std::uint32_t version = 0;
  std::optional<std::string> trailer_prefix;
  std::vector<Rule> rules;
  std::optional<OverlayDefault> default_section;
  friend bool operator==(const RulesOverlay&, const RulesOverlay&) = default;
};

struct LoadedRules {
  RulesFile rules;
  std::optional<std::filesystem::path> path;  // absent: the built-in policy stands in
};

struct MatchedRule {
  RepositoryMatch match;
  std::size_t number = 0;  // from 1
  friend bool operator==(const MatchedRule&, const MatchedRule&) = default;
};

struct ResolvedPolicy {
  RulesDefault declared_policy;
  std::string rules_label;
  MergePolicy publication = MergePolicy::ChangeOpen;
  std::string publication_source;
  Approvals approvals = Approvals::Required;
  std::string approvals_source;
  bool drafts_disabled = false;
  std::string drafts_disabled_source;
  bool warn_on_early_lift = true;
  std::string warn_on_early_lift_source;
  BaseMerge base_merge = BaseMerge::OnConflict;
  std::string base_merge_source;
  double checks_wait_seconds = SHIPPED_WAIT_SECONDS;
  std::string checks_wait_source;
  std::optional<MatchedRule> matched_rule;
  std::optional<DeclaredVisibility> visibility;
};

// ---- the built-in policy -------------------------------------------------------------------

LoadedRules built_in_rules();

// ---- values --------------------------------------------------------------------------------

// Null as the rules documents mean it: a plain empty, "~" or "null" (any case) scalar whose
// tag is none of the core types, or any node tagged null.
bool is_null(const YamlNode& n);

YamlResult<MergePolicy> read_merge_policy(const YamlNode& n);
YamlResult<Approvals> read_approvals(const YamlNode& n);
YamlResult<BaseMerge> read_base_merge(const YamlNode& n);
YamlResult<DeclaredVisibility> read_declared_visibility(const YamlNode& n);

// The shortest decimal that reads back as the same number, no exponent ("inf", "NaN").
std::string number_text(double d);
// "{} is not a wait: write {}" unless the number is a wait.
std::optional<std::string> wait_refusal(double seconds);
YamlResult<double> read_wait(const YamlNode& n);
YamlResult<bool> read_strict_bool(const YamlNode& n);
YamlResult<Checks> read_checks(const YamlNode& n);
YamlResult<Drafts> read_drafts(const YamlNode& n);

// ---- documents -----------------------------------------------------------------------------

enum class RuleField { Match, Publication, Approvals, Drafts, Visibility, BaseMerge, Checks };
std::optional<RuleField> rule_field_from_key(std::string_view key);
YamlResult<Rule> read_rule(const YamlNode& n);
YamlResult<RulesDefault> read_rules_default(const YamlNode& n);
YamlResult<OverlayDefault> read_overlay_default(const YamlNode& n);
YamlResult<RulesFile> decode_rules_file(std::string_view text);
YamlResult<RulesOverlay> decode_rules_overlay(std::string_view text);

// Parses one rules document with the settings every rules document is read with.
YamlResult<YamlNode> parse_rules_document(std::string_view text);
// The document as the generic tree holds it, at every depth: a node carrying a custom tag is a
// one-entry mapping from the tag's name to the node without its tag. Both the friendly checks of
// loading and the key check of `rules apply` look at values this way, so a tag never hides a
// value from one of them while the other sees it.
YamlNode generic_view(const YamlNode& n);

// ---- loading -------------------------------------------------------------------------------

Result<LoadedRules> load_rules(const registry::Registry& registry);
Result<RulesFile> parse_rules(const std::filesystem::path& path, std::string_view text);
// The whole text of a rules file, or "cannot read the rules file at {path}: {reason}".
Result<std::string> read_rules_text(const std::filesystem::path& path);
Result<RulesFile> read_rules_yaml(const std::filesystem::path& path, std::string_view text);
Result<void> check_rule_versions(const std::filesystem::path& path, const RulesFile& rules);

struct KeyPlace {
  std::string place;  // "default" or "rule N"
  YamlNode value;     // in the generic view
};
std::vector<KeyPlace> key_places(const YamlNode& document, std::string_view key);
std::string render_yaml_value(const YamlNode& value);

// ---- matching and resolution ---------------------------------------------------------------

bool wildcard_match(std::string_view pattern, std::string_view text);
bool repository_match_matches(const RepositoryMatch& match, const registry::IdentityKey& key,
                              std::string_view checkout_path);

struct Sourced {
  std::string source;
};
struct DraftsResolution {
  bool disabled;
  std::string disabled_source;
  bool warn_on_early_lift;
  std::string warn_source;
};
DraftsResolution resolve_drafts(const std::optional<Drafts>& rule, const std::string& rule_label,
                                const std::optional<Drafts>& fallback);
std::pair<BaseMerge, std::string> resolve_base_merge(const std::optional<BaseMerge>& rule,
                                                     const std::string& rule_label,
                                                     const std::optional<BaseMerge>& fallback,
                                                     MergePolicy effective);
std::pair<double, std::string> resolve_checks_wait(const std::optional<Checks>& rule, const std::string& rule_label,
                                                   const std::optional<Checks>& fallback);

ResolvedPolicy resolve_policy(const RulesFile& rules, const std::optional<std::filesystem::path>& path,
                              const registry::IdentityKey& key, std::string_view checkout_path);
ResolvedPolicy policy_for_identity(const RulesFile& rules, const std::optional<std::filesystem::path>& path,
                                   const registry::ResolvedRepository& repository);

// ---- writing -------------------------------------------------------------------------------

YamlStatus merge_policy_to_yaml(records::YamlWriter& w, MergePolicy p);
YamlStatus rule_to_yaml(records::YamlWriter& w, const Rule& rule);
YamlStatus rule_list_to_yaml(records::YamlWriter& w, const std::vector<Rule>& rules);
YamlResult<std::string> write_rules_yaml(const RulesFile& rules);

}  // namespace korvel::policy
