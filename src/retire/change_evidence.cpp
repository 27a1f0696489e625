#include "retire/change_evidence.hpp"

#include <fmt/format.h>

#include "git/refs.hpp"
#include "ids/ids.hpp"
#include "publish/publication_utils.hpp"
#include "status/branch_records.hpp"
#include "workspace/session_base.hpp"
#include "workspace/session_holds.hpp"

namespace korvel::retire {

namespace fs = std::filesystem;
using records::KeepReason;
using records::UnknownCause;

namespace {

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

struct RecordedChange {
  url::Url url;
  std::optional<std::string> id;
  std::optional<std::string> base;
  std::optional<std::string> session;
  bool landing_recorded = false;  // the journal records its merge
};

std::optional<RecordedChange> recorded_change(const ConsultScope& scope, const std::string& branch,
                                              const std::optional<std::string>& token) {
  static const std::vector<records::fold::Recorded> none;
  const auto& streams = scope.streams ? *scope.streams : none;
  status::BranchRecords publication = status::latest_publication_for_branch(streams, scope.identity, branch, token);
  if (!publication.opened || !publication.change_address) return std::nullopt;
  RecordedChange out{*publication.change_address, {}, {}, {}};
  if (publication.opened->id && !blank(*publication.opened->id)) out.id = publication.opened->id;
  if (publication.opened->base && git::is_acceptable_branch_name(*publication.opened->base))
    out.base = publication.opened->base;
  if (publication.opened_in && ids::is_safe_component(*publication.opened_in)) out.session = publication.opened_in;
  out.landing_recorded = publication.merged && publication.merged->change &&
                         publication.merged->change->text == publication.opened->url;
  return out;
}

}  // namespace

bool head_contains_tip(const git::RepoPair& repo, const std::string& head, const std::string& tip) {
  if (!git::object_exists(repo, head) || !git::object_exists(repo, tip)) return false;
  auto base = git::merge_base(repo, head, tip);
  if (!base.ok()) return false;
  auto walk = content_free_walk(repo, tip, *base);
  if (!walk.ok()) return false;
  auto held = git::object_exists_and_ancestor(repo, walk->reached, head);
  return held.ok() && *held;
}

HostConsultation change_request_evidence(const ConsultScope& scope, const std::string& branch, LandingFacts& facts,
                                         const std::string& tip, const std::optional<fs::path>& repository,
                                         const ConsultOptions& options, const std::optional<HostAnswer>& known) {
  HostConsultation out{HostAnswer{NotAsked{}, NotAsked{}}, std::monostate{}};
  std::optional<std::string> token;
  if (scope.sessions)
    if (const workspace::Record* r = workspace::pick_session_record(*scope.sessions, scope.identity, branch)) token = r->token;
  std::optional<RecordedChange> change = recorded_change(scope, branch, token);

  if (!options.hosts || !change) {
    // Unasked, a change request whose merge the journal records is not open any more: what the
    // branch holds beyond that merge decides, as it does when the host is asked.
    if (!change || !change->landing_recorded) out.outcome = KeepReason::OpenChangeRequest;
    return out;
  }
  const std::string subject = change->url.href();
  auto cause = [&](std::string error) { return UnknownCause{"host-consult", subject, std::move(error)}; };
  if (!change->id || !change->base) {
    out.outcome = cause("its opening is recorded without the change request's id or base");
    return out;
  }
  auto slug = publish::remote_host_for_identity(scope.identity);
  if (!slug.ok()) {
    out.outcome = cause(slug.error().fmt());
    return out;
  }
  auto host = options.hosts->open_host(*slug);
  if (!host.ok()) {
    out.outcome = cause(host.error().fmt());
    return out;
  }
  host::RemoteHost& remote = **host;

  // Merged?
  if (known && std::holds_alternative<Answered<std::optional<MergedChange>>>(known->merged)) {
    out.answer.merged = known->merged;
  } else {
    auto state = remote.change_state_and_head(*change->id);
    if (!state.ok()) {
      out.answer.merged = Failed{};
      out.outcome = cause("whether it merged: " + state.error().fmt());
      return out;
    }
    std::optional<MergedChange> merged;
    if (*state) merged = MergedChange{(*state)->merge_commit, (*state)->head};
    out.answer.merged = Answered<std::optional<MergedChange>>{merged};
  }
  const auto& merged = std::get<Answered<std::optional<MergedChange>>>(out.answer.merged).value;
  if (merged) {
    if (repository && options.record_reported_landing && options.record_reported_merge &&
        head_contains_tip(evidence_repository(scope.evidence, *repository), merged->head, tip)) {
      auto moment = publish::commit_time_millis([&] { return remote.merged_at(*change->id); });
      options.record_reported_merge(scope.registry, ReportedMerge{scope.identity, branch, change->url, *change->id,
                                                                  *change->base, change->session, tip, *repository,
                                                                  *merged, moment});
    }
    if (auto head = workspace::parse_object_id(merged->head)) {
      facts.merged_change =
          MergedChangeFact{change->url, *head, workspace::parse_object_id(merged->commit).value_or(std::string())};
      facts.updated_by_host = true;
    }
    return out;
  }

  // Not merged: still open?
  if (known && std::holds_alternative<Answered<OpenState>>(known->open)) {
    out.answer.open = known->open;
  } else {
    auto open = remote.find_open_change(branch, *change->base);
    if (!open.ok()) {
      out.answer.open = Failed{};
      out.outcome = cause("whether it is still open: " + open.error().fmt());
      return out;
    }
    bool is_open = false;
    for (const host::ChangeRequest& c : *open) is_open = is_open || c.url.href() == subject;
    out.answer.open = Answered<OpenState>{is_open ? OpenState::Open : OpenState::NotOpen};
  }
  out.outcome = std::get<Answered<OpenState>>(out.answer.open).value == OpenState::Open
                    ? KeepReason::OpenChangeRequest
                    : KeepReason::ClosedChangeRequest;
  return out;
}

}  // namespace korvel::retire
