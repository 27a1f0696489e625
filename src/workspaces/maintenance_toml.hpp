#pragma once
// Reading spans and maintenance sections out of TOML documents.

#include <toml++/toml.h>

#include "error/error.hpp"
#include "workspaces/maintenance.hpp"

namespace korvel::workspaces {

// "invalid type: {found}, expected {expected}".
Error toml_invalid_type(const toml::node& node, std::string_view expected);

// A TOML string holding a span; the refusal message is the whole span refusal.
Result<Span> span_from_toml(const toml::node& node);
// An array of strings handed to command_from_list.
Result<MaintenanceCommand> command_from_toml(const toml::node& node);
// A [pool.maintain] table read leniently: other keys are passed over.
Result<Maintenance> read_maintenance_toml(const toml::node& node);

}  // namespace korvel::workspaces
