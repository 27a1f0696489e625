#pragma once
// The steps publish-branch and recover share once a branch has been read out into a run clone of
// its own: bring it up to its base, refuse provenance written under a trailer prefix this host
// does not read, and hand it to the publication drive, giving it back to the checkout that held
// it when the publication stops short.

#include <functional>
#include <optional>
#include <string>

#include "boundary/derive/terms.hpp"
#include "branch_locate/read_out.hpp"
#include "error/error.hpp"
#include "host/remote_host.hpp"
#include "publish/outcome.hpp"
#include "publish/request.hpp"
#include "stream/stream.hpp"
#include "subject/subject.hpp"

namespace korvel::publish {

using BranchRun = branch_locate::BranchReadOut;

// "korvel {publish-branch|recover} {branch} --repo {repository}", quoted for a shell.
std::string land_command(const BranchRun& run, bool publishing);
// The same, for the verb that made the run.
std::string run_land_command(const BranchRun& run);

// Replays a stacked branch's own commits onto the base, or merges the base in when the
// base-merge decision asks for it (the decision journaled). A conflict is journaled and is a
// sync-conflict error sending the user to the holding checkout.
Result<void> catch_up_with_base(const BranchRun& run, stream::EventStream& stream, const host::HostFactory& hosts);

// The invalid-input text for a branch whose incomplete-step trailers carry another prefix.
std::string foreign_trailer_prefix_refusal(const BranchRun& run, const std::string& prefix);

// What the publication drive is handed for a branch run.
struct BranchPublication {
  BranchRun& run;
  const std::optional<subject::Subject>& title;
  const std::optional<std::string>& body;
  const boundary::TermScope& term_scope;
  const host::HostFactory& hosts;
  stream::EventStream& stream;
};
using Drive = std::function<Result<publish::PublicationOutcome>(const BranchPublication&)>;

// The publication request of a branch run, as the drive takes it.
publish::PublicationRequest publication_request(const BranchPublication& publication);

// The publication drive, given the run's request with these stages.
Drive default_drive(publish::PublicationStages stages = {});

// Runs the drive; when it fails, or ends in an outcome carrying its own explanation, fetches the
// branch back into the holding checkout (a failure of that is ignored).
Result<publish::PublicationOutcome> hand_off(BranchRun& run, const std::optional<subject::Subject>& title,
                                             const std::optional<std::string>& body,
                                             const boundary::TermScope& term_scope, const host::HostFactory& hosts,
                                             stream::EventStream& stream, const Drive& drive = default_drive());

}  // namespace korvel::publish
