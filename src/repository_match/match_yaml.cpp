/*
 * Converts a `RepositoryMatch` from and to a YAML mapping of up to four string patterns. Both
 * directions treat an unset field as an absent key, so what is written reads back as the same
 * match.
 */
#include "repository_match/match_yaml.hpp"

namespace korvel::repository_match {

records::YamlResult<RepositoryMatch> read_yaml(const records::YamlNode& node) {
  RepositoryMatch match;
  if (node.is_null()) return match;
  // The index given to the callback picks the target, so this order must agree with the key names
  // in `spec`.
  std::optional<std::string>* fields[] = {&match.host, &match.owner, &match.name, &match.path};
  records::YamlRecordSpec spec{"struct RepositoryMatch", {"host", "owner", "name", "path"}, false, {}};
  auto status = records::read_mapping(node, spec, [&](std::size_t i, const records::YamlNode& v) -> records::YamlStatus {
    // A null value leaves the field unset, just as a missing key does.
    if (v.is_null()) return {};
    auto text = records::yaml_read_string(v);
    if (!text) return std::move(text).error();
    *fields[i] = std::move(text).value();
    return {};
  });
  if (!status) return std::move(status).error();
  return match;
}

records::YamlStatus write_yaml(records::YamlWriter& writer, const RepositoryMatch& match) {
  if (auto s = writer.begin_mapping(); !s) return s;
  const std::pair<const char*, const std::optional<std::string>*> fields[] = {
      {"host", &match.host}, {"owner", &match.owner}, {"name", &match.name}, {"path", &match.path}};
  for (const auto& [key, value] : fields) {
    // Skips unset fields only; an empty string is a set pattern and is written.
    if (!*value) continue;
    if (auto s = writer.string(key); !s) return s;
    if (auto s = writer.string(**value); !s) return s;
  }
  return writer.end_mapping();
}

}  // namespace korvel::repository_match
