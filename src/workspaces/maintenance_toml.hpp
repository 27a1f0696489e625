#pragma once
// Reading spans and maintenance sections out of TOML documents.

#include <string>
#include <vector>

#include <toml++/toml.h>

#include "error/error.hpp"
#include "workspaces/maintenance.hpp"

namespace korvel::workspaces {

// The serde-style description of a TOML value in type refusals ("string \"x\"",
// "integer `5`", "map", "sequence", ...).
std::string toml_found(const toml::node& node);
// "invalid type: {found}, expected {expected}".
Error toml_invalid_type(const toml::node& node, std::string_view expected);

// A TOML string holding a span; the refusal message is the whole span refusal.
Result<Span> span_from_toml(const toml::node& node);
// An array of strings handed to command_from_list.
Result<MaintenanceCommand> command_from_toml(const toml::node& node);
// A [pool.maintain] table read leniently: other keys are passed over.
Result<Maintenance> read_maintenance_toml(const toml::node& node);

// The entries of a table in the order the document wrote them.
std::vector<std::pair<std::string, const toml::node*>> entries_in_document_order(const toml::table& table);

}  // namespace korvel::workspaces
