// `pool declaration`: the maintenance command a checkout's korvel.toml declares.

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "app/handlers.hpp"
#include "app/pool_answers.hpp"
#include "repository_config/repository_config.hpp"

namespace korvel::app {

namespace {

// The file the reader would read for this path.
std::filesystem::path declaration_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return path / "korvel.toml";
  if (path.filename() == "korvel.toml") return path;
  return path / "korvel.toml";
}

}  // namespace

HandlerResult pool_declaration(const cli::Path& path, bool json) {
  std::optional<workspaces::Maintenance> declared;
  struct stat st {};
  // A checkout without the file declares nothing; any other trouble is the reader's to tell.
  bool absent = ::lstat(declaration_file(path).c_str(), &st) != 0 && errno == ENOENT;
  if (!absent) {
    KORVEL_TRY_ASSIGN(declared, repository_config::read(path));
  }
  if (json) {
    if (!declared) {
      pool_answers::write_json("null");
      return ExitByte{0};
    }
    records::JsonWriter w;
    w.begin_object();
    w.key("command");
    pool_answers::write_command_words(w, declared->command);
    w.key("timeout");
    w.string(records::fmt_span(declared->timeout));
    w.end_object();
    pool_answers::write_json(std::move(w).take());
    return ExitByte{0};
  }
  if (!declared) {
    pool_answers::write_line("pool maintenance: none declared (no [pool.maintain] table)");
  } else {
    pool_answers::write_line("pool maintenance: " + pool_answers::command_words_json(declared->command) +
                             " (timeout " + records::fmt_span(declared->timeout) + ")");
  }
  return ExitByte{0};
}

}  // namespace korvel::app
