/*
 * Answers whether a session's work has landed, in two ways. RecordedWorkStatus uses only the
 * session's record and its event stream; AssembledWorkStatus converts the wider answer of
 * status::assemble_work_status into a WorkStatus. Callers reach a source through
 * work_status_source(), which prefers the one put in by set_work_status_source.
 */
#include "release/work_status.hpp"

#include <fmt/format.h>

#include "status/work_status.hpp"
#include "stream/reader.hpp"
#include "text/quote.hpp"
#include "workspace/session_store.hpp"

namespace korvel::release {

namespace {

// Not owned: whoever sets it must keep the object alive while it is set or a reference to it is in
// use. Access is not locked.
const WorkStatusSource* g_source = nullptr;

}  // namespace

// Ignores the registry and the hosts. The reference has to name a recorded session, and it also
// serves as the name of the event stream.
Result<WorkStatus> RecordedWorkStatus::assemble(const registry::Registry&, const std::string& reference,
                                                const host::HostFactory*) const {
  auto session = workspace::read_session_record(reference);
  if (!session.ok()) {
    return Error::InvalidInput(fmt::format(
        "{} names no session this host records, and only a session's own records can say here whether its work "
        "landed: {}",
        text::quoted(reference), session.error().fmt()));
  }
  WorkStatus work;
  work.reference = reference;
  work.identity = session->identity;
  work.branch = session->branch;
  work.stream = reference;
  // The starting answer, replaced only when a merge event below names a commit.
  work.landing = NotLanded{};
  if (!session->publication_checkout.empty()) work.history_dir = session->publication_checkout;
  auto reader = stream::open_event_reader(reference, std::nullopt);
  if (reader.ok()) {
    auto lines = stream::read_events(*reader);
    if (lines.ok()) {
      for (const auto& line : *lines) {
        // The order matters: the event must exist and be known before its kind is dereferenced.
        // Other lines are skipped without a note.
        if (!line.event || !line.event->known() || *line.event->kind != journal::EventKind::ChangeMerged) continue;
        const auto& payload = line.event->envelope.payload;
        const records::Value* landing = payload.find("landing");
        // "sha" is used when "landing" is missing or not a string; an empty "landing" does not
        // fall back to it. The loop does not stop at a match, so the last merge event that names a
        // commit wins.
        if (!landing || !landing->is_string()) landing = payload.find("sha");
        if (landing && landing->is_string() && !landing->as_string().empty())
          work.landing = Landed{landing->as_string(), std::nullopt};
      }
    } else {
      work.unreadable_copies.push_back(lines.error().message());
    }
  }
  return work;
}

Result<WorkStatus> AssembledWorkStatus::assemble(const registry::Registry& registry, const std::string& reference,
                                                 const host::HostFactory* hosts) const {
  KORVEL_TRY_ASSIGN(auto assembled, status::assemble_work_status(registry, reference, std::nullopt, hosts, nullptr));
  WorkStatus work;
  work.reference = assembled.reference;
  work.identity = assembled.identity;
  work.branch = assembled.branch;
  work.stream = assembled.opened_in;
  work.unreadable_copies = std::move(assembled.notes);
  work.history_dir = assembled.checkout;
  work.history_store = assembled.objects;
  const auto& landed = assembled.landed;
  // Landed without evidence gets an empty commit, so readers of Landed cannot count on one being
  // there. Unknown becomes Unrecorded and is kept apart from NotLanded.
  switch (landed.state) {
    case records::LandingState::Yes:
    case records::LandingState::InPart:
      // Landed in part still names the commit that carried the landed part into the base.
      work.landing = Landed{landed.evidence ? landed.evidence->commit : std::string(), assembled.late_change_url};
      break;
    case records::LandingState::Unknown:
      work.landing = Unrecorded{};
      break;
    case records::LandingState::No:
      work.landing = NotLanded{};
      break;
  }
  return work;
}

// The fallback is built on the first call and lives until the program ends. A reference already
// returned does not follow a later change of source.
const WorkStatusSource& work_status_source() {
  static const AssembledWorkStatus assembled;
  return g_source ? *g_source : assembled;
}

// Passing null brings back the assembled source.
void set_work_status_source(const WorkStatusSource* source) { g_source = source; }

}  // namespace korvel::release
