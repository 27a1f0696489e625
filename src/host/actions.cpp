// Actions workflow runs, their jobs, and the check suites of a commit. Every list is asked
// for once with per_page=100 and refused when the host says it holds more.

#include <fmt/format.h>

#include "host/github_host.hpp"
#include "text/quote.hpp"

namespace korvel::host {

using records::Value;

namespace {

bool is_hex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

Result<void> check_head(const std::string& head) {
  if (!is_hex(head))
    return Error::InvalidInput(fmt::format(
        "{} is not a commit hash, so the checks reported against it cannot be asked for", text::quoted(head)));
  return ok();
}

Result<Value> runs_on(std::string_view slug, const std::string& head) {
  return gh_api_json(fmt::format("repos/{}/actions/runs?head_sha={}&per_page=100", slug, head));
}

std::string the_commit(const std::string& head) { return "the commit " + head; }

}  // namespace

Result<void> agree_head_sha(std::optional<std::string>& seen, std::string_view head, const Value& object) {
  KORVEL_TRY_ASSIGN(std::optional<std::string> sha, commit_hash_field(object, "head_sha"));
  if (!sha) return ok();
  if (!seen) {
    seen = sha;
    return ok();
  }
  if (*seen != *sha)
    return Error::InvalidInput(fmt::format(
        "GitHub answered about the work on {} with records naming two commits, {} and {}, so which one is running "
        "cannot be told",
        head, *seen, *sha));
  return ok();
}

Result<std::vector<ActionsJob>> actions_jobs(std::string_view slug, const ChangeRequest& change) {
  KORVEL_TRY_ASSIGN(Value view, pr_view(slug, change.number, "headRefOid"));
  KORVEL_TRY_ASSIGN(std::string head, head_commit(view));
  KORVEL_TRY(check_head(head));
  const std::string url = change.url.href();
  KORVEL_TRY_ASSIGN(Value runs_answer, runs_on(slug, head));
  KORVEL_TRY_ASSIGN(const records::Array* runs, complete_list(runs_answer, "workflow_runs", the_commit(head)));
  std::vector<ActionsJob> jobs;
  for (const Value& run : *runs) {
    auto run_id = non_negative_integer(run.find("id"));
    if (!run_id)
      return Error::InvalidInput(
          fmt::format("the Actions API reported a workflow run on {} with no id: {}", url, compact(run)));
    KORVEL_TRY_ASSIGN(std::optional<std::string> run_head, commit_hash_field(run, "head_sha"));
    KORVEL_TRY_ASSIGN(Value jobs_answer,
                      gh_api_json(fmt::format("repos/{}/actions/runs/{}/jobs?per_page=100", slug, *run_id)));
    KORVEL_TRY_ASSIGN(const records::Array* listed,
                      complete_list(jobs_answer, "jobs", fmt::format("workflow run {}", *run_id)));
    for (const Value& job : *listed) {
      auto job_id = non_negative_integer(job.find("id"));
      if (!job_id)
        return Error::InvalidInput(fmt::format(
            "the Actions API returned a job on {} with no id, so its log cannot be asked for: {}", url, compact(job)));
      ActionsJob out;
      out.id = *job_id;
      for (auto [key, field] : {std::pair{"name", &out.check.name}, std::pair{"status", &out.check.status}}) {
        auto text = non_empty_text(job, key);
        if (!text)
          return Error::InvalidInput(
              fmt::format("the Actions API returned a job on {} with no {}: {}", url, key, compact(job)));
        *field = *text;
      }
      out.check.status = ascii_lower(out.check.status);
      if (auto conclusion = non_empty_text(job, "conclusion")) out.check.conclusion = ascii_lower(*conclusion);
      out.check.commit = run_head;
      out.check.details_url = html_url(job);
      out.check.started_at = date_field(job, "started_at");
      out.check.completed_at = date_field(job, "completed_at");
      jobs.push_back(std::move(out));
    }
  }
  return jobs;
}

Result<host::ActionsActivity> GithubHost::actions_runs(const ChangeRequest& change) {
  const std::string& head = change.head;
  KORVEL_TRY(check_head(head));
  KORVEL_TRY_ASSIGN(Value runs_answer, runs_on(slug_, head));
  KORVEL_TRY_ASSIGN(const records::Array* runs, complete_list(runs_answer, "workflow_runs", the_commit(head)));
  host::ActionsActivity activity;
  std::optional<std::string> seen;
  for (const Value& run : *runs) {
    KORVEL_TRY(agree_head_sha(seen, head, run));
    if (!is_completed(run)) activity.pending.push_back(name_or_label(run, {"name"}, "workflow run"));
  }
  auto suites_out = run_gh_checked({"api", fmt::format("repos/{}/commits/{}/check-suites?per_page=100", slug_, head)});
  if (!suites_out) {
    const Error& e = suites_out.error();
    if (e.cause() == ErrorCause::HostAccessRefused || e.cause() == ErrorCause::CheckRollupRefused) {
      activity.head = seen.value_or(head);
      activity.check_suites_read = false;
      return activity;
    }
    return std::move(suites_out).error();
  }
  KORVEL_TRY_ASSIGN(Value suites_answer, gh_json(*suites_out));
  KORVEL_TRY_ASSIGN(const records::Array* suites, complete_list(suites_answer, "check_suites", the_commit(head)));
  for (const Value& suite : *suites) {
    KORVEL_TRY(agree_head_sha(seen, head, suite));
    auto count = non_negative_integer(suite.find("latest_check_runs_count"));
    if (!count)
      return Error::InvalidInput(fmt::format(
          "GitHub reported a check suite on {}, without saying how many check runs it has: {}", head, compact(suite)));
    if (*count > 0 && !is_completed(suite))
      activity.pending.push_back(name_or_label(suite, {"app", "name"}, "check suite"));
  }
  activity.head = seen.value_or(head);
  return activity;
}

}  // namespace korvel::host
