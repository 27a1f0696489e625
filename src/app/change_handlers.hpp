#pragma once
// `change show`, `change ready` and `change describe`: the session's own change request, read,
// lifted from draft or given a new description, and printed line by line or as JSON.

#include <optional>
#include <string>

#include "app/handler_context.hpp"
#include "boundary/derive/terms.hpp"
#include "error/error.hpp"
#include "host/remote_host.hpp"
#include "subject/subject.hpp"

namespace korvel::app {

struct ChangeRequestView {
  std::string url;
  std::string id;
  std::string base;
  bool draft = false;
  std::string title;
  std::string body;
};

struct DescribeRequest {
  std::string body;
  std::optional<subject::Subject> title;
  boundary::TermScope scope = boundary::TermScope::all_private();
};

Result<ChangeRequestView> read_change_request_view(RemoteHost& host, const host::ChangeRequest& change);
Result<void> print_change_request(const ChangeRequestView& view, bool json);

Result<std::optional<ChangeRequestView>> find_session_change_request(const CommandContext& context,
                                                                     const std::string& token);
Result<ChangeRequestView> ready_session_change_request(const CommandContext& context, const std::string& token);
Result<ChangeRequestView> describe_session_change_request(const CommandContext& context, const std::string& token,
                                                          const DescribeRequest& request);

}  // namespace korvel::app
