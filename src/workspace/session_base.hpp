#pragma once
// A session's base and the record that speaks for a branch.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "workspace/session_record.hpp"

namespace korvel::workspace {

// The base a session's work is measured against; never fails.
std::string session_base(const workspace::Record& record);
// The name to compare the session's branch against inside its clone ("origin/{base}" first).
Result<std::string> session_comparison_base(const workspace::Record& record);

const workspace::Record* pick_session_record(const std::vector<workspace::Record>& records, std::string_view identity,
                                             std::string_view branch);
std::optional<std::string> session_base_for_branch(const std::vector<workspace::Record>& records,
                                                   std::string_view identity, std::string_view branch);

}  // namespace korvel::workspace
