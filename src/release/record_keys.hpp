#pragma once
// How every record of releases.yml reads its keys: in document order, a key repeated within
// one mapping refused (known or not), a null key or one tagged as something other than text
// refused, "<<" an ordinary key, keys compared byte for byte, unknown keys skipped whole.

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "records/yaml.hpp"

namespace korvel::release {

// Calls on_field(index, value) for each key naming one of `names`; a failure without a
// position is placed at the value. The node must be a mapping (`description` names the
// record in the refusal otherwise). A field named twice through keys that differ only in
// their tags is the duplicate-field refusal.
records::YamlStatus walk_record(const records::YamlNode& node, std::string_view description,
                                const std::vector<std::string_view>& names,
                                const std::function<records::YamlStatus(std::size_t, const records::YamlNode&)>& on_field);

// Refuses a key repeated within any mapping inside the node (the value of a skipped key).
records::YamlStatus refuse_repeated_keys(const records::YamlNode& node);

}  // namespace korvel::release
