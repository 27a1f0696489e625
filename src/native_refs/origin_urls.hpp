#pragma once
// The origin's URLs as its configuration writes them, before git's url.* rewriting.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvel::native_refs {

// Every remote.origin.url value, in git's order (none without an origin); none when the
// configuration includes other files or holds an empty value, which only git reads rightly.
std::optional<std::vector<std::string>> origin_urls_as_written(const std::filesystem::path& dir);

}  // namespace korvel::native_refs
