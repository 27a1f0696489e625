#include "workspace/clone_probe.hpp"

#include <system_error>

namespace korvel::workspace {

bool may_hold_a_repository(const std::filesystem::path& dir) {
  std::error_code ec;
  const std::filesystem::file_status dot_git = std::filesystem::symlink_status(dir / ".git", ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) return true;
  return std::filesystem::exists(dot_git);
}

bool has_no_object_store(const std::filesystem::path& dir) {
  std::error_code ec;
  const std::filesystem::file_status dot_git = std::filesystem::symlink_status(dir / ".git", ec);
  if (ec || dot_git.type() != std::filesystem::file_type::directory) return false;
  const std::filesystem::file_status objects = std::filesystem::symlink_status(dir / ".git" / "objects", ec);
  return objects.type() == std::filesystem::file_type::not_found;
}

}  // namespace korvel::workspace
