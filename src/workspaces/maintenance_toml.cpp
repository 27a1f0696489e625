#include "workspaces/maintenance_toml.hpp"

#include "records/toml.hpp"

namespace korvel::workspaces {

Error toml_invalid_type(const toml::node& node, std::string_view expected) {
  return Error::InvalidInput(records::invalid_type(records::toml_found(node), expected).message);
}

Result<Span> span_from_toml(const toml::node& node) {
  auto text = records::toml_value_any(node);
  if (!text) return Error::InvalidInput(text.error().message);
  return parse_span(*text);
}

Result<MaintenanceCommand> command_from_toml(const toml::node& node) {
  auto list = records::toml_value_any_seq(node);
  if (!list) return Error::InvalidInput(list.error().message);
  return command_from_list(*list);
}

Result<Maintenance> read_maintenance_toml(const toml::node& node) {
  auto table = node.as_table();
  if (!table) return toml_invalid_type(node, "struct Maintenance");
  std::optional<MaintenanceCommand> command;
  std::optional<Span> timeout;
  for (const auto& [key, value] : records::toml_entries_in_order(*table)) {
    if (key == "command") {
      if (command) return Error::InvalidInput("duplicate field `command`");
      KORVEL_TRY_ASSIGN(command, command_from_toml(*value));
    } else if (key == "timeout") {
      if (timeout) return Error::InvalidInput("duplicate field `timeout`");
      KORVEL_TRY_ASSIGN(timeout, span_from_toml(*value));
    }
  }
  if (!command) return Error::InvalidInput("missing field `command`");
  return Maintenance{std::move(*command), timeout.value_or(default_maintenance_timeout())};
}

}  // namespace korvel::workspaces
