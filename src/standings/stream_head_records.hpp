#pragma once
// The head-record lookup over every journal stream of this host.

#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "publish/head_records.hpp"

namespace korvel::standings {

// The head-record lookup of publishing over the summaries of every journal stream of this host.
Result<std::optional<std::string>> read_head_records(std::string_view url);

}  // namespace korvel::standings
