#include "app/pool_answers.hpp"

#include <cstdio>

namespace korvel::app::pool_answers {

void write_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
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

}  // namespace korvel::app::pool_answers
