/*
 * Supplies the release code with the status of one piece of work, in two ways that fill the same
 * release::WorkStatus. RecordedWorkStatus reads only a session's record and its event stream, so
 * it accepts nothing but a session token. AssembledWorkStatus takes any reference
 * assemble_work_status accepts and translates that fuller answer, adding what the base carries
 * when the landing is undecided.
 */
#include "status/release_work_status.hpp"

#include <fmt/format.h>

#include "git/refs.hpp"
#include "status/publication_state.hpp"
#include "status/work_status.hpp"
#include "stream/reader.hpp"
#include "text/quote.hpp"
#include "workspace/session_store.hpp"

namespace korvel::status {

namespace {

// What the base carries of undecided work, said only as far as it was read.
std::string base_found(const WorkStatus& work) {
  if (!work.checkout || work.measured_base.empty())
    return "nothing on this host holds the branch, so what the base carries of it could not be read";
  // The branch is turned into a full ref and then into a form git can be run with, so a tag of the
  // same name is not measured instead.
  const auto lacking =
      paths_base_lacks(*work.checkout, work.measured_base, git::runnable_ref_name(*work.checkout, git::branch_ref(work.branch)));
  // No value and zero mean different things: no value says git could not tell, zero says no
  // changed path differs. This test must come before the dereference below.
  if (!lacking) return "it could not be read whether the base carries everything it changed";
  if (*lacking == 0) return "the base already carries what it changed";
  return fmt::format("the base does not carry everything it changed: {} path(s) it changed read otherwise there",
                     *lacking);
}

}  // namespace

// Neither the registry nor the host is used. The work counts as not landed until a merge event in
// the stream names a commit.
Result<release::WorkStatus> RecordedWorkStatus::assemble(const registry::Registry&, const std::string& reference,
                                                         const host::HostFactory*) const {
  auto session = workspace::read_session_record(reference);
  if (!session.ok()) {
    return Error::InvalidInput(fmt::format(
        "{} names no session this host records, and only a session's own records can say here whether its work "
        "landed: {}",
        text::quoted(reference), session.error().fmt()));
  }
  release::WorkStatus work;
  work.reference = reference;
  work.identity = session->identity;
  work.branch = session->branch;
  work.stream = reference;
  work.landing = release::NotLanded{};
  if (!session->publication_checkout.empty()) work.history_dir = session->publication_checkout;
  auto reader = stream::open_event_reader(reference, std::nullopt);
  if (reader.ok()) {
    auto lines = stream::read_events(*reader);
    if (lines.ok()) {
      for (const auto& line : *lines) {
        // The kind is dereferenced only after known() has held, so lines without an event, or with
        // one of an unknown kind, are skipped.
        if (!line.event || !line.event->known() || *line.event->kind != journal::EventKind::ChangeMerged) continue;
        const auto& payload = line.event->envelope.payload;
        const records::Value* landing = payload.find("landing");
        // "sha" is used when "landing" is missing or not a string. An empty "landing" string does
        // not fall back; that event is ignored.
        if (!landing || !landing->is_string()) landing = payload.find("sha");
        // Each later merge event overwrites the earlier one, so with two usable events the second
        // one's commit is reported.
        if (landing && landing->is_string() && !landing->as_string().empty())
          work.landing = release::Landed{landing->as_string(), std::nullopt};
      }
    } else {
      work.unreadable_copies.push_back(lines.error().message());
    }
  }
  return work;
}

// Copies the assembled status field by field, then maps its landing state onto the release
// variants. The copied fields must be set before the switch, because the Unknown case reads them.
Result<release::WorkStatus> AssembledWorkStatus::assemble(const registry::Registry& registry,
                                                          const std::string& reference,
                                                          const host::HostFactory* hosts) const {
  // Asked as `status` asks: a recorded change request a person merged on the host is a landing.
  KORVEL_TRY_ASSIGN(auto assembled, assemble_work_status(registry, reference, std::nullopt, hosts, nullptr, true));
  release::WorkStatus work;
  work.reference = assembled.reference;
  work.identity = assembled.identity;
  work.branch = assembled.branch;
  work.stream = assembled.opened_in;
  // The assembled notes become unreadable_copies, while origin_notes become notes. After the move,
  // assembled.notes must not be read again.
  work.unreadable_copies = std::move(assembled.notes);
  work.history_dir = assembled.checkout;
  work.history_store = assembled.objects;
  work.host_unanswered = assembled.host_unanswered;
  work.notes = assembled.origin_notes;
  const auto& landed = assembled.landed;
  switch (landed.state) {
    // The commit is an empty string when the landing has no evidence, so Landed alone does not
    // guarantee a commit to look up.
    case records::LandingState::Yes:
    case records::LandingState::InPart:
      // Landed in part still names the commit that carried the landed part into the base.
      work.landing =
          release::Landed{landed.evidence ? landed.evidence->commit : std::string(), assembled.late_change_url};
      break;
    // One unreadable copy or an unanswered host is enough to leave the text empty, and base_found
    // then does not run git at all.
    case records::LandingState::Unknown:
      // What the base carries is told only when nothing else stands in the way of the answer.
      work.landing = release::Unrecorded{work.unreadable_copies.empty() && !work.host_unanswered ? base_found(assembled)
                                                                                                 : std::string()};
      break;
    case records::LandingState::No:
      work.landing = release::NotLanded{};
      break;
  }
  return work;
}

}  // namespace korvel::status
