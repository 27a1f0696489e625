#pragma once
// One publication as the publish core hands it to the publication drive, and the stages of the
// drive that a caller (or a test) may give in place of the program's own.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boundary/derive/terms.hpp"
#include "branch_locate/publication_checkouts.hpp"
#include "error/error.hpp"
#include "git/runner.hpp"
#include "host/draft_reason.hpp"
#include "host/remote_host.hpp"
#include "policy/rules.hpp"
#include "publish/change_base.hpp"
#include "publish/checks_watch.hpp"
#include "publish/outcome.hpp"
#include "publish/run_root_lease.hpp"
#include "records/config.hpp"
#include "registry/repository_resolve.hpp"
#include "stream/stream.hpp"
#include "subject/subject.hpp"
#include "trailers/trailers.hpp"
#include "url/url.hpp"

namespace korvel::publish {

// Asked by the waits of a publication whether its caller gave up on it.
class PublicationHook {
 public:
  virtual ~PublicationHook() = default;
  virtual bool is_cancelled() const = 0;
};
// The hook of a publication nobody cancels.
class NeverCancelled final : public PublicationHook {
 public:
  bool is_cancelled() const override { return false; }
};

struct PublicationRequest;
class LandingTurn;

// What a publication says about itself: its subject and the detail lines that go with it.
struct ChangeDescription {
  subject::Subject subject;
  std::vector<std::string> lines;
};

// The stages of a publication. An empty member runs the program's own stage, except for the two
// reads publishing asks of the layers above it (the catch-up and the recorded head).
struct PublicationStages {
  // The status read that lets a merge the host reports be recorded before publishing again. The
  // program's own belongs to the status layer above, and the command layer puts it in; empty
  // reads nothing.
  std::function<void(const PublicationRequest&, stream::EventStream*)> catch_up;
  // The branch this host last recorded a change request carrying, from its head record and every
  // journal stream (the status layer's reading, put in by the command layer). Empty: the head
  // record alone.
  std::function<Result<std::optional<std::string>>(std::string_view url)> recorded_head;
  // Moves the branch onto its base where needed: (request, stream, base reference, landed commit).
  std::function<Result<void>(const PublicationRequest&, stream::EventStream&, const std::string&,
                             const std::optional<std::string>&)>
      sync;
  // (request, base reference).
  std::function<Result<ChangeDescription>(const PublicationRequest&, const std::string&)> describe;
  // (request, base reference, explicit title or the chosen subject).
  std::function<Result<void>(const PublicationRequest&, const std::string&, const std::optional<std::string>&)> boundary;
  // The check of a landing commit that is not what `boundary` checked: (request, repository,
  // commit, base reference).
  std::function<Result<void>(const PublicationRequest&, const std::filesystem::path&, const std::string&,
                             const std::string&)>
      landing_boundary;
  // Pushes the branch for a change request: (request, stream, subject, comparison environment,
  // expected remote commit) -> the tip the push left on origin. Empty: the publishing push, which
  // then hands over to the change request itself.
  std::function<Result<std::string>(const PublicationRequest&, stream::EventStream&, const subject::Subject&,
                                    const git::EnvPairs&, const std::optional<std::string>&)>
      push;
  // Once the change request is known: (request, stream, host, change request, found rather than
  // opened, pushed tip).
  std::function<Result<PublicationOutcome>(const PublicationRequest&, stream::EventStream&, host::RemoteHost&,
                                           const host::ChangeRequest&, bool, const std::string&)>
      follow;
  // The wait for the required checks of a draft or of a direct merge: whether to lift the draft.
  std::function<Result<bool>(ChecksWatch&, stream::EventStream&, bool draft)> wait_for_checks;
};

struct PublicationRequest {
  std::string identity;                    // the identity key
  registry::ResolvedRepository repository;  // its registered record and the checkout it resolved to
  policy::ResolvedPolicy policy;
  records::MergePolicy mode = records::MergePolicy::ChangeOpen;  // after a per-run override
  bool drafts_off = false;
  trailers::TrailerKeys trailer_keys = trailers::TrailerKeys::defaults();
  std::vector<std::string> trailer_lines;  // the lines the publication already carries
  branch_locate::PublicationCheckouts checkouts;
  std::optional<std::filesystem::path> run_root;
  std::shared_ptr<branch_locate::PublicationLease> lease;
  std::string branch;
  ChangeBase change_base = ChangeBase::named("main");
  std::optional<std::string> stack_base;
  std::optional<std::string> expected_remote;
  std::optional<std::string> title;
  std::optional<std::string> body;
  std::optional<url::Url> adopted;
  std::optional<host::DraftReason> draft_reason;
  boundary::TermScope term_scope = boundary::TermScope::all_private();
  bool record_without_worktree = false;
  const host::HostFactory* hosts = nullptr;
  std::function<bool()> cancelled = [] { return false; };
  PublicationStages stages;
  // A local-direct publication that took its landing turn before its first look: the turn it holds.
  LandingTurn* landing_turn = nullptr;
};

// The request every front starts from: the repository, its policy and the branch; what only one
// front knows (title, body, scope, run root, adopted draft, stages) it sets afterwards.
PublicationRequest publication_request_for(const registry::ResolvedRepository& repository,
                                           const policy::ResolvedPolicy& policy, records::MergePolicy mode,
                                           const trailers::TrailerKeys& trailer_keys,
                                           const branch_locate::PublicationCheckouts& checkouts, std::string branch,
                                           ChangeBase change_base, const host::HostFactory& hosts);

// "origin/{base}" when the work checkout has refs/remotes/origin/{base}, else the base name.
std::string base_reference(const std::filesystem::path& work_checkout, const std::string& base);

// The program's own stages, each taking the request as given.
Result<void> program_sync(const PublicationRequest& request, stream::EventStream& stream, const std::string& base_ref,
                          const std::optional<std::string>& landed);
Result<ChangeDescription> program_describe(const PublicationRequest& request, const std::string& base_ref);
Result<void> program_boundary(const PublicationRequest& request, const std::string& base_ref,
                              const std::optional<std::string>& title);
Result<PublicationOutcome> program_follow(const PublicationRequest& request, stream::EventStream& stream,
                                          host::RemoteHost& host, const host::ChangeRequest& change, bool found,
                                          const std::string& pushed_tip);

// The stage in force: the request's own, else the program's.
Result<void> sync_branch_with_base(const PublicationRequest& request, stream::EventStream& stream,
                                   const std::string& base_ref, const std::optional<std::string>& landed);
Result<ChangeDescription> describe_change(const PublicationRequest& request, const std::string& base_ref);
Result<void> check_publication_boundary(const PublicationRequest& request, const std::string& base_ref,
                                        const std::optional<std::string>& title);
// The boundary check of one commit that lands in the branch's place (a local-direct squash commit
// that its commit hooks changed): its message, paths and lines against the base reference.
Result<void> check_landing_boundary(const PublicationRequest& request, const std::filesystem::path& repository,
                                    const std::string& commit, const std::string& base_ref);

}  // namespace korvel::publish
