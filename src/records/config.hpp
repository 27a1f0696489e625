#pragma once
// YAML bindings shared by the configuration documents (rules.yml, workspaces.yml, releases.yml,
// branches.yml, event filter files): the key matchers of each document place, the value readers
// of entries with a form or a check of the program's own, and the entry writers of the rules
// file. Node readers take a non-null node: test yaml_optional() / node.is_null() first, since
// an absent key and a null value both leave a setting absent.
//
// The record types of the rules settings live here until their owner needs more; the release
// and maintenance bindings live with their types.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/span.hpp"
#include "records/types.hpp"
#include "records/yaml.hpp"

namespace korvel::records {

// ---------------------------------------------------------------------------------------------
// Key matchers: the member index in declaration order, nullopt for a key the document ignores;
// the refusing ones fail with "unknown field `k`, expected one of ...".
// ---------------------------------------------------------------------------------------------

using FieldIndex = std::optional<std::size_t>;

FieldIndex fields_workspaces_root(std::string_view key);     // version, default, rules
FieldIndex fields_pool_rule(std::string_view key);           // pool, overflow, delete, maintain
inline FieldIndex fields_workspaces_default(std::string_view key) { return fields_pool_rule(key); }
FieldIndex fields_repo_match(std::string_view key);          // host, owner, name, path
FieldIndex fields_rules_root(std::string_view key);          // version, trailer_prefix, rules, default
FieldIndex fields_branches(std::string_view key);            // version, prefix
FieldIndex fields_release_rules_root(std::string_view key);  // version, repositories, default
YamlResult<std::size_t> fields_rule_policy(std::string_view key);  // publication, approvals, drafts
YamlResult<std::size_t> fields_rule_policy_owned(std::string key);
YamlResult<std::size_t> fields_checks(std::string_view key);       // wait_seconds
YamlResult<std::size_t> fields_drafts(std::string_view key);       // disabled, warn_on_early_lift
YamlResult<std::size_t> fields_event_filter(std::string_view key);  // include, exclude

// The key lists themselves (declaration order), for read_mapping().
extern const std::vector<std::string_view> kWorkspacesRootKeys;
extern const std::vector<std::string_view> kPoolRuleKeys;
extern const std::vector<std::string_view> kRepoMatchKeys;
extern const std::vector<std::string_view> kRulesRootKeys;
extern const std::vector<std::string_view> kRulePolicyKeys;
extern const std::vector<std::string_view> kChecksKeys;
extern const std::vector<std::string_view> kDraftsKeys;
extern const std::vector<std::string_view> kBranchesKeys;
extern const std::vector<std::string_view> kReleaseRulesRootKeys;
extern const std::vector<std::string_view> kEventFilterKeys;

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

enum class MergePolicy { LocalDirect, ChangeOpen, ChangeAuto, ChangeDirect };
enum class Approvals { Required, None };
std::string_view word(MergePolicy v);
std::string_view word(Approvals v);

struct Drafts {
  std::optional<bool> disabled;
  std::optional<bool> warn_on_early_lift;
  friend bool operator==(const Drafts&, const Drafts&) = default;
};

struct Checks {
  std::optional<double> wait_seconds;
  friend bool operator==(const Checks&, const Checks&) = default;
};

struct RulesDefault {
  MergePolicy publication = MergePolicy::LocalDirect;
  Approvals approvals = Approvals::None;
  std::optional<Drafts> drafts;
  std::optional<BaseMerge> base_merge;
  std::optional<Checks> checks;
  friend bool operator==(const RulesDefault&, const RulesDefault&) = default;
};

// ---------------------------------------------------------------------------------------------
// Value readers
// ---------------------------------------------------------------------------------------------

// The node, or nullptr when it is null (an unquoted empty value, "~" or null in any case).
inline const YamlNode* yaml_optional(const YamlNode& n) { return n.is_null() ? nullptr : &n; }

YamlResult<std::string> read_trailer_prefix(const YamlNode& n);
YamlResult<double> read_wait_seconds(const YamlNode& n);
YamlResult<DeclaredVisibility> read_declared_visibility_node(const YamlNode& n);
YamlResult<DeclarationPolicy> read_declaration_policy_node(const YamlNode& n);
YamlResult<BaseMerge> read_base_merge_node(const YamlNode& n);
YamlResult<MergePolicy> read_merge_policy_node(const YamlNode& n);
YamlResult<Approvals> read_approvals_node(const YamlNode& n);
YamlResult<Checks> read_checks_node(const YamlNode& n);
YamlResult<Drafts> read_drafts_node(const YamlNode& n);
// The default section as read for use: publication and approvals required, then drafts,
// base_merge and checks; other keys ignored.
YamlResult<RulesDefault> read_rules_default_node(const YamlNode& n);
// The default section as `rules apply` reads it: publication, approvals, drafts; others refused.
YamlResult<RulesDefault> read_rules_default_strict(const YamlNode& n);
YamlError rules_default_from_empty();  // "missing field `publication`"
YamlError rule_from_empty();           // "missing field `match`"
YamlError release_rule_missing_field();      // "missing field `match`"
YamlError release_defaults_missing_field();  // "missing field `adoption`"
YamlResult<records::Bound> read_raw_bound(const YamlNode& n);
inline YamlResult<records::Bound> read_rule_overflow(const YamlNode& n) { return read_raw_bound(n); }
inline YamlResult<std::uint32_t> read_rule_pool(const YamlNode& n) { return yaml_read_u32(n); }
inline YamlResult<std::uint64_t> read_timeout_seconds(const YamlNode& n) { return yaml_read_u64(n); }

// An externally tagged word enumeration in the five forms YAML allows: a plain word, a local
// tag naming a word, a tag naming the enumeration with the word as text, a one-entry mapping
// with a null value, a tagged sequence. Gives the word's index.
YamlResult<std::size_t> read_external_word(const YamlNode& n, std::string_view enumeration,
                                           const std::vector<std::string_view>& words);

// The start event of a node, as the readers look at it before consuming the node.
struct YamlEvent {
  YamlNode::Kind kind = YamlNode::Kind::Scalar;
  std::string text, tag, anchor;
  ScalarStyle style = ScalarStyle::Plain;
  bool flow = false;
  std::uint64_t line = 0, column = 0;
};
YamlEvent yaml_event_of(const YamlNode& n);
YamlEvent clone_yaml_event(const YamlEvent& e);

// ---------------------------------------------------------------------------------------------
// Entry writers of the rules file (the writer stands inside a block mapping)
// ---------------------------------------------------------------------------------------------

YamlStatus yaml_field_opt_str(YamlWriter& w, std::string_view key, const std::optional<std::string>& value);
YamlStatus yaml_field_bool(YamlWriter& w, std::string_view key, bool value);
YamlStatus yaml_field_visibility(YamlWriter& w, DeclaredVisibility v);
YamlStatus yaml_field_base_merge(YamlWriter& w, BaseMerge v);
YamlStatus yaml_field_drafts(YamlWriter& w, const Drafts& d);
YamlStatus yaml_field_checks(YamlWriter& w, const Checks& c);
YamlStatus yaml_field_default(YamlWriter& w, const RulesDefault& d);
// The mapping bodies those entries write.
YamlStatus checks_to_yaml(YamlWriter& w, const Checks& c);
YamlStatus rules_default_to_yaml(YamlWriter& w, const RulesDefault& d);

}  // namespace korvel::records
