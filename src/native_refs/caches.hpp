#pragma once
// What the layout reader keeps per thread for the other readers. Each reader that keeps a
// per-thread cache registers its emptier with native_objects::add_thread_cache_emptier.

#include <filesystem>
#include <optional>
#include <string>

#include "native_objects/repositories.hpp"

struct git_config;

namespace korvel::native_refs {
// The configuration snapshot the layout reader left for `path`, or null.
git_config* remembered_config(const std::filesystem::path& path);
}  // namespace korvel::native_refs
