#pragma once
// The format version a parsed YAML document declares in its top-level `version` key.

#include <cstdint>
#include <optional>

#include "records/yaml.hpp"

namespace korvel::yaml {

// The value under the top-level `version` key when the document is a mapping holding one whose
// text, quoted or not, reads as an unsigned 64-bit integer; else nothing. Never fails.
std::optional<std::uint64_t> document_version(const records::YamlNode& document);

}  // namespace korvel::yaml
