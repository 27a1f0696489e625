#pragma once
// Composing a base rules file and overlays into the installed rules file, and the report of
// which rule a repository matches with the policy that follows.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "policy/rules.hpp"

namespace korvel::policy {

inline constexpr std::string_view INSTALLED_HEADER =
    "# Installed by `korvel rules apply`. Edit the base and overlays it was composed from, and apply them again.\n";

struct RulesApplyArgs {
  std::filesystem::path base;
  std::vector<std::filesystem::path> overlay;
  bool dry_run = false;
};

struct ApplyOutcome {
  RulesFile rules;
  std::filesystem::path target;
  std::string content;
  bool installed = false;
};

Result<ApplyOutcome> apply_rules(const RulesApplyArgs& args);
Result<void> install_rules(const std::filesystem::path& target, std::string_view content);
// The first key of the plain tree that the held tree lacks, as a key path ("rules[2].gate").
std::optional<std::string> first_missing_key(const YamlNode& plain, const YamlNode& held, const std::string& path);
YamlNode render_tree(const RulesFile& rules);
YamlNode render_tree(const RulesOverlay& overlay);
void merge_overlay(RulesFile& composed, const RulesOverlay& overlay);

// The resolved policy as publishing applies it, with the checks wait in force.
struct PublicationSettings {
  MergePolicy publication;
  std::string publication_source;
  Approvals approvals;
  std::string approvals_source;
  bool drafts_disabled;
  std::string drafts_disabled_source;
  bool warn_on_early_lift;
  std::string warn_on_early_lift_source;
  BaseMerge base_merge;
  std::string base_merge_source;
  std::chrono::nanoseconds checks_wait;
  double checks_wait_seconds;
  std::string checks_wait_source;
};

// KORVEL_CHECKS_TIMEOUT_SECONDS, when set, overrides the rules' wait.
Result<PublicationSettings> effective_checks_wait(const ResolvedPolicy& policy);

struct RulesCheckAnswer {
  std::string identity_key;
  std::string checkout_path;
  std::string rules_label;
  PublicationSettings publication_settings;
  std::string trailer_prefix;
  bool trailer_prefix_from_default = true;
  std::optional<MatchedRule> matched_rule;
};

Result<RulesCheckAnswer> rules_check_core(const std::string& repo);
// The thirteen lines of the report, each without its line break.
std::vector<std::string> rules_check_report(const std::string& repo, const RulesCheckAnswer& answer);

}  // namespace korvel::policy
