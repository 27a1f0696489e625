#pragma once
// The artifact store: redacted texts too large or too raw for an event payload, one file each.

#include <string>
#include <string_view>

#include "error/error.hpp"
#include "journal/journal_record.hpp"

namespace korvel::stream {

// Redacts the content against the environment and stores it under a fresh id.
Result<journal::ArtifactRef> store_artifact(std::string_view kind, std::string_view content);
// The stored text; the id must be one safe path component.
Result<std::string> read_artifact(std::string_view id);

}  // namespace korvel::stream
