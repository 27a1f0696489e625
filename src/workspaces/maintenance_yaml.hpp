#pragma once
// Reading maintenance sections out of YAML documents (workspaces.yml's `maintain`).

#include <string_view>
#include <vector>

#include "records/config.hpp"
#include "records/yaml.hpp"
#include "workspaces/maintenance.hpp"

namespace korvel::workspaces {

// The key matcher and the key list (declaration order) of a maintenance section.
records::FieldIndex fields_maintenance(std::string_view key);  // command, timeout
extern const std::vector<std::string_view> kMaintenanceKeys;

// The node is not null: test records::yaml_optional() first.
records::YamlResult<Maintenance> read_maintenance_node(const records::YamlNode& n);
// A null stands for an empty mapping here (so it fails with "missing field `command`").
records::YamlResult<Maintenance> yaml_maintenance_value(const records::YamlNode& n);

}  // namespace korvel::workspaces
