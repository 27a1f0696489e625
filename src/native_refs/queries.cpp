/*
 * Answers questions about a repository's references, commits, object stores and configuration in
 * process, and hands back a none or cannot-tell value where git has to be asked. Reference and
 * configuration answers need an open native read scope and the per-thread layout of the directory;
 * the configuration ones then walk the snapshot remembered for it, stopping at an entry that makes
 * the answer git's. Commit answers combine the alternates list with an optional extra store to
 * choose the repository in which the object is looked up. That list is memoized per thread and
 * emptied by a hook registered at load time.
 */
#include <git2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "native_objects/handles.hpp"
#include "native_objects/path_key.hpp"
#include "native_objects/read_scope.hpp"
#include "native_objects/repositories.hpp"
#include "native_refs/caches.hpp"
#include "native_refs/native_refs.hpp"
#include "native_refs/origin_urls.hpp"
#include "native_refs/util.hpp"

namespace korvel::native_refs {
namespace fs = std::filesystem;
using native_objects::ObjectPtr;
using native_objects::Oid;
using native_objects::path_key;
using native_objects::plain_store_path;
using native_objects::store_key_text;
using native_objects::ReadCacheScope;

namespace {
// Memo of alternates(), keyed by repository and extra store together, since the same repository
// gives a different list with another extra. It holds file contents, so it must be emptied with
// the thread's other caches.
thread_local std::unordered_map<std::string, std::vector<fs::path>> t_alternates;

// lstat of a file git would read before any reference: 1 present, 0 absent, -1 cannot tell.
int entry_present(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0) return 1;
  // ENOTDIR counts as absent: when ".git" is a file, ".git/<name>" fails this way, which is why
  // linked worktrees need the separate check below.
  return (errno == ENOENT || errno == ENOTDIR) ? 0 : -1;
}

// In a linked worktree ".git" is a file: git reads pseudo-references from the worktree's own git
// directory and other top-level names from the common directory; a file there means "ask git".
bool linked_worktree_shadows(const fs::path& root, const std::string& name) {
  fs::path dotgit = root / ".git";
  struct stat st;
  // With ".git" a directory, the caller's own look at .git/<name> has already settled the matter.
  if (::lstat(dotgit.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto text = util::read_whole(dotgit);
  // True here means "not ruled out": the caller turns it into cannot tell, so a file that can't be
  // read or understood never leads to a native answer.
  if (!text || !text->starts_with("gitdir: ")) return true;
  // Drops the 8 characters of "gitdir: ". A relative rest such as "../main/.git/worktrees/x" is
  // taken from the worktree root.
  std::string rest = text->substr(8);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r' || rest.back() == ' ')) rest.pop_back();
  fs::path gitdir = fs::path(rest).is_absolute() ? fs::path(rest) : root / rest;
  int own = entry_present(gitdir / name);
  // A failed lstat (-1) counts as shadowing too, not just a file that is present.
  if (own != 0) return true;
  auto common = util::read_whole(gitdir / "commondir");
  if (!common) return false;  // not a linked worktree's git directory: nothing else to read
  while (!common->empty() && (common->back() == '\n' || common->back() == '\r')) common->pop_back();
  // A relative "commondir" starts at the worktree's git directory: "../.." leads from
  // .git/worktrees/x to .git.
  fs::path cdir = fs::path(*common).is_absolute() ? fs::path(*common) : gitdir / *common;
  return entry_present(cdir / name) != 0;
}

// Looks the object up as any type and peels it, so the id of an annotated tag on a commit gives
// Yes, while a blob, or an object the lookup does not find, gives No.
Tri commit_in_store(git_repository* repo, const Oid& id) {
  git_oid g = native_objects::to_git(id);
  git_object* raw = nullptr;
  if (git_object_lookup(&raw, repo, &g, GIT_OBJECT_ANY) != 0) return Tri::No;
  ObjectPtr obj(raw);
  git_object* peeled = nullptr;
  if (git_object_peel(&peeled, obj.get(), GIT_OBJECT_COMMIT) != 0) return Tri::No;
  git_object_free(peeled);
  return Tri::Yes;
}
}  // namespace

// Works in two stages: finds the first reference git's lookup order would choose, then peels its
// id to a commit in the repository that sees the extra store. Names git could read in another way
// are turned down before any reference is read.
RevisionAnswer resolve_revision(const fs::path& root, const std::string& name, const std::optional<fs::path>& extra_store) {
  const RevisionAnswer cannot{RevisionAnswer::Kind::CannotTell, {}};
  if (extra_store && (!util::valid_utf8(extra_store->native()) || !plain_store_path(extra_store->native()))) return cannot;
  // git takes 40 hex digits as an object id, not as a reference name, so the search below would be
  // the wrong one.
  if (native_objects::is_full_object_id(name)) return cannot;
  // "@" alone is git's shorthand for HEAD; searched as a name it would become "refs/@" and so on.
  if (!ref_name_is_well_formed(name) || name == "@") return cannot;
  // git tries <git dir>/<name> first, as for ORIG_HEAD, but the layout calls such names absent.
  // Without this check a file there would be missed and a lower-ranking reference returned.
  if (name != "HEAD" && !name.starts_with("refs/")) {
    int present = entry_present(root / ".git" / name);
    if (present != 0) return cannot;
    if (linked_worktree_shadows(root, name)) return cannot;
  }
  if (!ReadCacheScope::native_open()) return cannot;
  const RepositoryLayout* l = layout(root);
  if (l == nullptr) return cannot;
  std::optional<Oid> found;
  // The order is git's precedence and must stay: for "v1", refs/tags/v1 is tried before
  // refs/heads/v1, so a tag wins over a branch of the same name.
  for (const std::string& candidate : {name, "refs/" + name, "refs/tags/" + name, "refs/heads/" + name,
                                       "refs/remotes/" + name, "refs/remotes/" + name + "/HEAD"}) {
    const RefAnswer a = l->ref(candidate);
    // Going on past an unreadable candidate could return a reference that ranks below the one git
    // would pick.
    if (a.kind == RefAnswer::Kind::CannotTell) return cannot;
    // A symbolic reference that leads to no id, such as an unborn HEAD, is passed over and the
    // next candidate is tried.
    if (a.id) {
      found = a.id;
      break;
    }
  }
  if (!found) return {RevisionAnswer::Kind::None, {}};
  git_repository* repo = l->repository;
  // Only an extra store that adds something needs another repository; otherwise the layout's own
  // one already reaches the same objects.
  if (extra_object_store(root, extra_store)) {
    repo = native_objects::directory_repository({root, extra_store});
    if (repo == nullptr) return {RevisionAnswer::Kind::None, {}};
  }
  // The returned id is the peeled commit's, so for an annotated tag it differs from the id the
  // reference holds.
  auto commit = [&]() -> std::optional<Oid> {
    git_oid g = native_objects::to_git(*found);
    git_object* raw = nullptr;
    if (git_object_lookup(&raw, repo, &g, GIT_OBJECT_ANY) != 0) return std::nullopt;
    ObjectPtr obj(raw);
    git_object* peeled = nullptr;
    if (git_object_peel(&peeled, obj.get(), GIT_OBJECT_COMMIT) != 0) return std::nullopt;
    ObjectPtr p(peeled);
    return native_objects::to_oid(*git_object_id(p.get()));
  }();
  if (!commit) return {RevisionAnswer::Kind::None, {}};
  return {RevisionAnswer::Kind::Commit, commit->hex()};
}

std::optional<std::vector<std::pair<std::string, std::string>>> list_refs(const fs::path& root) {
  if (!ReadCacheScope::native_open()) return std::nullopt;
  const RepositoryLayout* l = layout(root);
  const RefListing* heads = l == nullptr ? nullptr : l->listing_under("refs/heads/");
  if (heads == nullptr) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, id] : heads->refs) {
    // The listing may hold more than the prefix asked for, when the whole listing was read
    // earlier.
    if (!name.starts_with("refs/heads/")) continue;
    // 11 is the length of "refs/heads/": "refs/heads/topic/a" becomes "topic/a". The map's order
    // keeps the output in reference-name order.
    std::string s = name.substr(11);
    if (s == "HEAD") return std::nullopt;
    // A name another reference shares is git's to resolve.
    for (const std::string& other : {"refs/" + s, "refs/tags/" + s, "refs/remotes/" + s, "refs/remotes/" + s + "/HEAD"})
      if (l->ref(other).kind != RefAnswer::Kind::Absent) return std::nullopt;
    out.emplace_back(s, id.hex());
  }
  return out;
}

