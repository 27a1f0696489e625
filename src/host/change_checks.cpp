// The checks of a change request, from its status-check rollup or from its Actions jobs.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>

#include "host/github_host.hpp"
#include "registry/unicode_text.hpp"
#include "text/quote.hpp"
#include "utf8/utf8.hpp"

namespace korvel::host {

using records::Value;

namespace {

Result<std::set<std::string>> required_names(std::string_view slug, const ChangeRequest& change) {
  KORVEL_TRY(check_change_id(change.number));
  const std::string url = change.url.href();
  Words words = {"pr", "checks", change.number, "--repo", std::string(slug), "--required", "--json", "name"};
  KORVEL_TRY_ASSIGN(GhOutput run, run_gh(words));
  if (run.code == 0 || run.code == 8) {
    KORVEL_TRY_ASSIGN(Value answer, gh_json(run.out));
    auto unusable = [&](const Value& what) {
      return Error::InvalidInput(fmt::format(
          "gh pr checks --required answered about {} with {}, so a check it reported does not say whether it blocks "
          "the merge",
          url, compact(what)));
    };
    if (!answer.is_array()) return unusable(answer);
    std::set<std::string> names;
    for (const Value& element : answer.as_array()) {
      auto name = element.is_object() ? non_empty_text(element, "name") : std::nullopt;
      if (!name) return unusable(element);
      names.insert(*name);
    }
    return names;
  }
  bool blank_out = registry::trim_unicode_white_space(run.out).empty();
  if (run.code == 1 && blank_out && run.err.rfind("no required checks reported on the ", 0) == 0)
    return std::set<std::string>{};
  if (run.code == 1 && blank_out && run.err.rfind("no checks reported on the ", 0) == 0)
    return Error::InvalidInput(fmt::format(
        "the host reports no check at all yet on the head of {} ({}), which is not the same as a repository that "
        "declares none required — it is what a head pushed moments ago looks like — so whether anything blocks the "
        "merge cannot be read from it",
        url, registry::trim_unicode_white_space(run.err)));
  if (auto floor = gh_too_old_for_checks_json(words, run)) return *floor;
  return Error::InvalidInput(fmt::format(
      "gh pr checks --required answered about {} with {}, so a check it reported does not say whether it blocks the "
      "merge",
      url, failure_text(run)))
      .with_cause(refusal_cause(words, run));
}

std::optional<url::Url> absolute_url(const Value& object, std::string_view key) { return url_field(object, key); }

Result<HostCheck> rollup_entry(const Value& entry, const std::string& url, const std::optional<std::string>& head,
                               const std::set<std::string>& required) {
  HostCheck check;
  const Value* type = entry.is_object() ? entry.find("__typename") : nullptr;
  if (type && type->is_string() && type->as_string() == "StatusContext") {
    for (auto [key, field] : {std::pair{"context", &check.name}, std::pair{"state", &check.status}}) {
      auto text = non_empty_text(entry, key);
      if (!text)
        return Error::InvalidInput(
            fmt::format("gh pr view returned a commit status on {} with no {}: {}", url, key, compact(entry)));
      *field = *text;
    }
    std::string state = check.status;
    std::string word = ascii_upper(state);
    if (word == "PENDING" || word == "EXPECTED") {
      check.status = "pending";
    } else if (word == "SUCCESS" || word == "FAILURE" || word == "ERROR") {
      check.status = "completed";
      check.conclusion = ascii_lower(word);
    } else {
      return Error::InvalidInput(fmt::format(
          "gh pr view reports commit status {} on {} as {}, which is none of PENDING, EXPECTED, SUCCESS, FAILURE or "
          "ERROR, so where it stands cannot be read",
          text::quoted(check.name), url, text::quoted(state)));
    }
    check.details_url = absolute_url(entry, "targetUrl");
    check.started_at = date_field(entry, "startedAt");
  } else {
    auto name = entry.is_object() ? non_empty_text(entry, "name") : std::nullopt;
    if (!name && entry.is_object()) name = non_empty_text(entry, "context");
    if (!name)
      return Error::InvalidInput(fmt::format("gh pr view returned a check on {} with no context: {}", url, compact(entry)));
    auto status = non_empty_text(entry, "status");
    if (!status)
      return Error::InvalidInput(fmt::format("gh pr view returned a check on {} with no status: {}", url, compact(entry)));
    check.name = *name;
    check.status = ascii_lower(*status);
    if (auto conclusion = non_empty_text(entry, "conclusion")) check.conclusion = ascii_lower(*conclusion);
    check.details_url = absolute_url(entry, "detailsUrl");
    check.started_at = date_field(entry, "startedAt");
    check.completed_at = date_field(entry, "completedAt");
  }
  check.commit = head;
  check.required = required.count(check.name) > 0;
  return check;
}

}  // namespace

std::optional<Error> gh_too_old_for_checks_json(const Words& words, const GhOutput& run) {
  if (run.code == 0 || run.err.find("unknown flag: --json") == std::string::npos) return std::nullopt;
  std::string found = "a gh that does not say which release it is";
  if (auto version = run_gh({"--version"}); version && version->code == 0) {
    std::string_view first = registry::trim_unicode_white_space(
        std::string_view(version->out).substr(0, version->out.find('\n')));
    if (!first.empty()) found = std::string(first);
  }
  return Error::InvalidInput(fmt::format(
      "gh {} failed: unknown flag: --json; korvel needs gh 2.50 or later, the first release whose pr checks answers "
      "in JSON, and the gh it ran is {}; install a newer gh or point KORVEL_GH at one",
      fmt::join(words, " "), found));
}

Result<CheckSource> check_source() {
  const char* raw = std::getenv("KORVEL_CHECK_SOURCE");
  if (!raw) return CheckSource::Auto;
  std::string value = ascii_lower(registry::trim_unicode_white_space(utf8::lossy(raw)));
  if (value.empty() || value == "auto") return CheckSource::Auto;
  if (value == "status-checks") return CheckSource::StatusChecks;
  if (value == "actions") return CheckSource::Actions;
  return Error::InvalidInput(fmt::format(
      "KORVEL_CHECK_SOURCE names {}, which is not a check source this build can read: it must be \"auto\", "
      "\"status-checks\", or \"actions\"",
      text::quoted(value)));
}

Result<std::vector<HostCheck>> read_check_rollup(std::string_view slug, const ChangeRequest& change) {
  const std::string url = change.url.href();
  KORVEL_TRY_ASSIGN(Value answer, pr_view(slug, change.number, "headRefOid,statusCheckRollup"));
  KORVEL_TRY_ASSIGN(std::optional<std::string> head, commit_hash_field(answer, "headRefOid"));
  const Value* rollup = answer.is_object() ? answer.find("statusCheckRollup") : nullptr;
  if (!rollup) return Error::InvalidInput(fmt::format("gh pr view reported no checks at all on {}", url));
  if (rollup->is_null() || (rollup->is_array() && rollup->as_array().empty())) return std::vector<HostCheck>{};
  if (!rollup->is_array())
    return Error::InvalidInput(fmt::format("gh pr view returned a non-list rollup: {}", compact(*rollup)));
  KORVEL_TRY_ASSIGN(std::set<std::string> required, required_names(slug, change));
  std::vector<HostCheck> checks;
  for (const Value& entry : rollup->as_array()) {
    KORVEL_TRY_ASSIGN(HostCheck check, rollup_entry(entry, url, head, required));
    checks.push_back(std::move(check));
  }
  return checks;
}

Result<host::ChangeChecks> actions_change_checks(std::string_view slug, const ChangeRequest& change) {
  KORVEL_TRY_ASSIGN(std::vector<ActionsJob> jobs, actions_jobs(slug, change));
  host::ChangeChecks out;
  if (jobs.empty()) {
    out.sources = {host::CheckSourceKind::Actions};
    return out;
  }
  KORVEL_TRY_ASSIGN(std::set<std::string> required, rulesets_required_names(slug, change.base, change.url.href()));
  for (ActionsJob& job : jobs) {
    job.check.required = required.count(job.check.name) > 0;
    out.checks.push_back(std::move(job.check));
  }
  out.sources = {host::CheckSourceKind::Actions, host::CheckSourceKind::BranchRules};
  return out;
}

Result<host::ChangeChecks> GithubHost::change_checks(const ChangeRequest& change) {
  KORVEL_TRY_ASSIGN(CheckSource source, check_source());
  if (source == CheckSource::Actions) return actions_change_checks(slug_, change);
  auto rollup = read_check_rollup(slug_, change);
  if (rollup) return host::ChangeChecks{std::move(rollup).value(), {host::CheckSourceKind::StatusChecks}};
  if (source == CheckSource::StatusChecks || !is_rollup_refusal(rollup.error())) return std::move(rollup).error();
  auto actions = actions_change_checks(slug_, change);
  if (actions) return actions;
  return Error::InvalidInput(fmt::format(
      "neither of GitHub's check sources could be read for {}, so what its checks say is unknown rather than empty. "
      "Its check rollup answered: {}. Its Actions API answered: {}. Grant this credential `Actions: Read` on {} to "
      "read the repository's workflow checks — a fine-grained personal access token cannot read the rollup at all, "
      "whatever it is scoped to, because GitHub offers no Checks permission for one.",
      change.url.href(), rollup.error().fmt(), actions.error().fmt(), slug_));
}

bool is_rollup_refusal(const Error& e) { return e.cause() == ErrorCause::CheckRollupRefused; }

}  // namespace korvel::host
