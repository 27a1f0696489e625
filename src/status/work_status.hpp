#pragma once
// The facts about one piece of work that release status, the release landing record, draft
// pinning and the status report share: which work a reference names, its sessions, the copies
// on this host and the one that speaks for the branch, and whether the work landed.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "change_describe/change_describe.hpp"
#include "error/error.hpp"
#include "host/remote_host.hpp"
#include "policy/rules.hpp"
#include "registry/document.hpp"
#include "registry/repository_resolve.hpp"
#include "status/branch_records.hpp"
#include "status/host_state.hpp"
#include "status/landing_status.hpp"
#include "status/locate.hpp"
#include "status/reference_resolve.hpp"
#include "status/streams.hpp"
#include "stream/stream.hpp"
#include "trailers/trailers.hpp"
#include "workspace/session_record.hpp"

namespace korvel::status {

struct WorkStatus {
  std::string reference;
  std::string identity;
  std::string branch;
  std::vector<std::string> notes;  // reference resolution first, then the copy comparison
  std::optional<std::filesystem::path> checkout;
  std::optional<std::filesystem::path> objects;
  std::optional<std::string> opened_in;
  LandingStatus landed;
  // Set when the landing rests on a merge the host reported during this assembly.
  std::optional<std::string> late_change_url;
  // The base as the place that was read names it; empty when no copy spoke.
  std::string measured_base;
  // What the origin said that the checkout's view of the base does not (not a copy that could
  // not be read).
  std::vector<std::string> origin_notes;
  // Set when the host was asked what became of the recorded change request and could not answer:
  // the request and why.
  std::optional<std::string> host_unanswered;
};

struct SessionsOfBranch {
  std::optional<workspace::Record> newest;
  std::optional<std::string> retry_failure;
  std::set<std::string> retried;
};

struct CopyComparison {
  std::filesystem::path path;
  std::string compared_with;
  change_describe::LandingStanding description;
};

struct CompareContext {
  std::filesystem::path publication_checkout;
  std::string base;  // the measured base
  WorkCandidate work;
  std::optional<std::filesystem::path> objects;
  trailers::TrailerKeys keys = trailers::TrailerKeys::defaults();
  std::vector<workspace::Record> sessions;
  change_describe::LandingFacts facts;
};

Result<SessionsOfBranch> sessions_of_branch(const WorkCandidate& work);
SessionsOfBranch sessions_of_branch(const WorkCandidate& work, const std::vector<workspace::Record>& records);

// The copies, in order, that belong to no session or to one whose token is not in `tokens`.
std::vector<BranchCopy> entries_outside_set(const std::vector<BranchCopy>& copies, const std::set<std::string>& tokens);

std::string measured_base(const std::filesystem::path& publication_checkout, const std::string& default_base,
                          const workspace::Record* session, const std::vector<BranchCopy>& copies);

// Each readable copy described against the base; an unreadable one becomes a note instead.
std::vector<CopyComparison> compare_branch_copies(const std::vector<BranchCopy>& copies, const CompareContext& context,
                                                  std::vector<std::string>& notes);

// The copy that speaks for the branch: the least landed one, the first on ties.
std::optional<std::size_t> chosen_copy(const std::vector<CopyComparison>& comparisons);

// Everything the assembly and the status report read, in the order they read it.
struct WorkFacts {
  registry::Registry registry;
  StreamListing listing;
  std::vector<std::string> stream_notes;
  WorkReference reference;
  std::vector<std::string> reference_notes;
  registry::ResolvedRepository identity;
  policy::LoadedRules rules;
  trailers::TrailerKeys keys = trailers::TrailerKeys::defaults();
  std::string default_base;
  std::vector<workspace::Record> sessions;
  std::vector<BranchCopy> copies;
  std::optional<std::filesystem::path> objects;
  SessionsOfBranch of_branch;
  BranchRecords records;
  bool merge_learnt_from_host = false;
  // What the host said of the recorded change request, when it was asked.
  RecordedChangeWord recorded_word = RecordedChangeWord::NotAsked;
  // The base the host holds the recorded change request open or merged into, when another.
  OtherBase recorded_other;
  // What the host answered of the recorded change request's merge, once asked: the head it merged,
  // or none when it reports no merge; and why it could not be asked, when it was asked and failed.
  ReportedHead reported_head;
  std::optional<Error> merged_head_failure;
  // The base the work was measured against before the host renamed it to `base`.
  std::optional<std::string> renamed_base;
  // Why the host could not be asked, when the word is Unanswered.
  std::string unanswered_because;
  std::vector<BranchCopy> kept;
  std::string base;
  std::vector<CopyComparison> comparisons;
  std::vector<std::string> copy_notes;
  std::optional<std::size_t> chosen;
  std::optional<RecordedRetirement> retired;
  std::optional<LandingStatus> retirement_landing;
  // The landing as decided; none when nothing decided it.
  std::optional<LandingStatus> decided_landing;
  // What the origin said that the checkout's view of the base does not: the base moved back.
  std::vector<std::string> origin_notes;
};

// `repository`: an identity key the reference must keep to. `hosts`: when given, the host is
// asked what became of a queued change request, and with `ask_recorded_change` of any recorded
// one that is not merged.
Result<WorkFacts> gather_work_facts(registry::Registry registry, std::string_view reference,
                                    const std::optional<std::string>& repository, const host::HostFactory* hosts,
                                    stream::EventStream* release_context, bool ask_recorded_change = false);

// A queued change request the host reports neither merged nor open from the branch into its base:
// it is asked about by number, which tells a base renamed on the host, or the change request moved
// onto another base, from one closed. True when that changed what the work is measured against,
// and the facts were settled again.
bool follow_queued_change(WorkFacts& f, const host::HostFactory& hosts);

// `repository`: any form the registry resolves. `ask_recorded_change` as for gather_work_facts.
Result<WorkStatus> assemble_work_status(const registry::Registry& registry, std::string_view reference,
                                        const std::optional<std::string>& repository, const host::HostFactory* hosts,
                                        stream::EventStream* release_context, bool ask_recorded_change = false);

}  // namespace korvel::status
