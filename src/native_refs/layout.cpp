#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "native_objects/handles.hpp"
#include "native_objects/path_key.hpp"
#include "native_objects/question.hpp"
#include "native_objects/read_scope.hpp"
#include "native_objects/repositories.hpp"
#include "native_refs/caches.hpp"
#include "native_refs/native_refs.hpp"
#include "native_refs/util.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace korvel::native_refs {
namespace fs = std::filesystem;
using native_objects::ConfigPtr;
using native_objects::path_key;
using native_objects::ReadCacheScope;
using native_objects::RefPtr;
using native_objects::RepoPtr;

namespace {

struct LayoutCaches {
  std::unordered_map<std::string, std::unique_ptr<std::optional<RepositoryLayout>>> layouts;
  std::unordered_map<std::string, ConfigPtr> configs;
  std::unordered_map<std::string, std::optional<fs::path>> canonical;
};
thread_local LayoutCaches t_layout;

bool has_dotdot(const fs::path& p) {
  for (const auto& part : p)
    if (part == "..") return true;
  return false;
}

std::optional<fs::path> platform_canonical(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

bool exists_following(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Last-write time less than 2 s ago (a time in the future does not count).
bool recently_written(const struct stat& st) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  double written = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  double n = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
  return written <= n && n - written < 2.0;
}

bool refs_tree_busy(const fs::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return false;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return false;
  if (recently_written(st)) return true;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (name.size() >= 5 && name.ends_with(".lock")) return true;
    auto s = it->symlink_status(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (fs::is_directory(s) && refs_tree_busy(it->path())) return true;
  }
  return false;
}

std::optional<fs::path> common_dir_from_files(const fs::path& path) {
  fs::path dotgit = path / ".git";
  struct stat st;
  if (::lstat(dotgit.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dotgit;
  auto text = util::read_whole(dotgit);
  if (!text || !text->starts_with("gitdir: ")) return std::nullopt;
  std::string rest = text->substr(8);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.pop_back();
  fs::path gitdir = path / rest;
  auto common = util::read_whole(gitdir / "commondir");
  if (!common) return std::nullopt;
  while (!common->empty() && std::isspace(static_cast<unsigned char>(common->back()))) common->pop_back();
  return gitdir / *common;
}

bool store_busy(const fs::path& common) {
  struct stat st;
  if (::lstat((common / "packed-refs.lock").c_str(), &st) == 0) return true;
  if (::stat((common / "packed-refs").c_str(), &st) == 0 && recently_written(st)) return true;
  return refs_tree_busy(common / "refs");
}

std::optional<std::string> utf8(const char* s) {
  if (s == nullptr) return std::nullopt;
  std::string out(s);
  if (!util::valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace

class RefStore {
 public:
  fs::path common;    // the repository's common directory, canonical
  bool linked = false;  // a linked worktree's layout: its own references live elsewhere
  git_repository* repository = nullptr;  // the layout's
  std::string head_text;  // the worktree's HEAD file, plain text
  fs::path git_dir;
  std::string packed_text;
  std::vector<std::string_view> packed_names;  // sorted views into packed_text
  std::unordered_map<std::string, RefAnswer> asked;
  std::optional<std::optional<RefListing>> all;
  std::map<std::string, std::optional<RefListing>> under;  // by prefix
};

RepositoryLayout::RepositoryLayout() : store(std::make_unique<RefStore>()) {}

RepositoryLayout::RepositoryLayout(RepositoryLayout&& o) noexcept
    : worktrees(std::move(o.worktrees)),
      objects_dir(std::move(o.objects_dir)),
      repository(std::exchange(o.repository, nullptr)),
      store(std::move(o.store)) {}

RepositoryLayout& RepositoryLayout::operator=(RepositoryLayout&& o) noexcept {
  if (this != &o) {
    if (repository != nullptr) git_repository_free(repository);
    worktrees = std::move(o.worktrees);
    objects_dir = std::move(o.objects_dir);
    repository = std::exchange(o.repository, nullptr);
    store = std::move(o.store);
  }
  return *this;
}

RepositoryLayout::~RepositoryLayout() {
  if (repository != nullptr) git_repository_free(repository);
}

bool git_environment_steers() {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view var(*e);
    std::string_view name = var.substr(0, var.find('='));
    if (!name.starts_with("GIT_")) continue;
    if (name == "GIT_PAGER" || name == "GIT_EDITOR" || name == "GIT_OPTIONAL_LOCKS") continue;
    return true;
  }
  return false;
}

std::optional<fs::path> canonical_path(const fs::path& path) {
  if (!ReadCacheScope::native_open() || !path.is_absolute() || has_dotdot(path)) return platform_canonical(path);
  std::string key = path_key(path);
  if (auto it = t_layout.canonical.find(key); it != t_layout.canonical.end()) return it->second;
  std::optional<fs::path> answer;
  fs::path norm(key);
  if (norm.has_parent_path() && norm.has_filename() && norm.parent_path() != norm) {
    auto parent = canonical_path(norm.parent_path());
    if (parent) {
      fs::path joined = *parent / norm.filename();
      struct stat st;
      if (::lstat(joined.c_str(), &st) == 0) {
        answer = S_ISLNK(st.st_mode) ? platform_canonical(joined) : std::optional<fs::path>(joined);
      }
    }
  } else {
    answer = platform_canonical(norm);
  }
  t_layout.canonical.emplace(std::move(key), answer);
  return answer;
}

void remember_config(const fs::path& path, git_config* snapshot) {
  t_layout.configs[path_key(path)].reset(snapshot);
}

// The configuration snapshot the layout reader left for `path`, or null.
git_config* remembered_config(const fs::path& path) {
  auto it = t_layout.configs.find(path_key(path));
  return it == t_layout.configs.end() ? nullptr : it->second.get();
}

namespace {
// Whether any layout can be read here: not when git is found by no absolute path or when the
// environment steers git.
bool layouts_readable() {
  const std::string& git = platform::locate_git();
  return !git.empty() && git.front() == '/' && !git_environment_steers();
}
}  // namespace

std::optional<RepositoryLayout> read_layout(const fs::path& path) {
  native_objects::ensure_libgit2();
  if (!layouts_readable()) return std::nullopt;

  git_repository* raw = nullptr;
  if (git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) return std::nullopt;
  RepoPtr repo(raw);
  if (git_repository_is_bare(repo.get())) return std::nullopt;
  const char* workdir = git_repository_workdir(repo.get());
  if (workdir == nullptr) return std::nullopt;
  auto c_work = canonical_path(fs::path(workdir));
  auto c_path = canonical_path(path);
  if (!c_work || !c_path || *c_work != *c_path) return std::nullopt;

  auto c_git = canonical_path(fs::path(git_repository_path(repo.get())));
  auto c_common = canonical_path(fs::path(git_repository_commondir(repo.get())));
  if (!c_git || !c_common) return std::nullopt;
  if (c_common->filename() != ".git") return std::nullopt;

  fs::path dotgit = path / ".git";
  struct stat st;
  if (::lstat(dotgit.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    auto text = util::read_whole(dotgit);
    if (!text || text->size() <= 8 || !text->starts_with("gitdir: ") || text->back() != '\n') return std::nullopt;
    std::string named = text->substr(8, text->size() - 9);
    if (named.find('\n') != std::string::npos) return std::nullopt;  // more than one line end
    fs::path target = fs::path(named).is_absolute() ? fs::path(named) : path / named;
    auto c_target = canonical_path(target);
    if (!c_target || *c_target != *c_git) return std::nullopt;
  } else {
    auto c_entry = canonical_path(dotgit);
    if (!c_entry || *c_entry != *c_git) return std::nullopt;
  }

  for (const char* marker : {"reftable", "refs/replace", "info/grafts", "shallow"})
    if (exists_following(*c_common / marker)) return std::nullopt;

  auto head_text = util::read_whole(*c_git / "HEAD");
  if (!head_text || !is_plain_ref_text(*head_text)) return std::nullopt;

  // The packed file is read and checked whole now (a replacement there changes what every object
  // reads as); loose references only as they are asked.
  RepositoryLayout layout;
  RefStore& store = *layout.store;
  fs::path packed = *c_common / "packed-refs";
  if (::stat(packed.c_str(), &st) == 0) {
    auto text = util::read_whole(packed);
    if (!text) return std::nullopt;
    store.packed_text = std::move(*text);
    if (!packed_ref_names(store.packed_text, store.packed_names)) return std::nullopt;
  }
  for (std::string_view n : store.packed_names)
    if (n.starts_with("refs/replace/")) return std::nullopt;
  store.common = *c_common;
  store.git_dir = *c_git;
  store.linked = *c_git != *c_common;
  store.head_text = std::move(*head_text);

  git_config* raw_cfg = nullptr;
  if (git_repository_config(&raw_cfg, repo.get()) != 0) return std::nullopt;
  ConfigPtr live(raw_cfg);
  git_config* raw_snap = nullptr;
  if (git_config_snapshot(&raw_snap, live.get()) != 0) return std::nullopt;
  ConfigPtr snapshot(raw_snap);
  live.reset();
  for (const char* key : {"core.worktree", "core.warnAmbiguousRefs", "extensions.refStorage", "extensions.objectFormat"}) {
    git_config_entry* entry = nullptr;
    int rc = git_config_get_entry(&entry, snapshot.get(), key);
    if (rc == 0) {
      git_config_entry_free(entry);
      return std::nullopt;
    }
    if (rc != GIT_ENOTFOUND) return std::nullopt;
  }

  if (!c_common->has_parent_path()) return std::nullopt;
  auto main_head = util::read_whole(*c_common / "HEAD");
  if (!main_head || !is_plain_ref_text(*main_head)) return std::nullopt;
  LayoutWorktree main_wt{c_common->parent_path(), std::nullopt};
  if (main_head->size() > 16 && main_head->starts_with("ref: refs/heads/"))
    main_wt.branch = main_head->substr(16, main_head->size() - 17);

  git_strarray list{};
  if (git_worktree_list(&list, repo.get()) != 0) return std::nullopt;
  std::unique_ptr<git_strarray, void (*)(git_strarray*)> list_guard(&list, git_strarray_dispose);
  std::vector<LayoutWorktree> linked;
  for (std::size_t i = 0; i < list.count; ++i) {
    auto name = utf8(list.strings[i]);
    if (!name) return std::nullopt;
    git_worktree* raw_wt = nullptr;
    if (git_worktree_lookup(&raw_wt, repo.get(), name->c_str()) != 0) return std::nullopt;
    std::unique_ptr<git_worktree, void (*)(git_worktree*)> wt(raw_wt, git_worktree_free);
    auto wt_path = utf8(git_worktree_path(wt.get()));
    if (!wt_path) return std::nullopt;
    auto wt_head = util::read_whole(*c_common / "worktrees" / *name / "HEAD");
    if (!wt_head || !is_plain_ref_text(*wt_head)) return std::nullopt;
    git_repository* raw_wt_repo = nullptr;
    if (git_repository_open(&raw_wt_repo, wt_path->c_str()) != 0) return std::nullopt;
    RepoPtr wt_repo(raw_wt_repo);
    git_reference* raw_wt_ref = nullptr;
    if (git_reference_lookup(&raw_wt_ref, wt_repo.get(), "HEAD") != 0) return std::nullopt;
    RefPtr wt_ref(raw_wt_ref);
    LayoutWorktree entry{fs::path(*wt_path), std::nullopt};
    if (const char* t = git_reference_symbolic_target(wt_ref.get())) {
      auto target = utf8(t);
      if (!target) return std::nullopt;
      if (target->size() > 11 && target->starts_with("refs/heads/")) entry.branch = target->substr(11);
    }
    linked.push_back(std::move(entry));
  }
  std::sort(linked.begin(), linked.end(), [](const LayoutWorktree& a, const LayoutWorktree& b) { return a.path < b.path; });
  layout.worktrees.push_back(std::move(main_wt));
  for (auto& w : linked) layout.worktrees.push_back(std::move(w));

  remember_config(path, snapshot.release());
  layout.objects_dir = *c_common / "objects";
  layout.repository = repo.release();
  store.repository = layout.repository;
  return layout;
}

namespace {

bool per_worktree_name(std::string_view name) {
  return name.starts_with("refs/worktree/") || name.starts_with("refs/bisect/") || name.starts_with("refs/rewritten/");
}

// Every reference, or every one under `prefix` ("refs/heads/"), read as the layout reader always
// read them: each loose file checked, the names libgit2 lists exactly the loose and packed ones.
// HEAD only in the whole listing. None: only git can tell.
// The references under `prefix` (all of them for none) as libgit2 lists them, each symbolic one
// also in `pending` for its resolution. False when libgit2 cannot list them or a name is not
// one git would read alike.
bool list_through_libgit2(const RefStore& store, const std::string& prefix, RefListing& out,
                          std::vector<std::pair<std::string, RefPtr>>& pending) {
  auto refs_hint = out.refs.end();
  git_reference_iterator* iter = nullptr;
  const std::string glob = prefix + "*";
  if ((prefix.empty() ? git_reference_iterator_new(&iter, store.repository)
                      : git_reference_iterator_glob_new(&iter, store.repository, glob.c_str())) != 0)
    return false;
  std::unique_ptr<git_reference_iterator, void (*)(git_reference_iterator*)> iter_guard(iter,
                                                                                        git_reference_iterator_free);
  while (true) {
    git_reference* raw_ref = nullptr;
    int rc = git_reference_next(&raw_ref, iter);
    if (rc == GIT_ITEROVER) return true;
    if (rc != 0) return false;
    RefPtr ref(raw_ref);
    auto name = utf8(git_reference_name(ref.get()));
    if (!name || !ref_name_is_well_formed(*name)) return false;
    if (git_reference_type(ref.get()) == GIT_REFERENCE_SYMBOLIC) {
      auto target = utf8(git_reference_symbolic_target(ref.get()));
      if (!target) return false;
      out.symbolic[*name] = *target;
      pending.emplace_back(std::move(*name), std::move(ref));
    } else {
      const git_oid* id = git_reference_target(ref.get());
      if (id == nullptr) return false;
      // libgit2 lists loose then packed references, each run sorted: the hint makes most
      // insertions constant time.
      refs_hint = std::next(out.refs.insert_or_assign(refs_hint, std::move(*name), native_objects::to_oid(*id)));
    }
  }
}

std::optional<RefListing> read_listing(const RefStore& store, const std::string& prefix) {
  std::set<std::string> names;
  std::vector<std::string_view> packed_names;
  // A main worktree's references all live in the files read here: each loose one is read once,
  // and none needs libgit2's listing, which would open every loose file again.
  const bool own_listing = !store.linked && store.packed_text.find('\r') == std::string::npos;
  std::map<std::string, std::string> loose_texts;
  std::map<std::string, std::string>* texts = own_listing ? &loose_texts : nullptr;
  if (prefix.empty()) {
    if (!collect_loose_ref_names(store.common / "refs", store.common, names, texts)) return std::nullopt;
    if (store.linked && !collect_loose_ref_names(store.git_dir / "refs", store.git_dir, names)) return std::nullopt;
    packed_names = store.packed_names;
  } else {
    if (!prefix.starts_with("refs/") || !prefix.ends_with("/") || per_worktree_name(prefix)) return std::nullopt;
    if (!collect_loose_ref_names(store.common / prefix.substr(0, prefix.size() - 1), store.common, names, texts))
      return std::nullopt;
    for (std::string_view n : store.packed_names)
      if (n.starts_with(prefix)) packed_names.push_back(n);
  }
  for (const auto& n : names)
    if (n.starts_with("refs/replace/")) return std::nullopt;
  RefListing out;
  // Symbolic references are resolved after the walk: a target the walk listed as a direct
  // reference gives its id straight from the map, as libgit2's own lookup of that name would
  // (it reads the same loose file first, then packed-refs). Any other target is resolved by
  // libgit2. Keeping libgit2 away from single-name lookups into packed-refs also spares the
  // mapping of that file, whose unmapping costs more than the rest of the read on some hosts.
  std::vector<std::pair<std::string, RefPtr>> pending;
  if (own_listing) {
    // As libgit2 lists them: the packed references, each loose one in place of a packed one of
    // its name. Both files were checked already, line by line and whole.
    auto hint = out.refs.end();
    bool read_whole = true;
    util::for_each_line(store.packed_text, [&](std::string_view line) {
      if (line.empty() || line.front() == '#' || line.front() == '^') return true;
      const auto sp = line.find(' ');
      auto id = sp == std::string_view::npos ? std::nullopt : native_objects::parse_oid(line.substr(0, sp));
      if (!id) return read_whole = false;
      const std::string_view name = line.substr(sp + 1);
      if (name.starts_with(prefix)) hint = std::next(out.refs.insert_or_assign(hint, std::string(name), *id));
      return true;
    });
    if (!read_whole) return std::nullopt;
    for (auto& [name, text] : loose_texts) {
      const std::string_view body = std::string_view(text).substr(0, text.size() - 1);
      if (body.starts_with("ref: ")) {
        out.refs.erase(name);
        out.symbolic[name] = std::string(body.substr(5));
        pending.emplace_back(name, RefPtr(nullptr));
      } else if (auto id = native_objects::parse_oid(body)) {
        out.refs.insert_or_assign(name, *id);
      } else {
        return std::nullopt;
      }
    }
  } else if (!list_through_libgit2(store, prefix, out, pending)) {
    return std::nullopt;
  }
  // The id a symbolic reference to `target` resolves to, when the walk already tells it.
  auto listed_direct = [&out](const std::string& target) -> const native_objects::Oid* {
    if (out.symbolic.contains(target)) return nullptr;
    auto it = out.refs.find(target);
    return it == out.refs.end() ? nullptr : &it->second;
  };
  std::vector<std::pair<std::string, native_objects::Oid>> resolved_symbolic;
  for (auto& [name, ref] : pending) {
    const std::string& target = out.symbolic.at(name);
    if (const native_objects::Oid* id = listed_direct(target)) {
      resolved_symbolic.emplace_back(name, *id);
      continue;
    }
    if (ref == nullptr) {
      git_reference* looked_up = nullptr;
      if (git_reference_lookup(&looked_up, store.repository, name.c_str()) != 0) return std::nullopt;
      ref.reset(looked_up);
    }
    git_reference* resolved = nullptr;
    if (git_reference_resolve(&resolved, ref.get()) != 0) return std::nullopt;
    RefPtr res(resolved);
    const git_oid* id = git_reference_target(res.get());
    if (id == nullptr) return std::nullopt;
    resolved_symbolic.emplace_back(name, native_objects::to_oid(*id));
  }
  pending.clear();
  for (auto& [name, id] : resolved_symbolic) out.refs[name] = id;
  {
    // libgit2's names must be exactly the union of the loose and the packed names (both sorted).
    auto loose = names.begin();
    auto pk = packed_names.begin();
    for (const auto& [n, _] : out.refs) {
      std::string_view next;
      if (loose != names.end() && (pk == packed_names.end() || std::string_view(*loose) <= *pk)) {
        next = *loose;
      } else if (pk != packed_names.end()) {
        next = *pk;
      } else {
        return std::nullopt;  // libgit2 lists more
      }
      if (n != next) return std::nullopt;
      if (loose != names.end() && *loose == next) ++loose;
      if (pk != packed_names.end() && *pk == next) ++pk;
    }
    if (loose != names.end() || pk != packed_names.end()) return std::nullopt;
  }

  if (!prefix.empty()) return out;

  // HEAD: its file passed the plain-text check above, so it names either an id or a
  // well-formed target. An id, or a target the walk listed as a direct reference, answers
  // as libgit2's lookup and resolution would; anything else asks libgit2.
  const std::string_view head_body = std::string_view(store.head_text).substr(0, store.head_text.size() - 1);
  const native_objects::Oid* head_id = nullptr;
  native_objects::Oid detached;
  bool head_known = false;
  if (head_body.starts_with("ref: ")) {
    std::string target(head_body.substr(5));
    if ((head_id = listed_direct(target)) != nullptr) {
      out.symbolic["HEAD"] = target;
      head_known = true;
    }
  } else if (auto id = native_objects::parse_oid(head_body)) {
    detached = *id;
    head_id = &detached;
    head_known = true;
  }
  if (head_known) {
    out.refs["HEAD"] = *head_id;
  } else {
    git_reference* raw_head = nullptr;
    if (git_reference_lookup(&raw_head, store.repository, "HEAD") != 0) return std::nullopt;
    RefPtr head(raw_head);
    if (git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC) {
      auto target = utf8(git_reference_symbolic_target(head.get()));
      if (!target) return std::nullopt;
      out.symbolic["HEAD"] = *target;
    }
    git_reference* resolved = nullptr;
    if (git_reference_resolve(&resolved, head.get()) == 0) {
      RefPtr res(resolved);
      const git_oid* id = git_reference_target(res.get());
      if (id == nullptr) return std::nullopt;
      out.refs["HEAD"] = native_objects::to_oid(*id);
    }
  }

  return out;
}

}  // namespace

namespace {

enum class Loose : std::uint8_t { Text, Missing, CannotTell };

// The loose file of `name` under the common directory: its text; missing where git finds no such
// file (a component missing or a file, a directory in its place); cannot tell for a link or
// anything else that is no regular file.
Loose loose_text(const fs::path& common, std::string_view name, std::string& text) {
  std::string path = common.native();
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    path.push_back('/');
    path += part;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? Loose::Missing : Loose::CannotTell;
    if (slash == std::string_view::npos) {
      if (S_ISDIR(st.st_mode)) return Loose::Missing;
      if (!S_ISREG(st.st_mode)) return Loose::CannotTell;
      auto read = util::read_whole(path);
      if (!read) return Loose::CannotTell;
      text = std::move(*read);
      return Loose::Text;
    }
    if (S_ISLNK(st.st_mode) && start == 0) {
      // "refs" itself may lead to a directory, as a listing follows it there.
      if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Loose::CannotTell;
    } else if (!S_ISDIR(st.st_mode)) {
      return S_ISREG(st.st_mode) ? Loose::Missing : Loose::CannotTell;
    }
    start = slash + 1;
  }
}

std::optional<native_objects::Oid> packed_id(const RefStore& store, std::string_view name) {
  auto it = std::lower_bound(store.packed_names.begin(), store.packed_names.end(), name);
  if (it == store.packed_names.end() || *it != name) return std::nullopt;
  // Each packed name stands after its id and one space.
  return native_objects::parse_oid(std::string_view(it->data() - 41, 40));
}

// git follows a symbolic reference five steps at most.
constexpr int kSymbolicSteps = 5;

RefAnswer lookup(const RefStore& store, const std::string& name, int step) {
  using Kind = RefAnswer::Kind;
  const RefAnswer cannot;
  if (!name.starts_with("refs/")) return {Kind::Absent, std::nullopt, {}};
  if (!util::valid_utf8(name) || !ref_name_is_well_formed(name)) return cannot;
  if (store.linked && per_worktree_name(name)) return cannot;
  std::string text;
  switch (loose_text(store.common, name, text)) {
    case Loose::CannotTell:
      return cannot;
    case Loose::Missing: {
      auto id = packed_id(store, name);
      if (!id) return {Kind::Absent, std::nullopt, {}};
      return {Kind::Direct, id, {}};
    }
    case Loose::Text:
      break;
  }
  if (!is_plain_ref_text(text)) return cannot;
  const std::string_view body(text.data(), text.size() - 1);
  if (!body.starts_with("ref: ")) {
    auto id = native_objects::parse_oid(body);
    if (!id) return cannot;
    return {Kind::Direct, id, {}};
  }
  if (step >= kSymbolicSteps) return cannot;
  std::string target(body.substr(5));
  // A target that leads nowhere is git's to tell.
  RefAnswer next = lookup(store, target, step + 1);
  if ((next.kind != Kind::Direct && next.kind != Kind::Symbolic) || !next.id) return cannot;
  return {Kind::Symbolic, next.id, std::move(target)};
}

RefAnswer from_listing(const RefListing& all, const std::string& name) {
  using Kind = RefAnswer::Kind;
  auto target = all.symbolic.find(name);
  auto id = all.refs.find(name);
  std::optional<native_objects::Oid> found;
  if (id != all.refs.end()) found = id->second;
  if (target != all.symbolic.end()) return {Kind::Symbolic, found, target->second};
  if (found) return {Kind::Direct, found, {}};
  return {Kind::Absent, std::nullopt, {}};
}

}  // namespace

RefAnswer RepositoryLayout::ref(const std::string& name) const {
  using Kind = RefAnswer::Kind;
  RefStore& s = *store;
  if (s.all && *s.all) return from_listing(**s.all, name);
  if (auto it = s.asked.find(name); it != s.asked.end()) return it->second;
  RefAnswer a;
  if (name == "HEAD") {
    // Its file passed the plain-text check when the layout was read.
    const std::string_view body(s.head_text.data(), s.head_text.size() - 1);
    if (body.starts_with("ref: ")) {
      std::string target(body.substr(5));
      RefAnswer t = lookup(s, target, 1);
      if (t.kind == Kind::Absent) a = {Kind::Symbolic, std::nullopt, std::move(target)};  // unborn
      else if (t.kind != Kind::CannotTell && t.id) a = {Kind::Symbolic, t.id, std::move(target)};
    } else if (auto id = native_objects::parse_oid(body)) {
      a = {Kind::Direct, id, {}};
    }
  } else {
    a = lookup(s, name, 0);
  }
  s.asked.emplace(name, a);
  return a;
}

namespace {
// A store mid-update is waited out, as a layout's reading is.
std::optional<RefListing> read_listing_waiting(const RefStore& s, const std::string& prefix) {
  std::optional<RefListing> read;
  int sleep_ms = 2;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if ((read = read_listing(s, prefix))) break;
    if (!store_busy(s.common)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
    sleep_ms *= 2;
  }
  return read;
}
}  // namespace

const RefListing* RepositoryLayout::listing() const {
  RefStore& s = *store;
  if (!s.all) s.all = read_listing_waiting(s, "");
  return *s.all ? &**s.all : nullptr;
}

const RefListing* RepositoryLayout::listing_under(const std::string& prefix) const {
  RefStore& s = *store;
  if (s.all && *s.all) return &**s.all;
  auto it = s.under.find(prefix);
  if (it == s.under.end()) it = s.under.emplace(prefix, read_listing_waiting(s, prefix)).first;
  return it->second ? &*it->second : nullptr;
}

std::optional<RepositoryLayout> open_layout(const fs::path& path) {
  // A busy reference store is waited out only where a quiet one could be read.
  if (!layouts_readable()) return std::nullopt;
  int sleep_ms = 2;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (auto layout = read_layout(path)) return layout;
    auto common = common_dir_from_files(path);
    if (!common || !store_busy(*common)) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
    sleep_ms *= 2;
  }
  return std::nullopt;
}

const RepositoryLayout* layout(const fs::path& path) {
  std::string key = path_key(path);
  auto it = t_layout.layouts.find(key);
  if (it == t_layout.layouts.end()) {
    auto value = std::make_unique<std::optional<RepositoryLayout>>(open_layout(path));
    it = t_layout.layouts.emplace(std::move(key), std::move(value)).first;
  }
  return it->second->has_value() ? &**it->second : nullptr;
}

std::optional<fs::path> objects_dir(const fs::path& path) {
  if (!ReadCacheScope::native_open()) return std::nullopt;
  const RepositoryLayout* l = layout(path);
  if (l == nullptr) return std::nullopt;
  return l->objects_dir;
}

namespace {
void empty_layout_caches() {
  t_layout.configs.clear();
  t_layout.layouts.clear();
  t_layout.canonical.clear();
}

git_repository* layout_repository(const fs::path& dir) {
  const RepositoryLayout* l = layout(dir);
  return l != nullptr ? l->repository : nullptr;
}

[[maybe_unused]] const bool registered = [] {
  native_objects::add_thread_cache_emptier(&empty_layout_caches);
  native_objects::set_layout_repository_finder(&layout_repository);
  return true;
}();
}  // namespace

}  // namespace korvel::native_refs
