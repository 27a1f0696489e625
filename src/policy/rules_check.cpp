// The checks wait in force, and `rules check`: which rule a repository matches and the
// policy that follows, every setting with where it came from.

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "numtext/seconds.hpp"
#include "platform/system.hpp"
#include "policy/apply.hpp"
#include "registry/store.hpp"
#include "text/quote.hpp"
#include "trailers/trailers.hpp"

namespace korvel::policy {

// Settles the policy that applies to one repository and renders it as report lines. A resolved
// policy becomes publication settings once its checks wait has been confronted with
// KORVEL_CHECKS_TIMEOUT_SECONDS, which replaces both the number and the source named for it. The
// check itself runs as a chain: the registry is loaded first because resolving the repository and
// loading the rules both need it, then the policy is worked out from the two. The report step only
// formats that answer, so it can neither fail on a lookup nor alter a setting.
Result<PublicationSettings> effective_checks_wait(const ResolvedPolicy& p) {
  double seconds = p.checks_wait_seconds;
  std::string source = p.checks_wait_source;
  // The same reader as every other checks setting, so blanks around the value are forgiven alike.
  KORVEL_TRY_ASSIGN(std::optional<double> overridden, numtext::seconds_setting("KORVEL_CHECKS_TIMEOUT_SECONDS"));
  if (overridden) {
    seconds = *overridden;
    source = "KORVEL_CHECKS_TIMEOUT_SECONDS";
  }
  // The cast drops any fraction of a nanosecond, so 0.5 s becomes 500000000 ns. A wait at the
  // rules' ceiling of 1000000000 s gives 1e18 ns, which still fits a signed 64-bit count (about
  // 9.2e18). The plain seconds travel along so the report can print the number as it was given.
  auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  return PublicationSettings{p.publication,        p.publication_source,        p.approvals,
                             p.approvals_source,   p.drafts_disabled,           p.drafts_disabled_source,
                             p.warn_on_early_lift, p.warn_on_early_lift_source, p.base_merge,
                             p.base_merge_source,  wait,                        seconds,
                             source};
}

Result<RulesCheckAnswer> rules_check_core(const std::string& repo) {
  KORVEL_TRY_ASSIGN(registry::Registry reg, registry::load());
  KORVEL_TRY_ASSIGN(registry::ResolvedRepository resolved, registry::resolve_repository(reg, repo));
  KORVEL_TRY_ASSIGN(LoadedRules loaded, load_rules(reg));
  ResolvedPolicy policy = policy_for_identity(loaded.rules, loaded.path, resolved);
  KORVEL_TRY_ASSIGN(PublicationSettings settings, effective_checks_wait(policy));
  // Whether the prefix came from the file is returned separately, because a file may spell out the
  // same prefix as the default and the text alone would not tell the two apart.
  trailers::TrailerKeys keys = loaded.rules.trailer_prefix ? trailers::TrailerKeys::from_prefix(*loaded.rules.trailer_prefix)
                                                           : trailers::TrailerKeys::defaults();
  return RulesCheckAnswer{resolved.identity,   resolved.checkout, policy.rules_label, std::move(settings),
                          keys.prefix, !loaded.rules.trailer_prefix.has_value(), policy.matched_rule};
}

std::vector<std::string> rules_check_report(const std::string& repo, const RulesCheckAnswer& a) {
  const PublicationSettings& s = a.publication_settings;
  std::vector<std::string> lines;
  lines.push_back("repo: " + repo);
  lines.push_back("identity: " + a.identity_key);
  lines.push_back("checkout: " + a.checkout_path);
  lines.push_back("rules: " + a.rules_label);
  if (!a.matched_rule) {
    lines.push_back("matched: no rule; the default applies");
  } else {
    const RepositoryMatch& m = a.matched_rule->match;
    std::vector<std::string> parts;
    // Only the fields the rule sets are listed, so a rule with host and owner alone prints as
    // "matched: rule 2 {host: h, owner: o}".
    if (m.host) parts.push_back("host: " + *m.host);
    if (m.owner) parts.push_back("owner: " + *m.owner);
    if (m.name) parts.push_back("name: " + *m.name);
    if (m.path) parts.push_back("path: " + *m.path);
    lines.push_back(fmt::format("matched: rule {} {{{}}}", a.matched_rule->number, fmt::join(parts, ", ")));
  }
  lines.push_back(fmt::format("publication: {} (from {})", records::word(s.publication), s.publication_source));
  lines.push_back(fmt::format("approvals: {} (from {})", records::word(s.approvals), s.approvals_source));
  lines.push_back(fmt::format("drafts: {} (from {})", s.drafts_disabled ? "off" : "on", s.drafts_disabled_source));
  // The order of these branches matters: local-direct is reported as such even when drafts are
  // off. Of the rest, only change-open with approvals required keeps the draft for review;
  // change-auto with approvals required, for example, gives "lift".
  if (s.publication == MergePolicy::LocalDirect)
    lines.push_back(fmt::format("green draft: not applicable (from publication local-direct and approvals {})",
                                records::word(s.approvals)));
  else if (s.drafts_disabled)
    lines.push_back("green draft: not applicable (the lifecycle is off, so change requests open ready)");
  else
    lines.push_back(fmt::format(
        "green draft: {} (from publication {} and approvals {})",
        s.publication == MergePolicy::ChangeOpen && s.approvals == Approvals::Required ? "keep for review" : "lift",
        records::word(s.publication), records::word(s.approvals)));
  lines.push_back(
      fmt::format("early-lift warning: {} (from {})", s.warn_on_early_lift ? "on" : "off", s.warn_on_early_lift_source));
  lines.push_back(fmt::format("base merge: {} (from {})", records::word(s.base_merge), s.base_merge_source));
  // number_text keeps exponents out of the report, so the shipped wait reads "3600 s".
  lines.push_back(fmt::format("checks wait: {} s (from {})", number_text(s.checks_wait_seconds), s.checks_wait_source));
  lines.push_back(fmt::format("trailer_prefix: {} (from {})", a.trailer_prefix,
                              a.trailer_prefix_from_default ? "the default" : "the rules file"));
  return lines;
}

}  // namespace korvel::policy
