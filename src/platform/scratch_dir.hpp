#pragma once
// Private scratch directories under the temporary directory that say which process made them:
// "{prefix}-{pid}-{start time}-XXXXXX". One that a killed process left behind is told apart
// from one in use by asking whether its maker still runs, and the next maker removes it.

#include <filesystem>
#include <string_view>

namespace korvel::platform {

struct MadeScratchDir {
  std::filesystem::path path;  // empty when it could not be made
  int error = 0;               // the errno value then
};

// Removes this user's directories of `prefix` under `parent` whose maker no longer runs, then
// makes a new one (mode 0700) named after this process.
MadeScratchDir make_owned_scratch_dir(const std::filesystem::path& parent, std::string_view prefix);

// Only the removal: what make_owned_scratch_dir does first.
void remove_abandoned_scratch_dirs(const std::filesystem::path& parent, std::string_view prefix);

}  // namespace korvel::platform
