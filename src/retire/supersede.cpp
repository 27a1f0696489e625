#include "retire/supersede.hpp"

#include <fmt/format.h>

#include "git/refs.hpp"
#include "registry/repository_resolve.hpp"
#include "registry/store.hpp"
#include "retire/branch_stream.hpp"
#include "status/streams.hpp"
#include "text/quote.hpp"
#include "url/url.hpp"
#include "workspace/session_holds.hpp"

namespace korvel::retire {

using records::Value;
namespace fold = records::fold;

std::optional<Landing> parse_landing(std::string_view text) {
  if (auto commit = workspace::parse_object_id(text)) return Landing{fold::CommitLanding{fold::ObjectId{*commit}}};
  auto parsed = url::parse(text);
  if (parsed.ok() && (parsed->scheme() == "https" || parsed->scheme() == "http"))
    return Landing{fold::ChangeLanding{fold::Url{parsed->href()}}};
  return std::nullopt;
}

std::string landing_text(const Landing& landing) {
  if (const auto* c = std::get_if<fold::CommitLanding>(&landing)) return c->commit.text;
  return std::get<fold::ChangeLanding>(landing).url.text;
}

bool is_recorded_supersession(const std::vector<status::Supersession>& recorded, std::string_view by,
                              const Landing& landing) {
  for (const auto& r : recorded)
    if (r.superseded_by == by && r.landing == landing) return true;
  return false;
}

Result<void> supersede_command(const SupersedeRequest& request) {
  KORVEL_TRY_ASSIGN(registry::Registry reg, registry::load());
  KORVEL_TRY_ASSIGN(registry::ResolvedRepository repo, registry::resolve_repository(reg, request.repo));
  const std::string& identity = repo.identity;
  const std::pair<const std::string*, const char*> names[] = {{&request.branch, "branch"}, {&request.by, "--by"}};
  for (const auto& [name, role] : names)
    if (!git::is_acceptable_branch_name(*name))
      return Error::InvalidInput(fmt::format("{} is not a valid branch name, so it cannot be the {} of a supersession",
                                             text::quoted(*name), role));
  if (request.by == request.branch)
    return Error::InvalidInput(fmt::format("{} cannot supersede itself", text::quoted(request.branch)));
  const std::optional<Landing> landing = parse_landing(request.landing);
  if (!landing)
    return Error::InvalidInput(fmt::format(
        "{} is neither a full commit id nor a change request's http(s) URL, so it names no landing",
        text::quoted(request.landing)));
  KORVEL_TRY(labels::check_labels(request.labels));

  std::vector<std::string> warnings;
  KORVEL_TRY_ASSIGN(status::StreamListing listing, status::read_event_streams(warnings));
  const auto recorded = status::branch_superseded_records(listing.summaries, identity, request.branch);
  if (is_recorded_supersession(recorded, request.by, *landing)) return ok();

  KORVEL_TRY_ASSIGN(stream::EventStream events, open_branch_stream(identity, request.branch));
  Value labels = Value::object();
  for (const auto& [key, value] : request.labels) labels.set(key, Value(value));
  Value payload = Value::object();
  payload.set("identity", Value(identity));
  payload.set("branch", Value(request.branch));
  payload.set("superseded_by", Value(request.by));
  payload.set("landing", Value(landing_text(*landing)));
  payload.set("labels", std::move(labels));
  stream::record_operation_event(events, journal::EventKind::BranchSuperseded, records::Phase::Integrate,
                                 std::move(payload), {}, journal::EventOutcome::none());
  return ok();
}

}  // namespace korvel::retire
