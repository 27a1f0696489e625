#pragma once
// What the pool handlers share for writing their answers.

#include <cstdint>
#include <string>
#include <string_view>

#include "records/json.hpp"
#include "workspaces/maintenance.hpp"

namespace korvel::app::pool_answers {

// One prose line (a line feed is added) written to standard output at once.
void write_line(std::string_view line);
// A whole JSON answer and its line feed, in one write.
void write_json(std::string_view document);

// The program and its arguments as one JSON array of strings.
void write_command_words(records::JsonWriter& w, const workspaces::MaintenanceCommand& command);
std::string command_words_json(const workspaces::MaintenanceCommand& command);

// "{n} bytes" below 1000, else one decimal and kB, MB or GB (powers of 1000).
std::string size_text(std::uint64_t bytes);

}  // namespace korvel::app::pool_answers