// Lists the absolute paths in the repository's info/alternates in file order, then the extra store
// unless it is already there. Relative lines are skipped, and a missing or non-UTF-8 file adds
// nothing.
std::vector<fs::path> alternates(const fs::path& repo, const std::optional<fs::path>& extra) {
  std::string key = store_key_text(repo, extra);
  if (auto it = t_alternates.find(key); it != t_alternates.end()) return it->second;
  std::vector<fs::path> list;
  if (auto objects = objects_dir(repo)) {
    auto text = util::read_whole(*objects / "info" / "alternates");
    if (text && util::valid_utf8(*text)) {
      util::for_each_line(*text, [&](std::string_view line) {
        if (!line.empty() && line.front() == '/') list.emplace_back(std::string(line));
        return true;
      });
    }
  }
  if (extra) {
    bool listed = false;
    for (const auto& e : list) listed = listed || native_objects::same_path(e, *extra);
    if (!listed) list.push_back(*extra);
  }
  // Stores a copy, as the list itself is still to be returned; the key is not used after the move.
  t_alternates.emplace(std::move(key), list);
  return list;
}

// Gives the extra store back only when it adds to the repository's own alternates, comparing paths
// as written and then in canonical form, so another spelling or a symbolic link to a listed store
// is recognised.
std::optional<fs::path> extra_object_store(const fs::path& repo, const std::optional<fs::path>& extra) {
  if (!extra) return std::nullopt;
  auto c_extra = canonical_path(*extra);
  // The list is asked for without the extra; with it, the extra would match itself and never count
  // as adding anything.
  for (const auto& entry : alternates(repo, std::nullopt)) {
    if (native_objects::same_path(entry, *extra)) return std::nullopt;
    if (c_extra) {
      auto c_entry = canonical_path(entry);
      if (c_entry && *c_entry == *c_extra) return std::nullopt;
    }
  }
  return extra;
}

