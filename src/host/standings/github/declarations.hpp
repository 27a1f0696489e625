#pragma once
// Which checks a merge into a base requires, from the rulesets and classic protection rules
// the standings query reads with the pull requests. An answer that lacks what was asked for
// fails the read; declarations that cannot be evaluated whole make the required checks
// unreadable, with a sentence saying why, and leave everything else standing.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "records/json.hpp"

namespace korvel::host::standings::github {

using records::Value;

// The required checks of a base: none, a declared set (ordered by byte value, no duplicates,
// never empty), or unreadable with a reason.
struct RequiredChecks {
  enum class State : std::uint8_t { None, Declared, Unreadable };
  State state = State::None;
  std::vector<std::string> names;  // Declared only
  std::string reason;              // Unreadable only

  static RequiredChecks none() { return {}; }
  static RequiredChecks declared(const std::set<std::string>& names) {
    return {State::Declared, std::vector<std::string>(names.begin(), names.end()), {}};
  }
  static RequiredChecks unreadable(std::string reason) { return {State::Unreadable, {}, std::move(reason)}; }
  friend bool operator==(const RequiredChecks&, const RequiredChecks&) = default;
};

// One active branch ruleset, in GitHub's order.
struct BranchRuleset {
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  std::vector<std::string> contexts;  // in order, duplicates kept
  friend bool operator==(const BranchRuleset&, const BranchRuleset&) = default;
};

// One classic protection rule, in GitHub's order.
struct ProtectionRule {
  std::string pattern;
  std::vector<std::string> contexts;
  std::int64_t database_id = 0;
  friend bool operator==(const ProtectionRule&, const ProtectionRule&) = default;
};

// The declarations of one read: made not read, read from the first batch's answer, consulted
// for every pull request, then dropped with the answers remembered per base.
struct RepositoryDeclarations {
  enum class State : std::uint8_t { NotRead, Unreadable, Read };
  State state = State::NotRead;
  std::string reason;  // Unreadable only
  std::vector<BranchRuleset> rulesets;
  std::vector<ProtectionRule> protection_rules;
  std::optional<std::string> default_branch;
  std::map<std::string, RequiredChecks> memo;
};

// Reads the "repository" of a standings answer's "data" into declarations that are not read
// yet. On a failure they stay not read.
Result<void> read_rulesets(const Value& data, RepositoryDeclarations& declarations);

// What a merge into the base requires. Never fails; each distinct base is evaluated once.
RequiredChecks required_checks_for_base(RepositoryDeclarations& declarations, std::string_view base);

struct ConditionMatch {
  enum class Outcome : std::uint8_t { Matched, NotMatched, Refused };
  Outcome outcome = Outcome::NotMatched;
  std::string refusal;  // Refused only: the first refusal met
  friend bool operator==(const ConditionMatch&, const ConditionMatch&) = default;
};
// A ruleset's include or exclude list against one base; `ref` is "refs/heads/{base}".
ConditionMatch ref_conditions_match(const std::vector<std::string>& patterns, const std::optional<std::string>& default_branch,
                                    std::string_view base, std::string_view ref);

// A GraphQL connection's "nodes", or "GitHub answered the repository's {what} without its nodes".
Result<const records::Array*> connection_nodes(const Value& connection, std::string_view what);
// Absent or null: empty; an array of texts: the texts; anything else is refused naming the label.
Result<std::vector<std::string>> name_list(const Value* value, std::string_view label);
// The ruleset's "/conditions/refName/{word}" ("include" or "exclude") as a name list.
Result<std::vector<std::string>> ruleset_ref_patterns(const Value& ruleset, std::string_view word);

}  // namespace korvel::host::standings::github
