#pragma once
// Per-thread libgit2 repositories (one per object store, one per directory and extra store)
// and the per-thread commit reader.

#include <git2.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "native_objects/question.hpp"

namespace korvel::native_objects {

struct StoreKey {
  std::filesystem::path repo;
  std::optional<std::filesystem::path> extra;
};

struct ReadContext {
  std::filesystem::path directory;
  std::optional<std::filesystem::path> extra;  // only when it adds a store to the repository's own
  std::vector<std::filesystem::path> stores;   // alternates, then the extra store
};

struct CommitRecord {
  std::vector<Oid> parents;
  std::int64_t committer_time = 0;
  Oid tree;
};
using CommitRef = std::shared_ptr<const CommitRecord>;

Oid to_oid(const git_oid& id);
git_oid to_git(const Oid& id);

// The parent ids of a commit in parent order, stopping at the first position without an id.
std::vector<Oid> commit_parent_ids(const git_commit* commit);

// A repository over one object store only; none when the store cannot be opened (remembered).
git_repository* store_repository(const std::filesystem::path& store);
// The repository at a directory with the extra store attached; failures are not remembered.
git_repository* directory_repository(const StoreKey& key);
// The layout's handle when there is no extra store and the layout is readable inside a native
// scope, else the directory repository.
git_repository* whole_repository(const std::filesystem::path& dir, const std::optional<std::filesystem::path>& extra);
// True when the object database of `repo` holds `id`, asked without refreshing its pack list.
bool store_holds(git_repository* repo, const Oid& id);

std::optional<CommitRef> read_commit(const ReadContext& context, const Oid& id);
std::optional<CommitRecord> commit_record_in(git_repository* repo, const Oid& id);

// Empties the caches of the native readers of this thread: this module's own, then those the
// readers built on it registered.
void clear_thread_caches();
// The readers built on this module keep per-thread caches of their own (layouts, walks, graphs);
// each registers the function that empties its caches of the calling thread, before main.
void add_thread_cache_emptier(void (*emptier)());

// The reference readers register how the layout handle of a working-tree root is found (null
// when its layout cannot be read); whole_repository prefers that handle inside a native scope.
using LayoutRepositoryFinder = git_repository* (*)(const std::filesystem::path& dir);
void set_layout_repository_finder(LayoutRepositoryFinder finder);

}  // namespace korvel::native_objects