// Accepts an empty environment or exactly one pair naming an alternate store. A second pair, or a
// different variable, gives CannotTell, since its effect on git is not modelled here.
EnvStore store_from_environment(const EnvPairs& env) {
  if (env.empty()) return {EnvStore::Kind::NoStore, {}};
  if (env.size() == 1 && env[0].first == "GIT_ALTERNATE_OBJECT_DIRECTORIES" && plain_store_path(env[0].second))
    return {EnvStore::Kind::Store, fs::path(env[0].second)};
  return {EnvStore::Kind::CannotTell, {}};
}

native_objects::ReadContext read_context(const fs::path& dir, const std::optional<std::string>& alternates_value) {
  std::optional<fs::path> value;
  if (alternates_value) value = fs::path(*alternates_value);
  native_objects::ReadContext c;
  c.directory = dir;
  c.extra = extra_object_store(dir, value);
  // Uses the filtered extra, so a store the repository already lists under another spelling does
  // not appear twice.
  c.stores = alternates(dir, c.extra);
  return c;
}

// Asks the alternate stores first, one by one, and opens or uses the directory's own repository
// only when none of them holds the id.
Tri commit_exists(const fs::path& dir, const EnvPairs& env, const std::string& object) {
  auto id = native_objects::parse_oid(object);
  if (!native_objects::is_full_object_id(object) || !id) return Tri::CannotTell;
  if (!ReadCacheScope::native_open() || layout(dir) == nullptr) return Tri::CannotTell;
  EnvStore es = store_from_environment(env);
  if (es.kind == EnvStore::Kind::CannotTell) return Tri::CannotTell;
  std::optional<fs::path> extra;
  if (es.kind == EnvStore::Kind::Store) extra = es.store;
  for (const auto& entry : alternates(dir, extra)) {
    git_repository* repo = native_objects::store_repository(entry);
    if (repo == nullptr) continue;
    // The first store holding the object decides, even with No: an id names the same content
    // wherever it is stored, so a blob here is a blob elsewhere.
    if (native_objects::store_holds(repo, *id)) return commit_in_store(repo, *id);
  }
  git_repository* repo = nullptr;
  auto adds = extra_object_store(dir, extra);
  if (!adds && ReadCacheScope::native_open()) {
    const RepositoryLayout* l = layout(dir);
    if (l) repo = l->repository;
  }
  // Reached when the extra store adds objects the layout's repository can't see, or when the
  // layout has no repository.
  if (repo == nullptr) repo = native_objects::directory_repository({dir, adds ? adds : extra});
  if (repo == nullptr) return Tri::CannotTell;
  return commit_in_store(repo, *id);
}

