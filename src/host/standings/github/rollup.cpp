#include "host/standings/github/rollup.hpp"

#include <fmt/format.h>

#include "host/answer_text.hpp"
#include "host/review/github/gh_api.hpp"
#include "url/url.hpp"

namespace korvel::host::standings::github {
namespace {

using host::review::github::at;
using host::review::github::ascii_lower;
using host::review::github::ascii_upper;
using host::review::github::text_at;

std::optional<url::Url> absolute_url(const Value& entry, std::string_view key) {
  const std::string* t = text_at(entry, {key});
  if (!t || t->empty()) return std::nullopt;
  auto parsed = url::parse(*t);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

}  // namespace

std::optional<std::string> moment_field(const Value& node, std::string_view key) {
  const std::string* t = text_at(node, {key});
  if (!t || t->empty() || t->rfind("0001-01-01", 0) == 0) return std::nullopt;
  return *t;
}

Result<HostCheck> graphql_check(const Value& entry, std::uint64_t number, const std::string& head) {
  auto without = [&](std::string_view field) {
    return Error::InvalidInput(fmt::format("GitHub reported a check on pull request {} without its {}: {}", number, field,
                                           host::compact_answer(entry)));
  };
  const Value* required = entry.is_object() ? entry.find("isRequired") : nullptr;
  if (!required || !required->is_bool()) return without("isRequired");
  HostCheck check;
  const std::string* type = text_at(entry, {"__typename"});
  if (type && *type == "StatusContext") {
    const std::string* context = text_at(entry, {"context"});
    if (!context) return without("context");
    const std::string* state = text_at(entry, {"state"});
    if (!state) return without("state");
    check.name = *context;
    const std::string upper = ascii_upper(*state);
    if (upper == "SUCCESS") {
      check.status = "completed";
      check.conclusion = "success";
    } else if (upper == "FAILURE" || upper == "ERROR") {
      check.status = "completed";
      check.conclusion = "failure";
    } else {
      check.status = "pending";
    }
  } else {
    const std::string* name = text_at(entry, {"name"});
    if (!name) return without("name");
    const std::string* status = text_at(entry, {"status"});
    if (!status) return without("status");
    check.name = *name;
    check.status = ascii_lower(*status);
    const std::string* conclusion = text_at(entry, {"conclusion"});
    if (conclusion && !conclusion->empty()) check.conclusion = ascii_lower(*conclusion);
  }
  check.commit = head;
  check.details_url = absolute_url(entry, "detailsUrl");
  if (!check.details_url) check.details_url = absolute_url(entry, "targetUrl");
  check.started_at = moment_field(entry, "startedAt");
  check.completed_at = moment_field(entry, "completedAt");
  check.required = required->as_bool();
  return check;
}

Result<std::vector<HostCheck>> rollup_checks(const Value& pull_request, std::uint64_t number, const std::string& head) {
  std::vector<HostCheck> checks;
  const Value* nodes = at(pull_request, {"headRef", "target", "statusCheckRollup", "contexts", "nodes"});
  if (!nodes || !nodes->is_array()) return checks;
  for (const Value& entry : nodes->as_array()) {
    KORVEL_TRY_ASSIGN(HostCheck check, graphql_check(entry, number, head));
    checks.push_back(std::move(check));
  }
  return checks;
}

}  // namespace korvel::host::standings::github
