// Writing rules back as YAML in the one fixed layout the readers read back unchanged.

#include "policy/rules.hpp"
#include "repository_match/match_yaml.hpp"

namespace korvel::policy {

namespace {

#define POLICY_YTRY(expr)                 \
  do {                                    \
    YamlStatus policy_st_ = (expr);       \
    if (!policy_st_.ok()) return policy_st_; \
  } while (0)

// Every wait shows a decimal point, so that it reads back as a float.
YamlStatus wait_entry(records::YamlWriter& w, double seconds) {
  POLICY_YTRY(w.plain("wait_seconds"));
  std::string text = number_text(seconds);
  if (text.find('.') == std::string::npos && text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return w.plain(text);
}

YamlStatus checks_entry(records::YamlWriter& w, const Checks& c) {
  POLICY_YTRY(w.plain("checks"));
  POLICY_YTRY(w.begin_mapping());
  if (c.wait_seconds) POLICY_YTRY(wait_entry(w, *c.wait_seconds));
  return w.end_mapping();
}

YamlStatus default_body(records::YamlWriter& w, const RulesDefault& d) {
  POLICY_YTRY(w.begin_mapping());
  POLICY_YTRY(w.plain("publication"));
  POLICY_YTRY(merge_policy_to_yaml(w, d.publication));
  POLICY_YTRY(w.plain("approvals"));
  POLICY_YTRY(w.plain(records::word(d.approvals)));
  if (d.drafts) POLICY_YTRY(records::yaml_field_drafts(w, *d.drafts));
  if (d.base_merge) POLICY_YTRY(records::yaml_field_base_merge(w, *d.base_merge));
  if (d.checks) POLICY_YTRY(checks_entry(w, *d.checks));
  return w.end_mapping();
}

}  // namespace

YamlStatus merge_policy_to_yaml(records::YamlWriter& w, MergePolicy p) { return w.plain(records::word(p)); }

YamlStatus rule_to_yaml(records::YamlWriter& w, const Rule& rule) {
  POLICY_YTRY(w.begin_mapping());
  POLICY_YTRY(w.plain("match"));
  POLICY_YTRY(repository_match::write_yaml(w, rule.match));
  if (rule.publication) {
    POLICY_YTRY(w.plain("publication"));
    POLICY_YTRY(merge_policy_to_yaml(w, *rule.publication));
  }
  if (rule.approvals) {
    POLICY_YTRY(w.plain("approvals"));
    POLICY_YTRY(w.plain(records::word(*rule.approvals)));
  }
  if (rule.drafts) POLICY_YTRY(records::yaml_field_drafts(w, *rule.drafts));
  if (rule.visibility) POLICY_YTRY(records::yaml_field_visibility(w, *rule.visibility));
  if (rule.base_merge) POLICY_YTRY(records::yaml_field_base_merge(w, *rule.base_merge));
  if (rule.checks) POLICY_YTRY(checks_entry(w, *rule.checks));
  return w.end_mapping();
}

YamlStatus rule_list_to_yaml(records::YamlWriter& w, const std::vector<Rule>& rules) {
  POLICY_YTRY(w.begin_sequence());
  for (const Rule& r : rules) POLICY_YTRY(rule_to_yaml(w, r));
  return w.end_sequence();
}

YamlResult<std::string> write_rules_yaml(const RulesFile& rules) {
  records::YamlWriter w;
  auto body = [&]() -> YamlStatus {
    POLICY_YTRY(w.begin_mapping());
    POLICY_YTRY(w.plain("version"));
    POLICY_YTRY(w.number(static_cast<std::uint64_t>(rules.version)));
    if (rules.trailer_prefix) {
      POLICY_YTRY(w.plain("trailer_prefix"));
      POLICY_YTRY(w.string(*rules.trailer_prefix));
    }
    POLICY_YTRY(w.plain("rules"));
    POLICY_YTRY(rule_list_to_yaml(w, rules.rules));
    POLICY_YTRY(w.plain("default"));
    POLICY_YTRY(default_body(w, rules.default_section));
    return w.end_mapping();
  };
  YamlStatus st = body();
  if (!st.ok()) return std::move(st).error();
  return w.finish();
}

}  // namespace korvel::policy
