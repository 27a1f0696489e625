#pragma once
// The closed word sets of the release configuration and answers, how a word written in
// releases.yml becomes a value, and how each value prints.

#include <cstddef>
#include <string_view>

#include "records/json.hpp"
#include "records/types.hpp"
#include "records/yaml.hpp"

namespace korvel::release {

// "automated", "human-step".
using ReleaseStyle = records::ReleaseStyle;
// "merge", "ignore".
using DeclarationPolicy = records::DeclarationPolicy;
enum class Adoption { Fast, Published };
enum class ObservationKind { Probed, Acknowledged };

// The word, printed as it is (no width or alignment applies). The style and the declaration
// policy print through records::word().
std::string_view word(Adoption v);
std::string_view word(ObservationKind v);

// One word from the YAML node: a scalar (its text, or a local tag naming the word or the
// type), a one-entry mapping whose key is the word and whose value is null, a mapping or a
// sequence under a local tag naming the word (the mapping then empty). Anything else is the
// reader's refusal, at the node.
records::YamlResult<ReleaseStyle> read_release_style(const records::YamlNode& node);
records::YamlResult<Adoption> read_adoption(const records::YamlNode& node);
records::YamlResult<DeclarationPolicy> read_declaration_policy(const records::YamlNode& node);

// The "state" member of a stored baseline: 0 "at", 1 "no-release", 2 "unestablished".
records::JsonResult<std::size_t> read_baseline_state(const records::Value& value);

}  // namespace korvel::release
