#pragma once
// registry.json under the home directory: reading, version upgrades, consistency
// checks, and the locked read-change-write protocol of every writer.

#include <filesystem>
#include <functional>

#include "error/error.hpp"
#include "registry/document.hpp"

namespace korvel::registry {

struct LoadedRegistry {
  Registry registry;
  KeptKeys kept;
  bool upgraded = false;
};

Result<std::filesystem::path> registry_path();
Error not_json_error(const std::filesystem::path& path, std::string_view reason);
// `keep`: whether to work out the kept keys (a writer's); a load drops them.
Result<LoadedRegistry> parse(const std::filesystem::path& path, records::Value document, bool keep = true);

// An absent file gives a fresh registry; one that is there and cannot be read or decoded is
// refused; an old version is written back as the current one.
Result<Registry> load();

// Under the lock "registry": reads the file afresh, lets `change` edit the registry
// (it may fail, and then nothing is written), and writes it whole.
Result<void> update(const std::function<Result<void>(Registry&)>& change);

}  // namespace korvel::registry
