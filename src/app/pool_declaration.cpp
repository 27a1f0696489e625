// `pool declaration`: the maintenance command a checkout's korvel.toml declares.

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "app/handlers.hpp"
#include "app/pool_answers.hpp"
#include "error/error.hpp"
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
  // A checkout without the file declares nothing; a path that names no directory is no such
  // checkout, and any other trouble is the reader's to tell.
  const std::filesystem::path file = declaration_file(path);
  bool absent = ::lstat(file.c_str(), &st) != 0 && errno == ENOENT;
  if (absent) {
    const std::filesystem::path dir = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
    struct stat where {};
    if (::stat(dir.c_str(), &where) != 0)
      return error::io_error_errno("read the maintenance declaration of", dir.string(), errno);
    if (!S_ISDIR(where.st_mode))
      return error::io_error_owned(dir.string(), "read the maintenance declaration of", "it is not a directory");
  }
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