namespace {

// Hands `visit` each entry of the configuration the layout read for `dir` until it answers
// false; false when that configuration cannot be read through or `visit` stopped.
template <class Visit>
bool visit_config(const fs::path& dir, Visit&& visit) {
  // Callers ask for layout(dir) beforehand, so that the snapshot is there. It stays owned by the
  // cache and must not be freed here.
  git_config* snapshot = remembered_config(dir);
  if (snapshot == nullptr) return false;
  git_config_iterator* raw = nullptr;
  if (git_config_iterator_new(&raw, snapshot) != 0) return false;
  std::unique_ptr<git_config_iterator, void (*)(git_config_iterator*)> it(raw, git_config_iterator_free);
  git_config_entry* entry = nullptr;
  while (true) {
    // The entry belongs to the iterator and lasts until the next step, so a visitor has to copy
    // any text it keeps.
    int rc = git_config_next(&entry, it.get());
    if (rc == GIT_ITEROVER) return true;
    if (rc != 0 || !visit(*entry)) return false;
  }
}

}  // namespace

// Without an origin the result is none as well, so a caller can't tell that case from "ask git".
std::optional<std::string> remote_url(const fs::path& dir) {
  if (!ReadCacheScope::native_open() || layout(dir) == nullptr) return std::nullopt;
  std::optional<std::string> candidate;
  const bool read = visit_config(dir, [&](const git_config_entry& entry) {
    std::string_view name = entry.name ? entry.name : "";
    // An include may bring in further values and a url.* section may rewrite the address, so
    // either ends the walk. libgit2 gives section and variable names in lower case, hence the
    // lower-case comparisons.
    if (name.starts_with("include.") || name.starts_with("includeif.") || name.starts_with("url.")) return false;
    if (name != "remote.origin.url") return true;
    // With a second remote.origin.url the choice is left to git.
    if (candidate) return false;
    candidate = std::string(entry.value ? entry.value : "");
    return true;
  });
  return read ? candidate : std::nullopt;
}

bool origin_pushes_where_it_fetches(const fs::path& dir) {
  if (!ReadCacheScope::native_open() || layout(dir) == nullptr) return false;
  return visit_config(dir, [](const git_config_entry& entry) {
    std::string_view name = entry.name ? entry.name : "";
    // The visitor returns true to go on, so a single listed entry makes the whole answer false,
    // and true needs a walk to the very end.
    return !(name.starts_with("include.") || name.starts_with("includeif.") || name.starts_with("url.") ||
             name == "remote.origin.pushurl");
  });
}

std::optional<std::vector<std::string>> origin_urls_as_written(const fs::path& dir) {
  if (!ReadCacheScope::native_open() || layout(dir) == nullptr) return std::nullopt;
  std::vector<std::string> urls;
  const bool read = visit_config(dir, [&](const git_config_entry& entry) {
    std::string_view name = entry.name ? entry.name : "";
    // Unlike remote_url, url.* entries don't stop the walk, because the values are wanted before
    // rewriting. Without an origin the result is an empty list, distinct from none.
    if (name.starts_with("include.") || name.starts_with("includeif.")) return false;
    if (name != "remote.origin.url") return true;
    if (!entry.value || !*entry.value) return false;
    urls.emplace_back(entry.value);
    return true;
  });
  if (!read) return std::nullopt;
  return urls;
}

