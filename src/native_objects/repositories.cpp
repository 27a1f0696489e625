#include "native_objects/repositories.hpp"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "native_objects/handles.hpp"
#include "native_objects/path_key.hpp"
#include "native_objects/read_scope.hpp"

namespace korvel::native_objects {
namespace {

std::string store_key_text(const StoreKey& key) { return native_objects::store_key_text(key.repo, key.extra); }

// The commits read from one source by id: open addressing over one array, so that a lookup in a
// walk costs one probe of memory rather than a bucket and a chain of nodes.
class CommitMap {
 public:
  CommitMap() : slots_(1024) {}
  const CommitRef* find(const Oid& id) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = OidHash()(id) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (!s.record) return nullptr;
      if (s.id == id) return &s.record;
    }
  }
  void emplace(const Oid& id, CommitRef record) {
    if (find(id) != nullptr) return;
    if ((size_ + 1) * 2 > slots_.size()) grow();
    place(id, std::move(record));
    ++size_;
  }

 private:
  struct Slot {
    Oid id;
    CommitRef record;  // empty: a free slot
  };
  void place(const Oid& id, CommitRef record) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = OidHash()(id) & mask;
    while (slots_[i].record) i = (i + 1) & mask;
    slots_[i] = Slot{id, std::move(record)};
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (Slot& s : old)
      if (s.record) place(s.id, std::move(s.record));
  }
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

struct Caches {
  std::unordered_map<std::string, RepoPtr> stores;       // key: path_key; null = cannot open
  std::unordered_map<std::string, RepoPtr> directories;  // key: store_key_text
  // The commits read, one map per source: "s" + store key, or "r" + store key text of the whole
  // repository; within a source an id alone is the key.
  std::unordered_map<std::string, std::unique_ptr<CommitMap>> commits;
  std::uint64_t generation = 1;  // moves on whenever the caches are emptied
};
thread_local Caches t_caches;

std::vector<void (*)()>& thread_cache_emptiers() {
  static std::vector<void (*)()> emptiers;
  return emptiers;
}

LayoutRepositoryFinder g_layout_repository = nullptr;

CommitMap* commit_map(std::string key) {
  auto& slot = t_caches.commits[std::move(key)];
  if (!slot) slot = std::make_unique<CommitMap>();
  return slot.get();
}

// The commit maps of the last context read from. A walk reads thousands of commits through one
// context; its paths are compared as written, so the keys are built once per context, not per read.
struct ContextMaps {
  std::uint64_t generation = 0;
  std::string directory;
  std::optional<std::string> extra;
  std::vector<std::string> stores;
  std::vector<CommitMap*> store_maps;
  CommitMap* whole = nullptr;
};
thread_local ContextMaps t_last_context;

bool same_context(const ContextMaps& m, const ReadContext& c) {
  if (m.generation != t_caches.generation || m.directory != c.directory.native() || m.stores.size() != c.stores.size())
    return false;
  if (m.extra.has_value() != c.extra.has_value() || (c.extra && *m.extra != c.extra->native())) return false;
  for (std::size_t i = 0; i < c.stores.size(); ++i)
    if (m.stores[i] != c.stores[i].native()) return false;
  return true;
}

const ContextMaps& context_maps(const ReadContext& c) {
  ContextMaps& m = t_last_context;
  if (same_context(m, c)) return m;
  m = ContextMaps{};
  m.directory = c.directory.native();
  if (c.extra) m.extra = c.extra->native();
  for (const auto& store : c.stores) {
    m.stores.push_back(store.native());
    m.store_maps.push_back(commit_map("s" + path_key(store)));
  }
  m.whole = commit_map("r" + store_key_text(StoreKey{c.directory, c.extra}));
  m.generation = t_caches.generation;
  return m;
}

}  // namespace

void ensure_libgit2() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    // git reads objects without hashing them again, and so do we: re-hashing every blob read
    // cost as much as searching it. Writes still hash what they store.
    git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 0);
  });
}

Oid to_oid(const git_oid& id) {
  Oid o;
  std::memcpy(o.bytes.data(), id.id, 20);
  return o;
}

git_oid to_git(const Oid& id) {
  git_oid g;
  std::memcpy(g.id, id.bytes.data(), 20);
  return g;
}

std::vector<Oid> commit_parent_ids(const git_commit* commit) {
  std::vector<Oid> out;
  unsigned n = git_commit_parentcount(commit);
  for (unsigned i = 0; i < n; ++i) {
    const git_oid* id = git_commit_parent_id(commit, i);
    if (id == nullptr) break;
    out.push_back(to_oid(*id));
  }
  return out;
}

