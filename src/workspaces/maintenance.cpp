#include "workspaces/maintenance.hpp"

namespace korvel::workspaces {

Result<MaintenanceCommand> command_from_list(const std::vector<std::string>& list) {
  if (list.empty())
    return Error::InvalidInput("maintain.command is an empty list: name the program to run and its arguments");
  if (list.front().empty())
    return Error::InvalidInput("maintain.command names an empty program: its first element is the program to run");
  return MaintenanceCommand{list.front(), std::vector<std::string>(list.begin() + 1, list.end())};
}

Span default_maintenance_timeout() {
  auto span = parse_span("30m");
  return span.ok() ? *span : Span{30, SpanUnit::Minutes};
}

}  // namespace korvel::workspaces
