// The log of one check of a change request, stored as an artifact of the journal.

#include <fmt/format.h>

#include "host/github_host.hpp"
#include "stream/artifact.hpp"
#include "text/quote.hpp"

namespace korvel::host {

using records::Value;

const Value* find_check_by_name(const records::Array& checks, std::string_view name) {
  for (const Value& check : checks) {
    const Value* n = check.is_object() ? check.find("name") : nullptr;
    if (n && n->is_string() && n->as_string() == name) return &check;
  }
  return nullptr;
}

Result<std::string> read_check_log(std::string_view slug, const ChangeRequest& change, const std::string& name) {
  KORVEL_TRY(check_change_id(change.number));
  const std::string url = change.url.href();
  Words words = {"pr", "checks", change.number, "--repo", std::string(slug), "--json", "name,link"};
  KORVEL_TRY_ASSIGN(GhOutput run, run_gh(words));
  if (run.code != 0 && run.code != 8) {
    if (auto floor = gh_too_old_for_checks_json(words, run)) return *floor;
    return Error::InvalidInput(fmt::format("gh pr checks would not say where check {} on {} ran: {}",
                                           text::quoted(name), url, failure_text(run)))
        .with_cause(refusal_cause(words, run));
  }
  KORVEL_TRY_ASSIGN(Value answer, gh_json(run.out));
  if (!answer.is_array())
    return Error::InvalidInput(fmt::format(
        "gh pr checks returned a non-list of checks on {}, so where check {} ran cannot be read from it: {}", url,
        text::quoted(name), compact(answer)));
  const Value* check = find_check_by_name(answer.as_array(), name);
  const Value* link = check ? check->find("link") : nullptr;
  if (!link || !link->is_string())
    return Error::InvalidInput(fmt::format("the host reports no job for check {} on {}", text::quoted(name), url));
  const std::string& text = link->as_string();
  std::size_t at = text.find("/job/");
  std::string job = at == std::string::npos ? std::string() : text.substr(at + 5);
  bool digits = !job.empty();
  for (char c : job) digits = digits && c >= '0' && c <= '9';
  if (!digits)
    return Error::InvalidInput(fmt::format("the host says check {} ran at {}, which names no job this build can ask for a log",
                                           text::quoted(name), quoted_answer(text)));
  return run_gh_with_escapes({"run", "view", "--repo", std::string(slug), "--log", "--job", job});
}

Result<std::string> actions_job_log(std::string_view slug, const ChangeRequest& change, const std::string& name) {
  KORVEL_TRY_ASSIGN(std::vector<ActionsJob> jobs, actions_jobs(slug, change));
  for (const ActionsJob& job : jobs)
    if (job.check.name == name)
      return run_gh_with_escapes({"api", fmt::format("repos/{}/actions/jobs/{}/logs", slug, job.id)});
  return Error::InvalidInput(fmt::format("GitHub Actions reports no job named {} on the head commit of {}",
                                         text::quoted(name), change.url.href()));
}

Result<journal::ArtifactRef> GithubHost::check_log(const ChangeRequest& change, const std::string& name) {
  const std::string url = change.url.href();
  if (name.empty())
    return Error::InvalidInput(fmt::format(
        "korvel will not ask for the log of a check with no name on {}: every check the host reports is named, so an "
        "empty name matches none of them. This build refused the request; the host was not asked.",
        url));
  auto wrap = [&](const Error& e) {
    return Error::InvalidInput(
        fmt::format("the host could not produce a log for check {} on {}: {}", text::quoted(name), url, e.fmt()));
  };
  auto source = check_source();
  if (!source) return wrap(source.error());
  Result<std::string> log = *source == CheckSource::Actions ? actions_job_log(slug_, change, name)
                                                             : read_check_log(slug_, change, name);
  if (!log && *source == CheckSource::Auto && is_rollup_refusal(log.error())) {
    auto second = actions_job_log(slug_, change, name);
    if (second) {
      log = std::move(second);
    } else {
      return wrap(Error::InvalidInput(fmt::format(
          "neither of GitHub's check sources would produce the log of check {} on {}: gh pr checks answered {}, and "
          "the Actions API answered {}",
          text::quoted(name), url, log.error().fmt(), second.error().fmt())));
    }
  }
  if (!log) return wrap(log.error());
  return stream::store_artifact("log", *log);
}

}  // namespace korvel::host
