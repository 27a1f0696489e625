#pragma once
// What workspaces.yml, the environment and the current command's options give one
// repository: pool, overflow, delete entries and maintenance, each with its source.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "registry/repository_resolve.hpp"
#include "workspaces/workspaces_file.hpp"

namespace korvel::workspaces {

struct WorkspaceOverrides {
  std::optional<std::uint32_t> pool;
  std::optional<Bound> overflow;
};

struct WorkspaceSettings {
  std::uint32_t pool = 0;
  std::string pool_source;
  Bound overflow = Unlimited{};
  std::string overflow_source;
  std::vector<std::string> delete_entries;
  std::optional<Maintenance> maintain;
  std::string maintain_source;
  std::uint32_t configured_pool = 0;
  bool wants_pool = false;
};

// Why a delete entry is refused ("is empty", "is an absolute path", "climbs out of
// the worktree"), or nothing when it stays inside the worktree.
std::optional<std::string_view> delete_entry_fault(std::string_view entry);

Result<WorkspaceSettings> load_settings(const registry::ResolvedRepository& repository,
                                        const WorkspaceOverrides& overrides = {});

}  // namespace korvel::workspaces
