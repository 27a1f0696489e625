#pragma once
// What the entry hands to every handler: the operations interface (the core work of the
// session verbs, of publishing and of the recoverable report) and the host factory.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "error/error.hpp"
#include "host/remote_host.hpp"
#include "records/json.hpp"
#include "registry/repository_resolve.hpp"
#include "vcs/recoverable.hpp"
#include "workspace/preserve_work.hpp"

namespace korvel::publish {
struct PublicationRequest;
struct PublishOptions;
struct PublishAnswer;
class PublicationHook;
class NeverCancelled;
}  // namespace korvel::publish

namespace korvel::app {

// The conflict a continued branch met with its base when its session opened.
struct ConflictReport {
  std::vector<std::string> paths;
  std::string base_commit;
  std::string branch_tip;
  friend bool operator==(const ConflictReport&, const ConflictReport&) = default;
};

// The answer of `session open` and `session adopt`.
struct SessionAnswer {
  std::string token;
  std::filesystem::path worktree;
  std::string branch;
  std::string base;
  std::optional<ConflictReport> conflict;
  friend bool operator==(const SessionAnswer&, const SessionAnswer&) = default;
};

// The conflict report as a JSON object: `paths`, `base_commit`, `branch_tip`.
void write_conflict_report(records::JsonWriter& writer, const ConflictReport& conflict);
// The session answer as one compact JSON object (no line feed); fails only on a worktree path
// that is not valid UTF-8.
records::JsonResult<std::string> session_answer_json(const SessionAnswer& answer);

enum class SessionState { Open, Closed };

struct SessionView {
  SessionAnswer session;  // conflict always absent
  std::string identity;
  std::optional<std::string> retried_by;
  SessionState state = SessionState::Open;
  bool carries_incomplete_step = false;
};

// What the recoverable report is narrowed to; empty lists select everything.
struct RecoverableSelection {
  std::vector<std::string> sessions;
  std::map<std::string, std::string> labels;
  vcs::RecoverableDetail detail = vcs::RecoverableDetail::Full;
};

// Results owned by the subsystems that compute them; they take their full shape when those land.
using ResolvedRepository = registry::ResolvedRepository;
using PreservedWork = workspace::PreservedSessionWork;
using PublicationRequest = publish::PublicationRequest;
using PublicationOptions = publish::PublishOptions;
using PublicationOutcome = publish::PublishAnswer;
struct RecoverableReport {
  std::vector<vcs::RecoverableEntry> entries;
};

// Asked by a publication's waits whether its caller gave up on it.
using PublishHook = publish::PublicationHook;

// The remote-host interface and its factory belong to the host adapter.
using RemoteHost = host::RemoteHost;
using HostFactory = host::HostFactory;

// Twelve operations, in slot order.
class Operations {
 public:
  virtual ~Operations() = default;
  virtual Result<ResolvedRepository> resolve_repository(const std::string& repository) const = 0;
  virtual Result<SessionAnswer> open_session(const cli::SessionOpenArgs& request) const = 0;
  virtual Result<SessionAnswer> adopt_session(const std::string& token) const = 0;
  virtual Result<SessionView> session_state(const std::string& token) const = 0;
  virtual Result<SessionAnswer> close_session(const std::string& token) const = 0;
  virtual Result<PreservedWork> preserve_session_work(const std::string& token, bool flag) const = 0;
  virtual Result<PublicationOutcome> publish(const std::string& token, const PublicationOptions& options,
                                             const HostFactory& hosts) const = 0;
  virtual Result<PublicationOutcome> publish_with_hook(const std::string& token, const PublicationOptions& options,
                                                       const HostFactory& hosts, const PublishHook& hook) const = 0;
  virtual Result<RecoverableReport> recoverable(std::optional<std::string> repository) const = 0;
  virtual Result<RecoverableReport> recoverable_all(std::optional<std::string> repository) const = 0;
  virtual Result<RecoverableReport> recoverable_for(std::optional<std::string> repository,
                                                    const RecoverableSelection& selection) const = 0;
  virtual Result<RecoverableReport> recoverable_for_all(std::optional<std::string> repository,
                                                        const RecoverableSelection& selection) const = 0;
};

struct CommandContext {
  const Operations& operations;
  const HostFactory& hosts;
};

// The program's one implementation of each interface; neither holds state.
class ProgramOperations final : public Operations {
 public:
  Result<ResolvedRepository> resolve_repository(const std::string& repository) const override;
  Result<SessionAnswer> open_session(const cli::SessionOpenArgs& request) const override;
  Result<SessionAnswer> adopt_session(const std::string& token) const override;
  Result<SessionView> session_state(const std::string& token) const override;
  Result<SessionAnswer> close_session(const std::string& token) const override;
  Result<PreservedWork> preserve_session_work(const std::string& token, bool flag) const override;
  Result<PublicationOutcome> publish(const std::string& token, const PublicationOptions& options,
                                     const HostFactory& hosts) const override;
  Result<PublicationOutcome> publish_with_hook(const std::string& token, const PublicationOptions& options,
                                               const HostFactory& hosts, const PublishHook& hook) const override;
  Result<RecoverableReport> recoverable(std::optional<std::string> repository) const override;
  Result<RecoverableReport> recoverable_all(std::optional<std::string> repository) const override;
  Result<RecoverableReport> recoverable_for(std::optional<std::string> repository,
                                            const RecoverableSelection& selection) const override;
  Result<RecoverableReport> recoverable_for_all(std::optional<std::string> repository,
                                                const RecoverableSelection& selection) const override;
};

class ProgramHostFactory final : public HostFactory {
 public:
  Result<std::unique_ptr<RemoteHost>> open_host(const std::string& slug) const override;
};

// The built-in hook: never cancels.
using BuiltinPublishHook = publish::NeverCancelled;

}  // namespace korvel::app
