#pragma once
// The GitHub remote host over `gh`: the factory, the host object (it holds only the slug
// "owner/name"; every operation starts gh afresh) and the readers its operations share.

#include <cstdint>
#include <functional>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "host/gh.hpp"
#include "host/remote_host.hpp"
#include "records/json.hpp"
#include "registry/visibility.hpp"

namespace korvel::host {

// Refuses "{slug, quoted} does not name one repository as owner/name" unless the slug is
// exactly two non-empty parts, begins with no "-", holds no white space, and neither part
// could change a request path ("." or "..", or holding "?", "#" or "%").
Result<std::unique_ptr<host::RemoteHost>> open_host(std::string_view slug);

class GithubHostFactory final : public host::HostFactory {
 public:
  Result<std::unique_ptr<host::RemoteHost>> open_host(const std::string& slug) const override;
};

// The visibility question of the registry, answered by this host.
registry::HostOpener visibility_opener();
// The same question put to the hosts a factory opens (the factory must outlive the opener).
registry::HostOpener visibility_opener(const host::HostFactory& hosts);

// Runs gh with these words, requires exit 0 and reads the output as JSON: what the review
// and standings reads are given to reach GitHub.
host::review::github::GhJson gh_runner();

// One REST read: `gh api {path}`, read as JSON.
Result<records::Value> gh_api_json(const std::string& path);

struct ActionsJob {
  HostCheck check;  // `required` unset
  std::uint64_t id = 0;
};
// Every Actions job on the change request's head (read afresh), runs in order.
Result<std::vector<ActionsJob>> actions_jobs(std::string_view slug, const ChangeRequest& change);
// Remembers the first "head_sha" seen; a different one later fails.
Result<void> agree_head_sha(std::optional<std::string>& seen, std::string_view head, const records::Value& object);

// Every rule of a branch, page by page ("?per_page=100&page=N" until a short page).
Result<records::Array> branch_rules(std::string_view slug, std::string_view branch,
                                    const std::function<Error(const records::Value&)>& not_a_list);
// The check names the rulesets require on a branch; `subject` names what is asked about.
Result<std::set<std::string>> rulesets_required_names(std::string_view slug, std::string_view branch,
                                                      std::string_view subject);

enum class CheckSource { Auto, StatusChecks, Actions };
// KORVEL_CHECK_SOURCE: unset or blank is auto.
Result<CheckSource> check_source();
Result<std::vector<HostCheck>> read_check_rollup(std::string_view slug, const ChangeRequest& change);
Result<host::ChangeChecks> actions_change_checks(std::string_view slug, const ChangeRequest& change);

// The rollup refusal a fine-grained token gets, after which the Actions source is asked.
bool is_rollup_refusal(const Error& e);
// `gh pr checks --json` came with gh 2.50: an older gh's "unknown flag: --json" becomes an
// error naming that floor and the gh found; none for any other run.
std::optional<Error> gh_too_old_for_checks_json(const Words& words, const GhOutput& run);

Result<std::string> read_check_log(std::string_view slug, const ChangeRequest& change, const std::string& name);
Result<std::string> actions_job_log(std::string_view slug, const ChangeRequest& change, const std::string& name);
const records::Value* find_check_by_name(const records::Array& checks, std::string_view name);

class GithubHost final : public host::RemoteHost {
 public:
  explicit GithubHost(std::string slug) : slug_(std::move(slug)) {}
  const std::string& slug() const { return slug_; }

  Result<std::string> authenticated_user() override;
  Result<ChangeRequest> open_change(const host::OpenChangeRequest& request) override;
  Result<std::vector<ChangeRequest>> find_open_change(const std::string& head, const std::string& base) override;
  Result<host::ChangeChecks> change_checks(const ChangeRequest& change) override;
  Result<journal::ArtifactRef> check_log(const ChangeRequest& change, const std::string& check) override;
  Result<host::MergeOutcome> merge_change(const std::string& id, records::MergePolicy policy,
                                          const std::string& head) override;
  Result<std::optional<std::string>> change_state(const std::string& id) override;
  Result<std::optional<host::MergeRecord>> change_state_and_head(const std::string& id) override;
  Result<std::optional<std::string>> merged_at(const std::string& id) override;
  Result<host::Mergeability> mergeability(const std::string& id) override;
  Result<void> mark_ready(const std::string& id) override;
  Result<bool> is_draft(const std::string& id) override;
  Result<host::RequiredCheckDeclaration> required_checks(const std::string& base) override;
  Result<bool> requires_up_to_date(const std::string& base) override;
  Result<bool> auto_merge_allowed() override;
  Result<void> replace_body(const std::string& id, const std::optional<std::string>& title,
                            const std::string& body) override;
  Result<bool> repository_visibility() override;
  Result<host::TitleAndBody> title_and_body(const std::string& id) override;
  Result<host::ChangeComments> review_threads(const std::string& number,
                                              const std::optional<std::string>& marker) override;
  Result<host::PostedReply> post_review_reply(const std::string& number, const std::string& comment_id,
                                              const std::string& text) override;
  Result<host::StandingsRead> read_standings(const std::string& root_base,
                                             const std::vector<std::string>& numbers) override;
  Result<host::ReviewRead> read_review(
      const std::string& root_base,
      const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) override;
  Result<host::ReadCost> retarget_change(const std::string& number, const std::string& base,
                                         const std::optional<std::string>& body) override;
  Result<host::ReadCost> reopen_change(const std::string& number) override;
  Result<host::ActionsActivity> actions_runs(const ChangeRequest& change) override;
  Result<void> ready_to_publish() override;

 private:
  std::string slug_;
};

}  // namespace korvel::host
