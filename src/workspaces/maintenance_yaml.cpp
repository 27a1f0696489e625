#include "workspaces/maintenance_yaml.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace korvel::workspaces {

using records::YamlNode;
using records::YamlResult;
using records::YamlStatus;

const std::vector<std::string_view> kMaintenanceKeys = {"command", "timeout"};

records::FieldIndex fields_maintenance(std::string_view k) {
  auto it = std::find(kMaintenanceKeys.begin(), kMaintenanceKeys.end(), k);
  if (it == kMaintenanceKeys.end()) return std::nullopt;
  return static_cast<std::size_t>(it - kMaintenanceKeys.begin());
}

YamlResult<Maintenance> read_maintenance_node(const YamlNode& n) {
  std::optional<MaintenanceCommand> command;
  std::optional<Span> timeout;
  const records::YamlRecordSpec spec{"struct Maintenance", kMaintenanceKeys, false, {"command"}};
  YamlStatus st = records::read_mapping(n, spec, [&](std::size_t k, const YamlNode& v) -> YamlStatus {
    if (k == 0) {
      // A null command reads as the empty list, which is refused below.
      auto list = v.is_null() ? YamlResult<std::vector<std::string>>(std::vector<std::string>{})
                              : records::yaml_read_string_list(v);
      if (!list) return std::move(list).error();
      auto c = command_from_list(*list);
      if (!c) return records::yaml_error_at(v, c.error().message());
      command = std::move(c).value();
      return {};
    }
    if (v.is_null()) return {};
    auto s = records::yaml_read_string(v);
    if (!s) return std::move(s).error();
    auto span = parse_span(*s);
    if (!span) return records::yaml_error_at(v, span.error().message());
    timeout = *span;
    return {};
  });
  if (!st.ok()) return std::move(st).error();
  return Maintenance{std::move(*command), timeout.value_or(default_maintenance_timeout())};
}

YamlResult<Maintenance> yaml_maintenance_value(const YamlNode& n) {
  if (n.is_null()) return records::yaml_error_at(n, "missing field `command`");
  return read_maintenance_node(n);
}

}  // namespace korvel::workspaces