namespace {

// `which` is the libgit2 getter that picks the directory. Its text belongs to the repository, and
// canonical_path turns it into a path of its own.
std::optional<fs::path> repository_dir(const fs::path& dir, const char* (*which)(const git_repository*)) {
  if (!ReadCacheScope::native_open()) return std::nullopt;
  const RepositoryLayout* l = layout(dir);
  if (l == nullptr || l->repository == nullptr) return std::nullopt;
  const char* named = which(l->repository);
  if (named == nullptr) return std::nullopt;
  return canonical_path(fs::path(named));
}

}  // namespace

std::optional<fs::path> git_dir(const fs::path& dir) { return repository_dir(dir, git_repository_path); }
std::optional<fs::path> common_dir(const fs::path& dir) { return repository_dir(dir, git_repository_commondir); }

std::optional<fs::path> hooks_dir(const fs::path& dir) {
  // Must come before the configuration walk: it checks the native scope and has the layout read.
  auto common = common_dir(dir);
  if (!common) return std::nullopt;
  const bool plain = visit_config(dir, [](const git_config_entry& entry) {
    std::string_view name = entry.name ? entry.name : "";
    return !(name.starts_with("include.") || name.starts_with("includeif.") || name == "core.hookspath");
  });
  if (!plain) return std::nullopt;
  return *common / "hooks";
}

bool local_config_holds(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& settings) {
  if (!ReadCacheScope::native_open() || layout(dir) == nullptr) return false;
  // One state per setting: 0 not seen, 1 seen once with the wanted value, -1 seen with another
  // value or more than once.
  std::vector<int> held(settings.size(), 0);
  const bool read = visit_config(dir, [&](const git_config_entry& entry) {
    if (entry.level != GIT_CONFIG_LEVEL_LOCAL) return true;  // git config writes the repository's own file
    std::string_view name = entry.name ? entry.name : "";
    // What an included file sets reads as the including file's: only git knows where it stands.
    if (name.starts_with("include.") || name.starts_with("includeif.")) return false;
    for (std::size_t i = 0; i < settings.size(); ++i) {
      if (name != settings[i].first) continue;
      const bool same = entry.value && settings[i].second == entry.value;
      // The state never leaves -1. A wanted value set twice goes 0, 1, -1, and a wrong value
      // followed by the right one goes 0, -1, -1; both fail the final test, as does a setting
      // still at 0.
      held[i] = same && held[i] == 0 ? 1 : -1;
    }
    return true;
  });
  return read && std::all_of(held.begin(), held.end(), [](int h) { return h == 1; });
}

// Reads the whole listing, so a reference only git can judge, even outside origin, gives none.
// Branches at the same commit share one entry in the set, and origin/HEAD's id is included.
std::optional<std::set<std::string>> branch_listing(const fs::path& dir) {
  if (!ReadCacheScope::native_open()) return std::nullopt;
  const RepositoryLayout* l = layout(dir);
  const RefListing* all = l == nullptr ? nullptr : l->listing();
  if (all == nullptr) return std::nullopt;
  std::set<std::string> out;
  for (const auto& [name, id] : all->refs)
    if (name.starts_with("refs/remotes/origin/")) out.insert(id.hex());
  return out;
}

std::optional<std::map<std::string, std::string>> origin_remote_refs(const fs::path& dir) {
  if (!ReadCacheScope::native_open()) return std::nullopt;
  const RepositoryLayout* l = layout(dir);
  const RefListing* all = l == nullptr ? nullptr : l->listing();
  if (all == nullptr) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [name, id] : all->refs) {
    if (!name.starts_with("refs/remotes/origin/")) continue;
    // 20 is the length of "refs/remotes/origin/": "refs/remotes/origin/fix/a" becomes "fix/a".
    std::string s = name.substr(20);
    if (s == "HEAD") continue;
    out.emplace(s, id.hex());
  }
  return out;
}

namespace {
// The constant exists for its initializer, which registers the emptier at load. The map is
// thread_local, so each call clears the list of the thread it runs on.
[[maybe_unused]] const bool registered = [] {
  native_objects::add_thread_cache_emptier([] { t_alternates.clear(); });
  return true;
}();
}  // namespace

}  // namespace korvel::native_refs
