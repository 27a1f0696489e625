#include "yaml/document_version.hpp"

#include <limits>
#include <string_view>

namespace korvel::yaml {

namespace {

// A tag of the YAML reader's own that names a kind of value other than an integer or a text.
bool names_another_kind(std::string_view tag) {
  constexpr std::string_view core = "tag:yaml.org,2002:";
  if (tag.substr(0, core.size()) != core) return false;
  tag.remove_prefix(core.size());
  return tag != "int" && tag != "str";
}

}  // namespace

std::optional<std::uint64_t> document_version(const records::YamlNode& document) {
  if (!document.is_mapping()) return std::nullopt;
  const records::YamlNode* value = document.find("version");
  if (value == nullptr || !value->is_scalar() || value->is_null() || names_another_kind(value->tag))
    return std::nullopt;
  // The text decides, quoted or not, as it does where a file's own reader takes its version:
  // a version the file is read at must never go unseen here.
  if (auto number = records::yaml_unsigned_text(value->text, std::numeric_limits<std::uint64_t>::max()))
    return number;
  auto number = records::yaml_read_u64(*value);
  if (!number) return std::nullopt;
  return *number;
}

}  // namespace korvel::yaml
