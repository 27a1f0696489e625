/*
 * Checks the keys of YAML mappings and hands the values of known fields to a callback. walk_record
 * drives this for one record, testing each key in document order before its value is used. Values
 * under unknown keys go to refuse_repeated_keys, which searches them to any depth, whereas the
 * value of a known field is left to the callback to check.
 */
#include "release/record_keys.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace korvel::release {

namespace {

using records::YamlNode;
using records::YamlStatus;

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

// Tags count, so a plain `name` and a `name` tagged as a string are different keys here. A key
// that is itself a mapping or sequence equals nothing.
bool same_key(const YamlNode& a, const YamlNode& b) {
  return a.is_scalar() && b.is_scalar() && a.text == b.text && a.tag == b.tag;
}

// One entry's key against the keys before it: a repeat is refused.
YamlStatus refuse_repeat(const YamlNode& map, std::size_t i) {
  const YamlNode& key = map.entries[i].key;
  // Looks at earlier entries alone, so the error is placed at the second of two equal keys.
  for (std::size_t j = 0; j < i; ++j)
    if (same_key(map.entries[j].key, key))
      return records::yaml_error_at(key, fmt::format("duplicate entry with key \"{}\"", key.text));
  return {};
}

}  // namespace

// Keys are searched as well as values, since a YAML key may itself hold a mapping. A scalar has
// nothing to repeat and passes.
YamlStatus refuse_repeated_keys(const YamlNode& node) {
  if (node.is_mapping()) {
    for (std::size_t i = 0; i < node.entries.size(); ++i) {
      if (auto st = refuse_repeat(node, i); !st) return st;
      if (auto st = refuse_repeated_keys(node.entries[i].key); !st) return st;
      if (auto st = refuse_repeated_keys(node.entries[i].value); !st) return st;
    }
  } else if (node.is_sequence()) {
    for (const auto& item : node.items)
      if (auto st = refuse_repeated_keys(item); !st) return st;
  }
  return {};
}

YamlStatus walk_record(const YamlNode& node, std::string_view description, const std::vector<std::string_view>& names,
                       const std::function<YamlStatus(std::size_t, const YamlNode&)>& on_field) {
  if (!node.is_mapping())
    return records::yaml_error_at(node, fmt::format("invalid type: {}, expected {}", records::yaml_found(node), description));
  // One flag for each name, to catch what refuse_repeat lets through: the same field written once
  // plain and once with the string tag.
  std::vector<bool> seen(names.size(), false);
  for (std::size_t i = 0; i < node.entries.size(); ++i) {
    const records::YamlEntry& e = node.entries[i];
    // Comes before the lookup in `names`, so a repeated unknown key is refused too.
    if (auto st = refuse_repeat(node, i); !st) return st;
    if (!e.key.is_scalar())
      return records::yaml_error_at(e.key, fmt::format("invalid type: {}, expected a field name", records::yaml_found(e.key)));
    if (e.key.is_null()) return records::yaml_error_at(e.key, "invalid type: null, expected a field name");
    if (!e.key.tag.empty() && e.key.tag != kStrTag)
      return records::yaml_error_at(e.key, fmt::format("invalid key: a scalar tagged {} where a field name belongs", e.key.tag));
    auto it = std::find(names.begin(), names.end(), std::string_view(e.key.text));
    if (it == names.end()) {
      if (auto st = refuse_repeated_keys(e.value); !st) return st;
      continue;
    }
    std::size_t index = static_cast<std::size_t>(it - names.begin());
    if (seen[index]) return records::yaml_error_at(e.key, fmt::format("duplicate field `{}`", e.key.text));
    seen[index] = true;
    YamlStatus st = on_field(index, e.value);
    if (!st) return records::yaml_place(e.value, std::move(st).error());
  }
  return {};
}

}  // namespace korvel::release
