#include "standings/reopen_retarget.hpp"

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "boundary/boundary_check.hpp"
#include "boundary/publication.hpp"
#include "change_url/change_url.hpp"
#include "git/history.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "host/github_host.hpp"
#include "ids/ids.hpp"
#include "stream/reader.hpp"
#include "stream/stream.hpp"
#include "text/quote.hpp"
#include "text/text.hpp"

namespace korvel::standings {

namespace fs = std::filesystem;
using records::Value;

namespace {

bool is_full_object_id(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view draft_words(bool draft) { return draft ? "a draft" : "ready for review"; }

std::string_view state_word(const ChangeStanding& s) {
  if (std::holds_alternative<records::StandingOpen>(s.state)) return "open";
  if (std::holds_alternative<records::StandingMerged>(s.state)) return "merged";
  return "closed";
}

// The refused reference's reason when git names one, else the first line of what it printed.
std::string rejection_reason(const git::PushOutcome& outcome) {
  if (auto reason = git::push_rejection_reason(outcome)) return std::string(text::trim_white_space(*reason));
  const auto& rejected = std::get<git::PushRejected>(outcome);
  std::string_view t = rejected.text;
  return std::string(text::trim_white_space(t.substr(0, t.find('\n'))));
}

}  // namespace

Result<std::map<std::string, std::string>> origin_branches(const RepositoryContext& context) {
  KORVEL_TRY_ASSIGN(auto heads, git::origin_heads(fs::path(context.checkout)));
  if (!heads)
    return Error::InvalidInput(fmt::format("the origin of {} would not list its branches from {}", context.identity,
                                           context.checkout));
  return std::move(*heads);
}

void record_change_event(std::string_view identity, std::string_view url, journal::EventKind kind, Value payload) {
  auto s = stream::open("change-" + ids::short_id(url));
  if (!s.ok()) {
    std::fprintf(stderr, "korvel: warning: what was done on %.*s is not recorded: %s\n", static_cast<int>(url.size()),
                 url.data(), s.error().fmt().c_str());
    std::fflush(stderr);
    return;
  }
  stream::with_label(*s, "change_url", url);
  stream::with_label(*s, "identity", identity);
  stream::record_operation_event(*s, kind, records::Phase::Review, std::move(payload), {}, journal::EventOutcome::none());
}

Result<bool> restored_by_reopen(std::string_view url, std::string_view branch) {
  const std::string name = "change-" + ids::short_id(url);
  KORVEL_TRY_ASSIGN(fs::path path, stream::stream_path(name));
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  KORVEL_TRY_ASSIGN(stream::EventReader reader, stream::open_event_reader(name, std::nullopt));
  KORVEL_TRY_ASSIGN(std::vector<stream::EventLine> lines, stream::read_events(reader));
  for (const stream::EventLine& line : lines) {
    if (!line.event || line.event->envelope.kind != "change-reopened") continue;
    const Value* base = line.event->envelope.payload.find("restored_base");
    if (base && base->is_string() && base->as_string() == branch) return true;
  }
  return false;
}

Result<ReopenOutcome> reopen_change(const host::HostFactory& hosts, std::string_view repo, std::string_view change,
                                    std::string_view restore_at) {
  KORVEL_TRY_ASSIGN(RepositoryContext context, open_repository_and_host(hosts, repo));
  KORVEL_TRY_ASSIGN(std::string url, change_of_repository(context, change));
  if (!is_full_object_id(restore_at))
    return Error::InvalidInput(fmt::format(
        "{} is not a commit id; pass the full id of the commit to restore the base at", text::quoted(restore_at)));
  const std::string commit = lower(restore_at);
  HostCost cost;
  KORVEL_TRY_ASSIGN(ChangeStanding before, read_one_standing(*context.host, "", url, cost));
  if (!std::holds_alternative<records::StandingClosed>(before.state))
    return Error::InvalidInput(fmt::format("{} is {}, not closed, so there is nothing to reopen. Nothing was written",
                                           before.url, state_word(before)));
  KORVEL_TRY_ASSIGN(std::string base, labelled_branch_name(before.base, "the change request's base"));
  KORVEL_TRY_ASSIGN(auto branches, origin_branches(context));
  if (branches.count(base))
    return Error::InvalidInput(fmt::format(
        "the origin of {} still holds {}, the base of {}, so there is no deleted base to restore. Nothing was written",
        context.identity, text::quoted(base), before.url));

  const fs::path checkout(context.checkout);
  // The restore commit may come with the fetch.
  KORVEL_TRY(git::fetch_origin_locked(checkout));
  if (!git::object_exists(checkout, commit)) {
    KORVEL_TRY(git::fetch_into_locked(checkout, commit));
    if (!git::object_exists(checkout, commit))
      return Error::InvalidInput(fmt::format(
          "{} is not a commit {} holds or can fetch from its origin, so {} cannot be restored at it. Nothing was written",
          restore_at, context.checkout, text::quoted(base)));
  }
  KORVEL_TRY_ASSIGN(std::string trunk, git::default_branch_of_origin(checkout));

  boundary::PublicationInput publication;
  publication.repository = checkout;
  publication.revision = commit;
  publication.base = "refs/remotes/origin/" + trunk;
  publication.branch = base;
  KORVEL_TRY(boundary::check_publication(host::visibility_opener(hosts), context.identity, publication,
                                         boundary::TermScope::all_private()));

  KORVEL_TRY_ASSIGN(git::PushOutcome pushed, git::push_with_lease_no_verify(checkout, base, commit));
  if (std::holds_alternative<git::PushRejected>(pushed))
    return Error::PushRejected(fmt::format("the origin of {} declined restoring {} at {}: {}. Nothing was reopened",
                                           context.identity, text::quoted(base), restore_at, rejection_reason(pushed)));

  KORVEL_TRY_ASSIGN(ChangeUrl parsed, change_url::parse(url));
  KORVEL_TRY_ASSIGN(HostCost reopened, context.host->reopen_change(parsed.number));
  cost += reopened;
  KORVEL_TRY_ASSIGN(ChangeStanding after, read_one_standing(*context.host, "", url, cost));
  if (!std::holds_alternative<records::StandingOpen>(after.state))
    return Error::InvalidInput(fmt::format("the host accepted reopening {} and still reports it {}; {} stays restored at {}",
                                           before.url, state_word(after), text::quoted(base), restore_at));
  if (after.draft != before.draft)
    return Error::InvalidInput(fmt::format(
        "the host reopened {} {} where it was {} — korvel never asks the host to change a change request's draft state, "
        "so it refuses this answer; {} stays restored at {}",
        before.url, draft_words(after.draft), draft_words(before.draft), text::quoted(base), restore_at));

  Value payload = Value::object();
  payload.set("change_url", Value(before.url));
  payload.set("restored_base", Value(base));
  payload.set("at", Value(commit));
  record_change_event(context.identity, before.url, journal::EventKind::ChangeReopened, std::move(payload));
  return ReopenOutcome{before.url, base, cost};
}

Result<RetargetOutcome> retarget_change(const host::HostFactory& hosts, const RetargetRequest& request) {
  KORVEL_TRY_ASSIGN(RepositoryContext context, open_repository_and_host(hosts, request.repo));
  KORVEL_TRY_ASSIGN(std::string base, labelled_branch_name(request.base, "the base"));
  KORVEL_TRY_ASSIGN(std::string url, change_of_repository(context, request.change));
  HostCost cost;
  KORVEL_TRY_ASSIGN(ChangeStanding before, read_one_standing(*context.host, base, url, cost));
  url = before.url;
  const std::string from = before.base;
  if (const auto* merged = std::get_if<records::StandingMerged>(&before.state))
    return Error::InvalidInput(fmt::format("{} has merged into {}, so its base cannot change. Nothing was written", url,
                                           text::quoted(merged->into)));
  if (std::holds_alternative<records::StandingClosed>(before.state))
    return Error::InvalidInput(fmt::format(
        "{} is closed, and a closed change request's base cannot change: reopen it first — `korvel change reopen` "
        "restores a deleted base and reopens it. Nothing was written",
        url));

  auto record = [&](bool unchanged) {
    Value payload = Value::object();
    payload.set("change_url", Value(url));
    payload.set("from", Value(from));
    payload.set("to", Value(base));
    payload.set("outcome", Value(unchanged ? "unchanged" : "retargeted"));
    payload.set("body_written", Value(request.body.has_value()));
    record_change_event(context.identity, url, journal::EventKind::ChangeRetargeted, std::move(payload));
  };

  const bool unchanged = from == base;
  std::map<std::string, std::string> branches;
  if (unchanged) {
    if (request.remove_restored_base)
      return Error::InvalidInput(fmt::format(
          "{} already targets {}, so no base is left behind for --remove-restored-base to delete. Nothing was written",
          url, text::quoted(base)));
    if (!request.body) {
      record(true);
      return RetargetOutcome{url, from, base, true, cost};
    }
  } else {
    if (request.remove_restored_base) {
      KORVEL_TRY_ASSIGN(bool restored, restored_by_reopen(url, from));
      if (!restored)
        return Error::InvalidInput(fmt::format(
            "{} is not a base `korvel change reopen` restored on {}, so --remove-restored-base will not delete it. "
            "Nothing was written",
            text::quoted(from), url));
    }
    KORVEL_TRY_ASSIGN(branches, origin_branches(context));
    if (!branches.count(base))
      return Error::InvalidInput(fmt::format("the origin of {} holds no branch {}, so {} cannot target it. Nothing was written",
                                             context.identity, text::quoted(base), url));
  }

  boundary::Fields fields = {{boundary::Surface::Branch, base}};
  if (request.body) fields.emplace_back(boundary::Surface::Body, *request.body);
  KORVEL_TRY(boundary::check_fields(host::visibility_opener(hosts), context.identity, fields,
                                    boundary::TermScope::all_private()));

  KORVEL_TRY_ASSIGN(ChangeUrl parsed, change_url::parse(url));
  KORVEL_TRY_ASSIGN(HostCost moved, context.host->retarget_change(parsed.number, base, request.body));
  cost += moved;
  KORVEL_TRY_ASSIGN(ChangeStanding after, read_one_standing(*context.host, base, url, cost));
  if (after.draft != before.draft)
    return Error::InvalidInput(fmt::format(
        "the host moved {} onto {} and answered it {} where it was {} — korvel never asks the host to change a change "
        "request's draft state, so it refuses this answer",
        url, text::quoted(base), draft_words(after.draft), draft_words(before.draft)));
  if (after.base != base)
    return Error::InvalidInput(fmt::format("the host accepted moving {} onto {} and reports its base as {}", url,
                                           text::quoted(base), text::quoted(after.base)));

  if (request.remove_restored_base) {
    auto at = branches.find(from);
    if (at == branches.end())
      return Error::InvalidInput(fmt::format(
          "{} moved onto {}, and the restored base {} is already gone from the origin, so there was nothing to delete",
          url, text::quoted(base), text::quoted(from)));
    KORVEL_TRY_ASSIGN(git::PushOutcome deleted,
                      git::push_delete_with_lease(fs::path(context.checkout), from, at->second));
    if (std::holds_alternative<git::PushRejected>(deleted))
      return Error::PushRejected(fmt::format("{} moved onto {}, and the origin declined to delete the restored base {}: {}",
                                             url, text::quoted(base), text::quoted(from), rejection_reason(deleted)));
  }
  record(unchanged);
  return RetargetOutcome{url, from, base, unchanged, cost};
}

}  // namespace korvel::standings
