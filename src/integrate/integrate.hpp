#pragma once
// The integration train: finished branches of one repository landed in order on the branch its
// registered checkout has checked out, one squashed commit each, then optionally one push.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "boundary/derive/terms.hpp"
#include "error/error.hpp"
#include "git/remote.hpp"
#include "registry/repository_resolve.hpp"
#include "registry/visibility.hpp"
#include "stream/stream.hpp"
#include "trailers/trailers.hpp"

namespace korvel::integrate {

struct IntegrateRequest {
  std::vector<std::string> branches;  // landing order
  bool push = false;
  boundary::TermScope term_scope;
};

enum class MemberKind { Merged, AlreadyMerged, Skipped };
struct TrainMemberOutcome {
  MemberKind kind = MemberKind::Merged;
  std::string reason;  // skipped only
  friend bool operator==(const TrainMemberOutcome&, const TrainMemberOutcome&) = default;
};
struct TrainMember {
  std::string branch;
  TrainMemberOutcome outcome;
  friend bool operator==(const TrainMember&, const TrainMember&) = default;
};

enum class TrainLanding { Unchanged = 0, Advanced = 1, Pushed = 2 };

struct TrainResult {
  std::string base;
  std::vector<TrainMember> members;  // request order
  TrainLanding landing = TrainLanding::Unchanged;
  // Set when the local base ends ahead of origin's and was not pushed: what is left and how to push it.
  std::optional<std::string> stranded{};
  // Set when the push landed and the local base moved meanwhile, so it was not brought to what landed.
  std::optional<std::string> left_behind{};
};

TrainMember text_pair(std::string branch, std::string reason);

// What a push of the base asks of publishing: the gate record, the kept push output and the
// text of a refused push. The program's answers keep everything and claim nothing.
class PushRecords {
 public:
  virtual ~PushRecords() = default;
  // Whether the checkout has a pre-push hook git would run.
  virtual bool has_pre_push_hook(const std::filesystem::path& checkout) const;
  // Keeps what the push printed as a log artifact and records the push event; never fails.
  virtual Result<void> keep_push_log(stream::EventStream& run, const std::string& ref,
                                     const git::PushOutcome& push) const;
  // Records the pre-push gate of a push when the checkout has the hook.
  virtual void record_pre_push_gate(stream::EventStream& run, bool hook, std::chrono::system_clock::time_point started,
                                    std::chrono::system_clock::time_point ended, const git::PushOutcome& push) const;
  // The error of a refused push: the refusal's reason and the end of what git wrote.
  virtual Error push_failure(const std::string& heading, const git::PushOutcome& push) const;
};
const PushRecords& program_push_records();

// The train as the core runs it: whom to ask about visibility and how pushes are recorded.
struct TrainServices {
  registry::HostOpener hosts;
  const PushRecords* records = nullptr;
};
// The GitHub host and the program's push records.
TrainServices program_train_services();

struct TrainRun {
  registry::ResolvedRepository identity;  // its checkout is the base checkout
  std::string base;
  std::vector<std::string> candidates;
  bool push = false;
  trailers::TrailerKeys keys;
  boundary::TermScope term_scope;
};

Result<TrainResult> run_train(const TrainRun& run, stream::EventStream& stream, const TrainServices& services);

Result<TrainMember> build_candidate(const std::filesystem::path& worktree, const std::string& comparison_base,
                                    const std::string& candidate, const std::string& base,
                                    const std::filesystem::path& base_checkout, const trailers::TrailerKeys& keys,
                                    const std::filesystem::path& run_dir, stream::EventStream& stream);

Result<bool> land_squashed(const std::filesystem::path& base_checkout, const std::string& base,
                           const std::string& candidate, const std::string& message,
                           const std::filesystem::path& run_dir, stream::EventStream& stream);

// "korvel integrate {branch}… [--push]", each word quoted.
std::string rerun_command(const std::vector<std::string>& branches, bool push);

// Finds the base checkout from the current directory, refuses what the train must not touch,
// waits for the repository's turn in the merge queue and runs the train holding it.
Result<TrainResult> integrate_train(const IntegrateRequest& request);
Result<TrainResult> integrate_train(const IntegrateRequest& request, const TrainServices& services);

}  // namespace korvel::integrate
