// The required checks of a base branch: its rulesets and its classic branch protection.

#include <fmt/format.h>

#include "git/refs.hpp"
#include "host/github_host.hpp"
#include "text/quote.hpp"

namespace korvel::host {

using records::Value;

namespace {

constexpr std::size_t kRulesPage = 100;

// Refuses a bad name as an input error, so that callers can stop before any request carries it.
Result<void> check_base(std::string_view branch) {
  if (!git::is_acceptable_branch_name(std::string(branch)))
    return Error::InvalidInput(
        fmt::format("the base branch {} is a name git would not accept", text::quoted(branch)));
  return ok();
}

// The slug goes in as it stands because its slash separates two path segments, while the branch is
// percent-encoded: in release/2 the slash belongs to the name and would otherwise start a new
// segment.
std::string protection_path(std::string_view slug, std::string_view branch) {
  return fmt::format("repos/{}/branches/{}/protection/required_status_checks", slug, percent_encode(branch));
}

// A rule that is not an object, or has no text type, counts as another kind of rule, so the
// callers pass over it rather than refuse it.
bool is_required_status_checks(const Value& rule) {
  const Value* type = rule.is_object() ? rule.find("type") : nullptr;
  return type && type->is_string() && type->as_string() == "required_status_checks";
}

}  // namespace

// The rules list of a branch is paged (30 a page unless asked); reading one page could
// leave a required check unseen, so every page is read until a short one.
Result<records::Array> branch_rules(std::string_view slug, std::string_view branch,
                                    const std::function<Error(const Value&)>& not_a_list) {
  records::Array rules;
  for (std::uint64_t page = 1;; ++page) {
    KORVEL_TRY_ASSIGN(Value answer, gh_api_json(fmt::format("repos/{}/rules/branches/{}?per_page={}&page={}", slug,
                                                            percent_encode(branch), kRulesPage, page)));
    // The caller supplies the error because each one words differently what could not be learned;
    // rules gathered from earlier pages are dropped with it.
    if (!answer.is_array()) return not_a_list(answer);
    std::size_t n = answer.as_array().size();
    for (Value& rule : answer.as_array()) rules.push_back(std::move(rule));
    // A full page may have a successor: 100 rules lead to a request for page 2, and 37 there end
    // the loop with 137. Exactly 200 rules cost a third request, which comes back empty.
    if (n < kRulesPage) return rules;
  }
}

// Collects the context names that the branch's rulesets require. One malformed required-checks
// rule fails the whole call, since a shorter set would look complete and hide a blocking check.
Result<std::set<std::string>> rulesets_required_names(std::string_view slug, std::string_view branch,
                                                      std::string_view subject) {
  KORVEL_TRY(check_base(branch));
  KORVEL_TRY_ASSIGN(records::Array rules, branch_rules(slug, branch, [&](const Value& answer) {
                      return Error::InvalidInput(fmt::format(
                          "the rules on {}'s base branch {} came back as something that is not a list of them, so "
                          "which of its checks block the merge cannot be read from it: {}",
                          subject, text::quoted(branch), compact(answer)));
                    }));
  auto unreadable = [&](const Value& what) {
    return Error::InvalidInput(fmt::format(
        "the repository's rulesets answered about {} with {}, so a check they reported does not say whether it blocks "
        "the merge",
        subject, compact(what)));
  };
  std::set<std::string> names;
  for (const Value& rule : rules) {
    if (!is_required_status_checks(rule)) continue;
    const Value* parameters = rule.find("parameters");
    const Value* checks = parameters && parameters->is_object() ? parameters->find("required_status_checks") : nullptr;
    if (!checks || !checks->is_array()) return unreadable(rule);
    for (const Value& check : checks->as_array()) {
      auto context = check.is_object() ? non_empty_text(check, "context") : std::nullopt;
      if (!context) return unreadable(check);
      // The set folds duplicates: two rulesets that both require build yield one name.
      names.insert(*context);
    }
  }
  return names;
}

// Unites the names from both sources. A failure to read the rulesets fails the call, but a failed
// classic request is kept in unread next to the names already found, so callers must look at
// unread before they treat names as complete.
Result<host::RequiredCheckDeclaration> GithubHost::required_checks(const std::string& base) {
  host::RequiredCheckDeclaration declaration;
  KORVEL_TRY_ASSIGN(declaration.names, rulesets_required_names(slug_, base, slug_));
  KORVEL_TRY(check_base(base));
  // The exit code and error text are inspected here because an unprotected branch also makes gh
  // fail, and that outcome simply adds no names.
  KORVEL_TRY_ASSIGN(GhOutput run, run_gh({"api", protection_path(slug_, base)}));
  if (run.code == 0) {
    KORVEL_TRY_ASSIGN(Value answer, gh_json(run.out));
    const Value* contexts = answer.find("contexts");
    if (!contexts || !contexts->is_array())
      return Error::InvalidInput(fmt::format(
          "the classic branch protection on {}'s {} came back without its contexts, so which checks it requires "
          "cannot be read from it: {}",
          slug_, text::quoted(base), compact(answer)));
    for (const Value& context : contexts->as_array()) {
      if (!context.is_string() || context.as_string().empty())
        return Error::InvalidInput(fmt::format(
            "the repository's rulesets answered about {} with {}, so a check they reported does not say whether it "
            "blocks the merge",
            slug_, compact(context)));
      declaration.names.insert(context.as_string());
    }
  } else if (run.err.find("Branch not protected") == std::string::npos) {
    declaration.unread.emplace(failure_text(run), host::RequiredCheckSource::ClassicBranchProtection);
  }
  return declaration;
}

// Asks the rulesets first, and classic protection only when they do not already settle the answer.
// A bool leaves no place for a partial result, so a failed classic request is an error here,
// unlike in required_checks.
Result<bool> GithubHost::requires_up_to_date(const std::string& base) {
  KORVEL_TRY(check_base(base));
  KORVEL_TRY_ASSIGN(records::Array rules, branch_rules(slug_, base, [&](const Value& answer) {
                      return Error::InvalidInput(fmt::format(
                          "the rules on {}'s base branch {} came back as something that is not a list of them, so "
                          "whether it requires an up-to-date branch cannot be read from it: {}",
                          slug_, text::quoted(base), compact(answer)));
                    }));
  bool strict = false;
  for (const Value& rule : rules) {
    if (!is_required_status_checks(rule)) continue;
    const Value* parameters = rule.find("parameters");
    const Value* policy =
        parameters && parameters->is_object() ? parameters->find("strict_required_status_checks_policy") : nullptr;
    if (!policy || !policy->is_bool())
      return Error::InvalidInput(fmt::format(
          "a required-status-checks rule on {}'s base branch {} does not say whether it requires an up-to-date "
          "branch: {}",
          slug_, text::quoted(base), compact(rule)));
    // Rules combine by or, so one strict rule is enough. The loop still visits the rest, and a
    // later rule without the policy is an error even after a strict one.
    strict = strict || policy->as_bool();
  }
  if (strict) return true;
  KORVEL_TRY(check_base(base));
  KORVEL_TRY_ASSIGN(GhOutput run, run_gh({"api", protection_path(slug_, base)}));
  if (run.code == 0) {
    KORVEL_TRY_ASSIGN(Value answer, gh_json(run.out));
    const Value* s = answer.find("strict");
    if (!s || !s->is_bool())
      return Error::InvalidInput(fmt::format(
          "the classic branch protection on {}'s {} came back without saying whether it requires an up-to-date "
          "branch: {}",
          slug_, text::quoted(base), compact(answer)));
    return s->as_bool();
  }
  // With no strict ruleset and no classic protection, nothing demands an up-to-date branch.
  if (run.err.find("Branch not protected") != std::string::npos) return false;
  return Error::InvalidInput(fmt::format(
      "whether {}'s {} requires an up-to-date branch could not be read from classic branch protection: {}", slug_,
      text::quoted(base), failure_text(run)));
}

}  // namespace korvel::host
