#include "yaml/document_version.hpp"

namespace korvel::yaml {

std::optional<std::uint64_t> document_version(const records::YamlNode& document) {
  if (!document.is_mapping()) return std::nullopt;
  const records::YamlNode* value = document.find("version");
  if (value == nullptr) return std::nullopt;
  auto number = records::yaml_read_u64(*value);
  if (!number) return std::nullopt;
  return *number;
}

}  // namespace korvel::yaml
