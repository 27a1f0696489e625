#pragma once
// The remote-host interface: everything the program asks of a change-request host, in
// words that name nothing of GitHub. The one implementation runs `gh` (github_host.hpp).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "host/draft_reason.hpp"
#include "host/host_values.hpp"
#include "host/review/github/batched_read.hpp"
#include "host/review/github/read_marker.hpp"
#include "host/review/github/reply.hpp"
#include "host/standings/github/standings_read.hpp"
#include "journal/journal_record.hpp"
#include "records/config.hpp"
#include "url/url.hpp"

namespace korvel::host {

struct OpenChangeRequest {
  std::string head;
  std::string base;
  std::string title;
  std::optional<std::string> body;  // absent is sent as an empty body
  std::optional<host::DraftReason> draft_reason;
  bool draft = false;
};

// One change request as the host reported it on opening or finding it.
struct ChangeRequest {
  std::string number;  // decimal digits
  url::Url url;
  std::string head;    // the commit its head branch points at
  std::string base;    // as the caller asked for it
  friend bool operator==(const ChangeRequest&, const ChangeRequest&) = default;
};

struct MergeOutcome {
  // HeadMoved: the host refused, as its head is no longer the commit the merge was asked for.
  enum class Kind { Merged, Armed, NotRequested, HeadMoved };
  Kind kind = Kind::NotRequested;
  std::string commit;  // the merge commit when merged
  friend bool operator==(const MergeOutcome&, const MergeOutcome&) = default;
};

// The merge commit of a merged change request and the head it merged.
struct MergeRecord {
  std::string merge_commit;
  std::string head;
  friend bool operator==(const MergeRecord&, const MergeRecord&) = default;
};

struct Mergeability {
  enum class Kind { Mergeable, Conflicting, Unknown };
  Kind kind = Kind::Unknown;
  std::string detail;  // for conflicting: "mergeable: …, mergeStateStatus: …"
  friend bool operator==(const Mergeability&, const Mergeability&) = default;
};

struct TitleAndBody {
  std::string title;
  std::string body;
  friend bool operator==(const TitleAndBody&, const TitleAndBody&) = default;
};

// A source of check evidence that was read, in this order.
enum class CheckSourceKind { StatusChecks, Actions, BranchRules };

struct ChangeChecks {
  std::vector<HostCheck> checks;
  std::set<CheckSourceKind> sources;
  friend bool operator==(const ChangeChecks&, const ChangeChecks&) = default;
};

// A declaration of required checks that could not be read, in this order.
enum class RequiredCheckSource { Rulesets, ClassicBranchProtection };
// "the repository's rulesets" or "classic branch protection".
std::string_view describe(RequiredCheckSource source);

struct RequiredCheckDeclaration {
  std::set<std::string> names;
  std::map<std::string, RequiredCheckSource> unread;  // keyed by why it could not be read
  friend bool operator==(const RequiredCheckDeclaration&, const RequiredCheckDeclaration&) = default;
};

// What still runs on a change request's head, for a wait that sees no check yet.
struct ActionsActivity {
  std::string head;
  std::vector<std::string> pending;  // display names: runs first, then check suites
  bool check_suites_read = true;
  friend bool operator==(const ActionsActivity&, const ActionsActivity&) = default;
};

// The review and standings answers, as the review and standings reads build them.
using ChangeComments = host::review::github::ChangeComments;
using PostedReply = host::review::github::PostedReply;
using ChangeStanding = host::standings::github::ChangeStanding;
// The standing of each change request asked about, in order, and the cost.
using StandingsRead = host::standings::github::StandingsAnswer;
// The standing and the review of each change request asked about, in order, and the cost.
using ReviewRead = host::review::github::ReviewAnswer;

// The operations keep this order: other code refers to them by it.
class RemoteHost {
 public:
  virtual ~RemoteHost() = default;
  virtual Result<std::string> authenticated_user() = 0;                                      // 0
  virtual Result<ChangeRequest> open_change(const OpenChangeRequest& request) = 0;           // 1
  // Only change requests whose head branch lives in the repository itself: a fork's branch of the
  // same name carries someone else's work.
  virtual Result<std::vector<ChangeRequest>> find_open_change(const std::string& head,
                                                              const std::string& base) = 0;  // 2
  virtual Result<ChangeChecks> change_checks(const ChangeRequest& change) = 0;               // 3
  virtual Result<journal::ArtifactRef> check_log(const ChangeRequest& change, const std::string& check) = 0;  // 4
  // Merges (or arms) only while the change request's head is `head`, when one is given.
  virtual Result<MergeOutcome> merge_change(const std::string& id, records::MergePolicy policy,
                                            const std::string& head) = 0;                                // 5
  virtual Result<std::optional<std::string>> change_state(const std::string& id) = 0;                      // 6
  virtual Result<std::optional<MergeRecord>> change_state_and_head(const std::string& id) = 0;             // 7
  virtual Result<std::optional<std::string>> merged_at(const std::string& id) = 0;                         // 8
  virtual Result<Mergeability> mergeability(const std::string& id) = 0;                                    // 9
  virtual Result<void> mark_ready(const std::string& id) = 0;                                              // 10
  virtual Result<bool> is_draft(const std::string& id) = 0;                                                // 11
  virtual Result<RequiredCheckDeclaration> required_checks(const std::string& base) = 0;                  // 12
  virtual Result<bool> requires_up_to_date(const std::string& base) = 0;                                   // 13
  virtual Result<bool> auto_merge_allowed() = 0;                                                           // 14
  virtual Result<void> replace_body(const std::string& id, const std::optional<std::string>& title,
                                    const std::string& body) = 0;                                         // 15
  virtual Result<bool> repository_visibility() = 0;  // 16: true when private
  virtual Result<TitleAndBody> title_and_body(const std::string& id) = 0;                                  // 17
  virtual Result<ChangeComments> review_threads(const std::string& number,
                                                const std::optional<std::string>& marker) = 0;             // 18
  virtual Result<PostedReply> post_review_reply(const std::string& number, const std::string& comment_id,
                                                const std::string& text) = 0;                              // 19
  virtual Result<StandingsRead> read_standings(const std::string& root_base,
                                               const std::vector<std::string>& numbers) = 0;               // 20
  virtual Result<ReviewRead> read_review(
      const std::string& root_base,
      const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) = 0;                 // 21
  virtual Result<ReadCost> retarget_change(const std::string& number, const std::string& base,
                                           const std::optional<std::string>& body) = 0;                    // 22
  virtual Result<ReadCost> reopen_change(const std::string& number) = 0;                                   // 23
  virtual Result<ActionsActivity> actions_runs(const ChangeRequest& change) = 0;                           // 24
  // What a change-request publication needs of the host before its first push: that the host
  // can be asked at all, and as whom. A refusal says what to set right; a host with nothing of
  // its own to start is always ready.
  virtual Result<void> ready_to_publish() { return {}; }                                                   // 25
};

// Opens the remote host of one repository slug "owner/name".
class HostFactory {
 public:
  virtual ~HostFactory() = default;
  virtual Result<std::unique_ptr<RemoteHost>> open_host(const std::string& slug) const = 0;
};

}  // namespace korvel::host
