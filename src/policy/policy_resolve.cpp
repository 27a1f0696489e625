// One repository's effective policy: the first matching rule, then the default section, then
// the shipped value, setting by setting, each with where it came from.

#include <fmt/format.h>

#include "policy/rules.hpp"
#include "registry/unicode_text.hpp"

namespace korvel::policy {

bool wildcard_match(std::string_view pattern, std::string_view text) {
  return repository_match::wildcard_match(pattern, text);
}

bool repository_match_matches(const RepositoryMatch& match, const registry::IdentityKey& key,
                              std::string_view checkout_path) {
  return repository_match::matches(match, key, checkout_path);
}

// Resolves the two settings separately, so they can come from different places. If rule 2 sets
// just `disabled: true` and the default sets `warn_on_early_lift: false`, the sources read "rule
// 2" and "the default".
DraftsResolution resolve_drafts(const std::optional<Drafts>& rule, const std::string& rule_label,
                                const std::optional<Drafts>& fallback) {
  DraftsResolution out{false, "the shipped default", true, "the shipped default"};
  // The comma keeps value and source in one statement, so they change together and the else still
  // belongs to this if.
  if (rule && rule->disabled) out.disabled = *rule->disabled, out.disabled_source = rule_label;
  else if (fallback && fallback->disabled) out.disabled = *fallback->disabled, out.disabled_source = "the default";
  if (rule && rule->warn_on_early_lift) out.warn_on_early_lift = *rule->warn_on_early_lift, out.warn_source = rule_label;
  else if (fallback && fallback->warn_on_early_lift)
    out.warn_on_early_lift = *fallback->warn_on_early_lift, out.warn_source = "the default";
  return out;
}

// Needs the publication already resolved. When neither rule nor default names a base merge, it
// follows from that: LocalDirect gives Always, anything else OnConflict, and the source names the
// publication.
std::pair<BaseMerge, std::string> resolve_base_merge(const std::optional<BaseMerge>& rule,
                                                     const std::string& rule_label,
                                                     const std::optional<BaseMerge>& fallback,
                                                     MergePolicy effective) {
  if (rule) return {*rule, rule_label};
  if (fallback) return {*fallback, "the default"};
  return {effective == MergePolicy::LocalDirect ? BaseMerge::Always : BaseMerge::OnConflict,
          fmt::format("publication {}", records::word(effective))};
}

std::pair<double, std::string> resolve_checks_wait(const std::optional<Checks>& rule, const std::string& rule_label,
                                                   const std::optional<Checks>& fallback) {
  // A checks block without a wait does not stop the search; it falls through to the default and
  // then to the shipped wait.
  if (rule && rule->wait_seconds) return {*rule->wait_seconds, rule_label};
  if (fallback && fallback->wait_seconds) return {*fallback->wait_seconds, "the default"};
  return {SHIPPED_WAIT_SECONDS, "the shipped default"};
}

// Expects rules that have passed the version gates, as it refuses nothing itself. Without a path
// the label says the rules are the built-in ones.
ResolvedPolicy resolve_policy(const RulesFile& rules, const std::optional<std::filesystem::path>& path,
                              const registry::IdentityKey& key, std::string_view checkout_path) {
  const Rule* matched = nullptr;
  std::size_t number = 0;
  // The first match ends the search, so a broad rule hides narrower ones after it. Settings
  // missing from the matched rule come from the default, not from later rules that would match
  // too.
  for (std::size_t i = 0; i < rules.rules.size(); ++i) {
    if (repository_match_matches(rules.rules[i].match, key, checkout_path)) {
      matched = &rules.rules[i];
      number = i + 1;
      break;
    }
  }
  const RulesDefault& d = rules.default_section;
  ResolvedPolicy out;
  out.rules_label = path ? registry::lossy_utf8(path->string()) : std::string(BUILT_IN_LABEL);
  const std::string label = matched ? fmt::format("rule {}", number) : std::string();
  // An empty rule stands in when nothing matched, so the lines below need no null check and fall
  // back to the default; the empty label is then not used as a source.
  static const Rule none{};
  const Rule& r = matched ? *matched : none;

  out.publication = r.publication.value_or(d.publication);
  out.publication_source = r.publication ? label : "the default";
  out.approvals = r.approvals.value_or(d.approvals);
  out.approvals_source = r.approvals ? label : "the default";
  DraftsResolution drafts = resolve_drafts(r.drafts, label, d.drafts);
  out.drafts_disabled = drafts.disabled;
  out.drafts_disabled_source = drafts.disabled_source;
  out.warn_on_early_lift = drafts.warn_on_early_lift;
  out.warn_on_early_lift_source = drafts.warn_source;
  // Must follow the publication above, since the base merge may be derived from it.
  std::tie(out.base_merge, out.base_merge_source) = resolve_base_merge(r.base_merge, label, d.base_merge, out.publication);
  std::tie(out.checks_wait_seconds, out.checks_wait_source) = resolve_checks_wait(r.checks, label, d.checks);

  // Takes blocks whole, unlike the resolved fields: a rule's drafts naming just `disabled` hides
  // the default's `warn_on_early_lift` here. A base merge or checks block that nobody named stays
  // absent rather than taking the derived or shipped value.
  out.declared_policy = RulesDefault{out.publication, out.approvals, r.drafts ? r.drafts : d.drafts,
                                     r.base_merge ? r.base_merge : d.base_merge, r.checks ? r.checks : d.checks};
  if (matched) {
    out.matched_rule = MatchedRule{matched->match, number};
    // Visibility has no default to fall back on, so it stays unset unless the matched rule names
    // one.
    out.visibility = matched->visibility;
  }
  return out;
}

ResolvedPolicy policy_for_identity(const RulesFile& rules, const std::optional<std::filesystem::path>& path,
                                   const registry::ResolvedRepository& repository) {
  return resolve_policy(rules, path, registry::identity_key_of(repository), repository.checkout);
}

}  // namespace korvel::policy
