#pragma once
// Labels: KEY=VALUE pairs that callers attach to their work to find it again.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace korvel::labels {

// Ordered by key (byte order), one value per key.
using LabelMap = std::map<std::string, std::string, std::less<>>;

// A key is one or more of A-Z, a-z, 0-9, "_" and "-"; a value is one line.
Result<void> check_label(std::string_view key, std::string_view value);
// The first refusal among the entries, in key order.
Result<void> check_labels(const LabelMap& labels);
// Reads repeated --label texts, each KEY=VALUE, in command-line order.
Result<LabelMap> parse_labels(const std::vector<std::string>& texts);
// True when every pair of the filter is in the map with the same value.
bool matches_all(const LabelMap& labels, const LabelMap& filter);

}  // namespace korvel::labels

namespace korvel {
using labels::LabelMap;
}