git_repository* store_repository(const std::filesystem::path& store) {
  ensure_libgit2();
  std::string key = path_key(store);
  auto it = t_caches.stores.find(key);
  if (it != t_caches.stores.end()) return it->second.get();
  RepoPtr repo;
  git_odb* raw_odb = nullptr;
  std::error_code ec;
  // libgit2 accepts a directory that is not there as an alternate; such a store holds nothing.
  if (std::filesystem::is_directory(store, ec) && git_odb_new(&raw_odb) == 0) {
    OdbPtr odb(raw_odb);
    if (git_odb_add_disk_alternate(odb.get(), store.c_str()) == 0) {
      git_repository* raw = nullptr;
      if (git_repository_wrap_odb(&raw, odb.get()) == 0) repo.reset(raw);
    }
  }
  git_repository* out = repo.get();
  t_caches.stores.emplace(std::move(key), std::move(repo));
  return out;
}

git_repository* directory_repository(const StoreKey& key) {
  ensure_libgit2();
  std::string k = store_key_text(key);
  auto it = t_caches.directories.find(k);
  if (it != t_caches.directories.end()) return it->second.get();
  git_repository* raw = nullptr;
  if (git_repository_open(&raw, key.repo.c_str()) != 0) return nullptr;
  RepoPtr repo(raw);
  if (key.extra) {
    git_odb* raw_odb = nullptr;
    if (git_repository_odb(&raw_odb, repo.get()) != 0) return nullptr;
    OdbPtr odb(raw_odb);
    if (git_odb_add_disk_alternate(odb.get(), key.extra->c_str()) != 0) return nullptr;
  }
  git_repository* out = repo.get();
  t_caches.directories.emplace(std::move(k), std::move(repo));
  return out;
}

git_repository* whole_repository(const std::filesystem::path& dir, const std::optional<std::filesystem::path>& extra) {
  if (!extra && ReadCacheScope::native_open() && g_layout_repository != nullptr) {
    if (git_repository* repo = g_layout_repository(dir)) return repo;
  }
  return directory_repository(StoreKey{dir, extra});
}

bool store_holds(git_repository* repo, const Oid& id) {
  git_odb* raw = nullptr;
  if (git_repository_odb(&raw, repo) != 0) return false;
  OdbPtr odb(raw);
  git_oid g = to_git(id);
  return git_odb_exists_ext(odb.get(), &g, GIT_ODB_LOOKUP_NO_REFRESH) == 1;
}

std::optional<CommitRecord> commit_record_in(git_repository* repo, const Oid& id) {
  if (repo == nullptr) return std::nullopt;
  git_odb* raw = nullptr;
  if (git_repository_odb(&raw, repo) != 0) return std::nullopt;
  OdbPtr odb(raw);
  git_oid g = to_git(id);
  std::size_t len = 0;
  git_object_t kind = GIT_OBJECT_INVALID;
  if (git_odb_read_header(&len, &kind, odb.get(), &g) != 0 || kind != GIT_OBJECT_COMMIT) return std::nullopt;
  git_commit* raw_commit = nullptr;
  if (git_commit_lookup(&raw_commit, repo, &g) != 0) return std::nullopt;
  CommitPtr commit(raw_commit);
  CommitRecord rec;
  rec.parents = commit_parent_ids(commit.get());
  rec.tree = to_oid(*git_commit_tree_id(commit.get()));
  const git_signature* committer = git_commit_committer(commit.get());
  if (committer == nullptr) return std::nullopt;
  rec.committer_time = committer->when.time;
  return rec;
}

std::optional<CommitRef> read_commit(const ReadContext& context, const Oid& id) {
  const ContextMaps& maps = context_maps(context);
  for (CommitMap* map : maps.store_maps)
    if (const CommitRef* found = map->find(id)) return *found;
  if (const CommitRef* found = maps.whole->find(id)) return *found;

  if (!ReadCacheScope::take_fresh_read()) return std::nullopt;

  for (std::size_t i = 0; i < context.stores.size(); ++i) {
    git_repository* repo = store_repository(context.stores[i]);
    if (repo == nullptr) continue;
    git_odb* raw = nullptr;
    if (git_repository_odb(&raw, repo) != 0) continue;
    OdbPtr odb(raw);
    git_oid g = to_git(id);
    if (git_odb_exists_ext(odb.get(), &g, GIT_ODB_LOOKUP_NO_REFRESH) != 1) continue;
    // This store holds the object: it alone decides.
    auto rec = commit_record_in(repo, id);
    if (!rec) return std::nullopt;
    auto shared = std::make_shared<const CommitRecord>(std::move(*rec));
    maps.store_maps[i]->emplace(id, shared);
    return shared;
  }
  git_repository* repo = whole_repository(context.directory, context.extra);
  if (repo == nullptr) return std::nullopt;
  auto rec = commit_record_in(repo, id);
  if (!rec) return std::nullopt;
  auto shared = std::make_shared<const CommitRecord>(std::move(*rec));
  maps.whole->emplace(id, shared);
  return shared;
}

void clear_thread_caches() {
  ++t_caches.generation;
  t_caches.commits.clear();
  t_caches.directories.clear();
  t_caches.stores.clear();
  for (auto* emptier : thread_cache_emptiers()) emptier();
}

void add_thread_cache_emptier(void (*emptier)()) { thread_cache_emptiers().push_back(emptier); }

void set_layout_repository_finder(LayoutRepositoryFinder finder) { g_layout_repository = finder; }

}  // namespace korvel::native_objects
