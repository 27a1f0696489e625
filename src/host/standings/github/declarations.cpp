#include "host/standings/github/declarations.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "host/answer_text.hpp"
#include "host/review/github/gh_api.hpp"
#include "host/standings/github/pattern.hpp"
#include "text/quote.hpp"

namespace korvel::host::standings::github {
namespace {

using host::review::github::at;
using host::review::github::text_at;

Error invalid(std::string text) { return Error::InvalidInput(std::move(text)); }

constexpr std::string_view kTooManyDeclarations =
    "the repository holds more rulesets or protection rules than one page of the read, so what a merge into a base "
    "requires cannot be read whole";
constexpr std::string_view kTooManyRules =
    "a ruleset holds more rules than one page of the read, so what a merge into a base requires cannot be read whole";

bool last_page(const Value& connection) {
  const Value* more = at(connection, {"pageInfo", "hasNextPage"});
  return more && more->is_bool() && !more->as_bool();
}

bool text_is(const Value& node, std::string_view key, std::string_view want) {
  const std::string* t = text_at(node, {key});
  return t && *t == want;
}

Result<std::vector<std::string>> ruleset_contexts(const Value& rules) {
  KORVEL_TRY_ASSIGN(const records::Array* nodes, connection_nodes(rules, "rules"));
  std::vector<std::string> contexts;
  for (const Value& rule : *nodes) {
    if (!text_is(rule, "type", "REQUIRED_STATUS_CHECKS")) continue;
    const Value* checks = at(rule, {"parameters", "requiredStatusChecks"});
    if (!checks || !checks->is_array()) return invalid("a ruleset requires status checks and does not say which");
    for (const Value& check : checks->as_array()) {
      const std::string* context = text_at(check, {"context"});
      if (!context) {
        return invalid(fmt::format("a ruleset requires a status check GitHub did not name: {}", host::compact_answer(check)));
      }
      contexts.push_back(*context);
    }
  }
  return contexts;
}

Result<std::int64_t> database_id(const Value& node, std::string_view pattern) {
  const Value* id = node.find("databaseId");
  if (id && id->is_int()) return id->as_int();
  if (id && id->is_uint() && id->as_uint() <= static_cast<records::u128>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(id->as_uint());
  }
  return invalid(fmt::format(
      "GitHub answered the protection rule for {} without its databaseId, so which of several rules applies cannot be told",
      text::quoted(pattern)));
}

RequiredChecks evaluate(const RepositoryDeclarations& d, std::string_view base) {
  const std::string ref = "refs/heads/" + std::string(base);
  std::set<std::string> names;
  using Outcome = ConditionMatch::Outcome;
  for (const BranchRuleset& ruleset : d.rulesets) {
    if (ruleset.contexts.empty()) continue;
    const ConditionMatch include = ref_conditions_match(ruleset.include, d.default_branch, base, ref);
    if (include.outcome == Outcome::NotMatched) continue;
    const ConditionMatch exclude = ref_conditions_match(ruleset.exclude, d.default_branch, base, ref);
    if (exclude.outcome == Outcome::Matched) continue;
    if (include.outcome == Outcome::Refused) return RequiredChecks::unreadable(include.refusal);
    if (exclude.outcome == Outcome::Refused) return RequiredChecks::unreadable(exclude.refusal);
    names.insert(ruleset.contexts.begin(), ruleset.contexts.end());
  }

  struct Compiled {
    const ProtectionRule* rule;
    pattern::CheckedPattern checked;
  };
  std::vector<Compiled> rules;
  for (const ProtectionRule& rule : d.protection_rules) rules.push_back({&rule, pattern::check_ref_pattern(rule.pattern)});
  std::stable_sort(rules.begin(), rules.end(),
                   [](const Compiled& a, const Compiled& b) { return a.rule->database_id < b.rule->database_id; });
  const ProtectionRule* applying = nullptr;
  for (const Compiled& c : rules) {
    const auto* p = std::get_if<pattern::RefPattern>(&c.checked);
    if (p && p->literal_only() && c.rule->pattern == base) {
      applying = c.rule;
      break;
    }
  }
  if (!applying) {
    for (const Compiled& c : rules) {
      if (const auto* refusal = std::get_if<pattern::PatternRefusal>(&c.checked)) {
        return RequiredChecks::unreadable(refusal->text);
      }
      const auto& p = std::get<pattern::RefPattern>(c.checked);
      if (p.literal_only()) continue;
      if (p.matches(base)) {
        applying = c.rule;
        break;
      }
    }
  }
  if (applying) names.insert(applying->contexts.begin(), applying->contexts.end());
  return names.empty() ? RequiredChecks::none() : RequiredChecks::declared(names);
}

}  // namespace

Result<const records::Array*> connection_nodes(const Value& connection, std::string_view what) {
  const Value* nodes = at(connection, {"nodes"});
  if (!nodes || !nodes->is_array()) {
    return invalid(fmt::format("GitHub answered the repository's {} without its nodes", what));
  }
  return &nodes->as_array();
}

Result<std::vector<std::string>> name_list(const Value* value, std::string_view label) {
  std::vector<std::string> names;
  if (!value || value->is_null()) return names;
  if (!value->is_array()) {
    return invalid(fmt::format("GitHub answered {} as {}, which is not a list", label, host::compact_answer(*value)));
  }
  for (const Value& element : value->as_array()) {
    if (!element.is_string()) {
      return invalid(fmt::format("GitHub answered {} with {}, which is not a name", label, host::compact_answer(element)));
    }
    names.push_back(element.as_string());
  }
  return names;
}

Result<std::vector<std::string>> ruleset_ref_patterns(const Value& ruleset, std::string_view word) {
  return name_list(at(ruleset, {"conditions", "refName", word}), fmt::format("a ruleset's {} ref patterns", word));
}

Result<void> read_rulesets(const Value& data, RepositoryDeclarations& declarations) {
  const Value* repository = at(data, {"repository"});
  if (!repository) return invalid("GitHub answered the standings read without its repository");
  const Value* rulesets = at(*repository, {"rulesets"});
  if (!rulesets) return invalid("GitHub answered the standings read without the repository's rulesets");
  const Value* protection = at(*repository, {"branchProtectionRules"});
  if (!protection) return invalid("GitHub answered the standings read without its branch protection rules");
  if (!last_page(*rulesets) || !last_page(*protection)) {
    declarations.state = RepositoryDeclarations::State::Unreadable;
    declarations.reason = std::string(kTooManyDeclarations);
    return ok();
  }
  std::optional<std::string> default_branch;
  if (const std::string* name = text_at(*repository, {"defaultBranchRef", "name"})) default_branch = *name;

  std::vector<BranchRuleset> active;
  KORVEL_TRY_ASSIGN(const records::Array* ruleset_nodes, connection_nodes(*rulesets, "rulesets"));
  for (const Value& node : *ruleset_nodes) {
    if (!node.is_object() || !text_is(node, "target", "BRANCH") || !text_is(node, "enforcement", "ACTIVE")) continue;
    const Value* rules = node.find("rules");
    if (!rules) return invalid("GitHub answered a ruleset without its rules");
    if (!last_page(*rules)) {
      declarations.state = RepositoryDeclarations::State::Unreadable;
      declarations.reason = std::string(kTooManyRules);
      return ok();
    }
    BranchRuleset ruleset;
    KORVEL_TRY_ASSIGN(ruleset.contexts, ruleset_contexts(*rules));
    KORVEL_TRY_ASSIGN(ruleset.include, ruleset_ref_patterns(node, "include"));
    KORVEL_TRY_ASSIGN(ruleset.exclude, ruleset_ref_patterns(node, "exclude"));
    active.push_back(std::move(ruleset));
  }

  std::vector<ProtectionRule> rules;
  KORVEL_TRY_ASSIGN(const records::Array* rule_nodes, connection_nodes(*protection, "branch protection rules"));
  for (const Value& node : *rule_nodes) {
    const std::string* pattern_text = text_at(node, {"pattern"});
    if (!pattern_text) return invalid("GitHub answered a protection rule without its pattern");
    ProtectionRule rule;
    rule.pattern = *pattern_text;
    KORVEL_TRY_ASSIGN(rule.contexts, name_list(node.find("requiredStatusCheckContexts"),
                                               fmt::format("the contexts the protection rule for {} requires",
                                                           text::quoted(rule.pattern))));
    KORVEL_TRY_ASSIGN(rule.database_id, database_id(node, rule.pattern));
    rules.push_back(std::move(rule));
  }

  declarations.state = RepositoryDeclarations::State::Read;
  declarations.rulesets = std::move(active);
  declarations.protection_rules = std::move(rules);
  declarations.default_branch = std::move(default_branch);
  return ok();
}

ConditionMatch ref_conditions_match(const std::vector<std::string>& patterns, const std::optional<std::string>& default_branch,
                                    std::string_view base, std::string_view ref) {
  std::optional<std::string> refusal;
  for (const std::string& p : patterns) {
    if (p == "~DEFAULT_BRANCH") {
      if (default_branch && *default_branch == base) return {ConditionMatch::Outcome::Matched, {}};
      continue;
    }
    if (p == "~ALL") return {ConditionMatch::Outcome::Matched, {}};
    pattern::CheckedPattern checked = pattern::check_ref_pattern(p);
    if (auto* refused = std::get_if<pattern::PatternRefusal>(&checked)) {
      if (!refusal) refusal = std::move(refused->text);
      continue;
    }
    if (std::get<pattern::RefPattern>(checked).matches(ref)) return {ConditionMatch::Outcome::Matched, {}};
  }
  if (refusal) return {ConditionMatch::Outcome::Refused, std::move(*refusal)};
  return {ConditionMatch::Outcome::NotMatched, {}};
}

RequiredChecks required_checks_for_base(RepositoryDeclarations& declarations, std::string_view base) {
  const std::string key(base);
  if (const auto known = declarations.memo.find(key); known != declarations.memo.end()) return known->second;
  RequiredChecks answer;
  switch (declarations.state) {
    case RepositoryDeclarations::State::NotRead:
      answer = RequiredChecks::unreadable("the repository's declarations were not read on this call");
      break;
    case RepositoryDeclarations::State::Unreadable:
      answer = RequiredChecks::unreadable(declarations.reason);
      break;
    case RepositoryDeclarations::State::Read:
      answer = evaluate(declarations, base);
      break;
  }
  declarations.memo.emplace(key, answer);
  return answer;
}

}  // namespace korvel::host::standings::github
