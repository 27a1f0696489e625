#pragma once
// publish-branch: a completed branch that no session holds, verified and published under its
// identity's policy. When the branch's earlier publication was verified and nothing has changed
// since, the publication is taken up at its checks; otherwise the branch is read out into a
// fresh run clone, refused when it carries steps that stopped before they finished (recover's
// work), brought up to its base and handed to the publication drive.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "boundary/derive/terms.hpp"
#include "branch_locate/read_out_services.hpp"
#include "error/error.hpp"
#include "host/remote_host.hpp"
#include "locks/locks.hpp"
#include "publish/branch_run.hpp"
#include "publish/outcome.hpp"
#include "publish/publication_resume.hpp"
#include "publish/request.hpp"
#include "records/config.hpp"
#include "registry/document.hpp"
#include "registry/visibility.hpp"
#include "stream/stream.hpp"
#include "subject/subject.hpp"

namespace korvel::publish {

struct PublishBranchRequest {
  std::filesystem::path repository;  // --repo as given
  std::string branch;
  std::optional<subject::Subject> title;
  std::optional<std::string> body;
  std::optional<records::MergePolicy> policy;
  boundary::TermScope term_scope;
};

// A resumed publication as the checks wait and merge take it up.
struct ResumedPublication {
  publish::ResumablePublication& resumed;
  const PublishBranchRequest& request;
  const host::HostFactory& hosts;
  stream::EventStream& stream;
};

struct PublishBranchServices {
  // The fresh road's publication drive.
  publish::Drive drive = publish::default_drive();
  // The resumed road's wait for the checks and the merge, on the change request found open.
  std::function<Result<PublicationOutcome>(const ResumedPublication&)> follow_change;
  // What reading the branch out asks of the layers above; the program fills it in.
  branch_locate::ReadOutServices read_out;
};

// The drive and remote_host_for_publication.
PublishBranchServices default_publish_branch_services();

// The publication request of a resumed publication.
PublicationRequest resumed_request(const ResumedPublication& publication);

// The checks wait and merge of a change request already pushed and open: the host of the
// identity opened, its authenticated user read, then the change-request follow-up.
Result<PublicationOutcome> remote_host_for_publication(const PublicationRequest& request, stream::EventStream& stream,
                                                       const host::ChangeRequest& change, const std::string& tip);

// Opens the stream, labelled `identity` when the path is UTF-8 and names a registered identity.
Result<stream::EventStream> open_stream_for_checkout(const registry::Registry& registry,
                                                     const std::filesystem::path& repository, const std::string& name);

// One process publishes a branch of an identity at a time, by publish-branch or recover alike:
// two at once would each push, open or merge what the other already did. The next one waits
// for the one before (up to the lock time limit) and then finds what it left.
Result<locks::LockGuard> hold_branch_publication(const registry::Registry& registry,
                                                 const std::filesystem::path& repository, const std::string& branch);

// Refuses a stack base, which is pushed as it is assembled and never lands; nothing for any other branch.
Result<void> refuse_stack_base(const std::string& branch);

// The refusal of a branch carrying `markers` unattested incomplete-step commits.
std::string incomplete_provenance_refusal(const publish::BranchRun& run, std::size_t markers);

Result<PublicationOutcome> publish_branch(const host::HostFactory& hosts, const PublishBranchRequest& request,
                                          const PublishBranchServices& services);

}  // namespace korvel::publish
