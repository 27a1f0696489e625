#pragma once
// Where change requests of one repository stand, read from the remote host in one call and
// relative to a root base (a merge into it is a landing), optionally with their review feedback.
// A read also keeps this host's records current: the head record of every change request it saw,
// a landing into the root this host had not recorded yet, and the read itself in the journal.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "host/remote_host.hpp"
#include "records/types.hpp"
#include "registry/document.hpp"

namespace korvel::standings {

// One change request's standing as the host answered it for a root, with its checks verdict.
using ChangeStanding = records::ChangeStanding;
using HostCost = host::ReadCost;

// The repository a call works in: its identity key, the checkout git runs in, its remote host.
struct RepositoryContext {
  registry::Registry registry;
  std::string identity;
  std::string checkout;
  std::unique_ptr<host::RemoteHost> host;
};

// A change request URL with the review marker its "<URL>=<MARKER>" form named.
struct ChangeArgument {
  std::string url;
  std::optional<std::string> marker;
};

struct StandingsAnswer {
  std::vector<ChangeStanding> standings;
  HostCost cost;
  std::vector<std::string> landed;  // the URLs whose landing this read recorded
};

struct StandingsWithReview {
  std::vector<ChangeStanding> standings;
  std::vector<host::ChangeComments> reads;
  HostCost cost;
  std::vector<std::string> landed;  // the URLs whose landing this read recorded
};

Result<StandingsAnswer> read_standings(const host::HostFactory& hosts, std::string_view repo, std::string_view root,
                                       const std::vector<ChangeArgument>& changes);
Result<StandingsWithReview> read_standings_with_review(const host::HostFactory& hosts, std::string_view repo,
                                                       std::string_view root,
                                                       const std::vector<ChangeArgument>& changes);

// Shared with reopening and retargeting.

// Resolves the repository argument among the registered identities and opens its GitHub host.
Result<RepositoryContext> open_repository_and_host(const host::HostFactory& hosts, std::string_view repo);
// The name when git accepts it as a branch name, else "{label} is {name quoted} is a name git
// would not accept".
Result<std::string> labelled_branch_name(std::string_view name, std::string_view label);
// The URL's written text, refused when it names a change request of another repository.
Result<std::string> change_of_repository(const RepositoryContext& context, std::string_view text);
// Refuses an answer that is not one standing per URL asked, in the order asked.
Result<void> check_answer_order(const std::vector<std::string>& asked,
                                const std::vector<host::ChangeStanding>& answered);
// The host's standing in the form the answers carry: the URL's written text and the verdict of
// its required checks.
ChangeStanding standing_of(const host::ChangeStanding& standing);
// The written text of a standing's URL, none when it does not parse as a change request's URL.
std::optional<std::string> written_url(const host::ChangeStanding& standing);

// Reads the standing of exactly one change request against the root, adds the cost and records
// its head.
Result<ChangeStanding> read_one_standing(host::RemoteHost& host, std::string_view root, const std::string& url,
                                         HostCost& cost);

// Writes every standing's head record and records the landings into the root this host did
// not know of yet; answers the URLs whose landing was recorded. Never fails: a failure is a
// warning.
std::vector<std::string> record_heads_and_landings(const RepositoryContext& context,
                                                   const std::vector<ChangeStanding>& standings,
                                                   std::string_view root);
// change-standings-read on the stream "standings-{short id of the identity key}".
void record_standings_read(const RepositoryContext& context, std::size_t count, const std::vector<std::string>& landed,
                           const HostCost& cost);

}  // namespace korvel::standings
