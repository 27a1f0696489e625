#pragma once
// What the host says of one change request itself. The list of open change requests may lag a
// merge or a close, so a verb that acts on one it found there asks the change request first.

#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "host/remote_host.hpp"

namespace korvel::host {

struct ChangeRequestState {
  enum class Kind { Open, Merged, Closed };
  Kind kind = Kind::Open;
  bool draft = false;
  bool auto_merge = false;  // the host holds a request to merge it once its checks pass
  std::string base;         // the branch it is to be merged into, as the host has it now
  friend bool operator==(const ChangeRequestState&, const ChangeRequestState&) = default;
};

// "open", "merged" or "closed".
std::string_view describe(ChangeRequestState::Kind kind);

// Not implemented for a host that cannot say; callers then go by what the list said.
Result<ChangeRequestState> change_request_state(RemoteHost& host, const std::string& id);

// The first change request listed open from head into base whose own state is open.
struct ConfirmedOpenChange {
  ChangeRequest change;
  std::optional<ChangeRequestState> state;  // none when the host cannot say
};
Result<std::optional<ConfirmedOpenChange>> first_open_change(RemoteHost& host, const std::string& head,
                                                             const std::string& base);


// `gh pr view` of the change request's state, draft flag, auto-merge request and base.
Result<host::ChangeRequestState> pull_request_state(std::string_view slug, const std::string& id);

}  // namespace korvel::host
