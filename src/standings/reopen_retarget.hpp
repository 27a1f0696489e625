#pragma once
// Bringing back a closed change request whose base was deleted (the base restored on the origin
// at a named commit, then the change request reopened), and moving an open one onto another
// base. Both check all they can before writing, read the change request back afterwards and
// refuse an answer that shows the host did something else; neither ever changes a draft state.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "records/json.hpp"
#include "standings/standings.hpp"

namespace korvel::standings {

struct ReopenOutcome {
  std::string url;
  std::string restored_base;
  HostCost cost;
};

struct RetargetOutcome {
  std::string url;
  std::string from;
  std::string to;
  bool unchanged = false;
  HostCost cost;
};

Result<ReopenOutcome> reopen_change(const host::HostFactory& hosts, std::string_view repo, std::string_view change,
                                    std::string_view restore_at);

struct RetargetRequest {
  std::string repo;
  std::string change;
  std::string base;
  std::optional<std::string> body;
  bool remove_restored_base = false;
};
Result<RetargetOutcome> retarget_change(const host::HostFactory& hosts, const RetargetRequest& request);

// The origin's branches with the commit each points at, listed in the repository's checkout.
Result<std::map<std::string, std::string>> origin_branches(const RepositoryContext& context);
// Records on the change request's own stream; a stream that cannot be opened is a warning.
void record_change_event(std::string_view identity, std::string_view url, journal::EventKind kind,
                         records::Value payload);
// Whether `change reopen` restored that base on that change request, by its stream's events.
Result<bool> restored_by_reopen(std::string_view url, std::string_view branch);

}  // namespace korvel::standings
