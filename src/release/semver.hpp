#pragma once
// Semantic versions (major.minor.patch, optional "-pre-release" and "+build"), read strictly and
// ordered: numbers, then the pre-release part (a version with one sorts first), then the build
// part as the last tie-break (a version without one sorts first).

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::release {

struct SemanticVersion {
  std::string major, minor, patch;  // decimal digits without leading zeros
  std::vector<std::string> pre;
  std::vector<std::string> build;
};

// Nothing when the text is not exactly one version (no "v", no white space around it).
std::optional<SemanticVersion> parse_semver(std::string_view text);
bool is_semver(std::string_view text);
std::strong_ordering compare_semver(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace korvel::release
