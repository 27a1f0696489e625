#pragma once
// Reading a whole configuration or state file, with the operating system's reason
// when that fails.

#include <filesystem>
#include <string>

namespace korvel::registry {

struct FileText {
  bool ok = false;
  int error = 0;  // errno when !ok
  std::string text;
};

FileText read_file_bytes(const std::filesystem::path& file);

}  // namespace korvel::registry
