#include "git/index.hpp"

#include <fmt/format.h>

#include "git/runner.hpp"

namespace korvel::git {

Result<bool> has_staged_changes(const std::filesystem::path& dir) {
  KORVEL_TRY_ASSIGN(GitOutput staged, run_git({"diff", "--cached", "--quiet"}, dir));
  if (staged.code == 0) return false;
  if (staged.code == 1) return true;
  return Error::InvalidInput(
      fmt::format("git diff --cached --quiet failed (exit {}): {}", staged.code, failure_detail(staged)));
}

}  // namespace korvel::git
