#pragma once
// Checks and cleaning shared by session opening: the token of a new session, and the
// components of a branch name proposed by a caller.

#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace korvel::workspace {

// The token back when it is one safe path component, else invalid input
// "{token quoted} is not a session token".
Result<std::string> check_session_token(std::string token);

// The "/"-separated components of a name (already mapped to letters, digits, "-", "." and "_"),
// each cleaned; empty ones are skipped.
class BranchComponents {
 public:
  explicit BranchComponents(std::string_view name) : rest_(name) {}
  // The next non-empty cleaned component, or nothing after the last.
  std::optional<std::string> next();

 private:
  std::string_view rest_;
  bool done_ = false;
};
inline BranchComponents clean_branch_components(std::string_view name) { return BranchComponents(name); }

// One component: runs of "-" or of "." shrink to one, leading and trailing "-" and "." go,
// then a trailing ".lock" (with the "-" and "." before it) while longer than four bytes.
std::optional<std::string> clean_branch_component(std::string_view component);

}  // namespace korvel::workspace
