#pragma once
// The korvel command tree and the reading of a parse into a `Cli`.

#include <string>
#include <variant>
#include <vector>

#include "cli/commands.hpp"
#include "cli/parser.hpp"

namespace korvel::cli {

inline constexpr const char* kVersion = "0.51.1";

// The whole definition: every command, argument and text.
CommandDef build_root();

// Reads a successful parse into the command value.
std::variant<Cli, CliError> read_cli(const Matches& root_matches);

// Parses process arguments (without the program path): the command, or a request or refusal to report.
std::variant<Cli, CliError> parse_command_line(const std::vector<std::string>& args);

// Word lists and help texts of the value enumerations, in order.
const std::vector<PossibleValue>& policy_values();
const std::vector<PossibleValue>& recoverable_detail_values();
const std::vector<PossibleValue>& report_format_values();
const std::vector<PossibleValue>& visibility_values();
// The default word of `sweep --format`, computed once per process.
const std::string& default_format_text();

}  // namespace korvel::cli
