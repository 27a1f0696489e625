#pragma once
// Small reads of a place's files, as the judges of what a place holds make them: entries are
// looked at without following links, and what cannot be read is absent.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace korvel::workspace::place_files {

inline bool entry_exists(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

inline bool is_directory_entry(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The files git opens a repository by without a working tree of its own: a bare repository, a
// separate git directory, a submodule's store.
inline bool is_git_directory(const std::filesystem::path& dir) {
  return entry_exists(dir / "HEAD") && is_directory_entry(dir / "objects") && is_directory_entry(dir / "refs");
}

// The first line of a small file, without its line end; none when it cannot be read.
inline std::optional<std::string> first_line(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace korvel::workspace::place_files
