#pragma once
// Whether a merge the host reports reached the base: a change request merged into another base,
// or reported merged with a commit the origin lacks, lands nothing here.

#include <filesystem>
#include <string>

namespace korvel::publish {

// Whether the origin's `base` carries `commit`, as `checkout` sees it, fetching once when it does
// not yet.
bool origin_base_carries(const std::filesystem::path& checkout, const std::string& base, const std::string& commit);

}  // namespace korvel::publish
