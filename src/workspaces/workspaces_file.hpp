/*
 * Holds the parsed form of the workspace configuration: one default section with concrete values,
 * and a list of rules that each pair a repository match with optional overrides. The readers turn
 * a YAML node into these records and report failure through YamlResult.
 */
#pragma once
// The records of the host configuration workspaces.yml and their YAML readers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/span.hpp"
#include "records/yaml.hpp"
#include "repository_match/repository_match.hpp"
#include "workspaces/maintenance.hpp"

namespace korvel::workspaces {

struct WorkspacesDefault {
  std::uint32_t pool = 0;
  Bound overflow = Unlimited{};
  std::vector<std::string> delete_entries;
  std::optional<Maintenance> maintain;
};

// Absent settings are taken from the default section.
struct WorkspaceRule {
  repository_match::RepositoryMatch match;
  std::optional<std::uint32_t> pool;
  std::optional<Bound> overflow;
  // An engaged but empty list differs from an absent one: only the absent one falls back to the
  // default's entries.
  std::optional<std::vector<std::string>> delete_entries;
  std::optional<Maintenance> maintain;
};

struct WorkspacesFile {
  std::uint32_t version = 1;
  WorkspacesDefault default_section;
  std::vector<WorkspaceRule> rules;
};

records::YamlResult<WorkspacesFile> read_workspaces_file(const records::YamlNode& node);
records::YamlResult<WorkspacesDefault> read_workspaces_default(const records::YamlNode& node);
records::YamlResult<WorkspaceRule> read_workspace_rule(const records::YamlNode& node);

}  // namespace korvel::workspaces
