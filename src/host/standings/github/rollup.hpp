#pragma once
// The status-check rollup of a pull request's head in the standings answer, turned into the
// same check records the other check reads produce, with GitHub's own per-pull-request
// required marking.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "host/host_values.hpp"
#include "records/json.hpp"

namespace korvel::host::standings::github {

using records::Value;

using host::HostCheck;

// The checks of "/headRef/target/statusCheckRollup/contexts/nodes" of a pull request node, in
// order; empty when there is no such array. The first unreadable entry fails the whole list.
Result<std::vector<HostCheck>> rollup_checks(const Value& pull_request, std::uint64_t number, const std::string& head);
// One rollup entry, a check run or a status context.
Result<HostCheck> graphql_check(const Value& entry, std::uint64_t number, const std::string& head);

// A timestamp as written, or none when absent, not text, empty or beginning "0001-01-01".
std::optional<std::string> moment_field(const Value& node, std::string_view key);

}  // namespace korvel::host::standings::github
