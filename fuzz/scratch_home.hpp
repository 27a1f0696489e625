#pragma once
// A home directory of the fuzz run's own, made once and set as KORVEL_HOME, in which a target lays
// out the files it has korvel read: the readers under test are the program's own, which find
// their files under the home. It is removed when the run ends.

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace korvel::fuzz {

inline const std::filesystem::path& scratch_home() {
  static const std::filesystem::path home = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      std::perror("korvel_fuzz: cannot make a scratch home");
      std::abort();
    }
    ::setenv("KORVEL_HOME", pattern.c_str(), 1);
    static const std::string removed = pattern;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removed, ec);
    });
    return std::filesystem::path(pattern);
  }();
  return home;
}

// Replaces the file under the home with exactly these bytes, making its folders.
inline std::filesystem::path lay_out(const std::filesystem::path& relative, std::string_view bytes) {
  const std::filesystem::path file = scratch_home() / relative;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return file;
}

// Empties a folder of the home.
inline void clear(const std::filesystem::path& relative) {
  std::error_code ec;
  std::filesystem::remove_all(scratch_home() / relative, ec);
}

}  // namespace korvel::fuzz
