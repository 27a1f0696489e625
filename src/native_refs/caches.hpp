#pragma once
// The per-thread caches the reference readers own, emptied by native_objects::clear_thread_caches.

namespace korvel::native_refs::caches {
void clear_ancestor_memo();
void clear_config_snapshots();
void clear_layouts();
void clear_alternates();
void clear_canonical_paths();
void clear_commit_graphs();
}  // namespace korvel::native_refs::caches

#include <filesystem>
#include <optional>
#include <string>

#include "native_objects/repositories.hpp"

struct git_config;

namespace korvel::native_refs {
// The configuration snapshot the layout reader left for `path`, or null.
git_config* remembered_config(const std::filesystem::path& path);
}  // namespace korvel::native_refs
