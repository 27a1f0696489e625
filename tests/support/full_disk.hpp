#pragma once
// Running the built program with its standard output a full disk (/dev/full): every answer it
// writes is lost, and what it says on standard error is kept.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace korvel::test_support {

inline CmdResult run_to_full_disk(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {},
                                  const std::map<std::string, std::optional<std::string>>& env = {}) {
  std::vector<std::string> shelled{"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full"};
  shelled.insert(shelled.end(), argv.begin(), argv.end());
  return run(shelled, cwd, env);
}

}  // namespace korvel::test_support
