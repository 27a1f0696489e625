#pragma once
// The one reader and writer of a rule's `match` in the YAML rule files.

#include "records/yaml.hpp"
#include "repository_match/repository_match.hpp"

namespace korvel::repository_match {

// A null value is a match with no field, which fits every repository.
records::YamlResult<RepositoryMatch> read_yaml(const records::YamlNode& node);
// Present fields only, always in the order host, owner, name, path.
records::YamlStatus write_yaml(records::YamlWriter& writer, const RepositoryMatch& match);

}  // namespace korvel::repository_match
