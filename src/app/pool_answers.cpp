#include "app/pool_answers.hpp"

#include "app/frame.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace korvel::app::pool_answers {

void write_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  write_out(stdout, text);
}

void write_json(std::string_view document) { write_line(document); }

void write_command_words(records::JsonWriter& w, const workspaces::MaintenanceCommand& command) {
  w.begin_array();
  w.string(command.program);
  for (const auto& a : command.arguments) w.string(a);
  w.end_array();
}

std::string command_words_json(const workspaces::MaintenanceCommand& command) {
  records::JsonWriter w;
  write_command_words(w, command);
  return std::move(w).take();
}

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} bytes", bytes);
  const char* unit = "GB";
  double scale = 1e9;
  if (bytes < 1000000) unit = "kB", scale = 1e3;
  else if (bytes < 1000000000) unit = "MB", scale = 1e6;
  return fmt::format("{:.1f} {}", static_cast<double>(bytes) / scale, unit);
}

}  // namespace korvel::app::pool_answers
