#include <git2.h>

#include <algorithm>
#include <unordered_map>

#include "native_objects/path_key.hpp"
#include "native_objects/repositories.hpp"
#include "native_refs/caches.hpp"
#include "native_refs/native_refs.hpp"
#include "recovery_cache/internal.hpp"
#include "recovery_cache/recovery_cache.hpp"

namespace korvel::recovery_cache {
namespace fs = std::filesystem;
using native_objects::path_key;
using native_objects::ReadCacheScope;

namespace {
thread_local std::unordered_map<std::string, std::optional<StoreDescription>> t_memo;

std::string memo_key(const fs::path& path, std::uint8_t kind, const std::optional<fs::path>& extra) {
  std::string k = path_key(path);
  k.push_back('\0');
  k.push_back(static_cast<char>(kind));
  if (extra) k += "1" + path_key(*extra);
  return k;
}

// Configuration that changes how git prints what the native readers print in place of it.
bool config_changes_output(git_config* snapshot) {
  for (const char* key : {"i18n.logOutputEncoding", "diff.orderFile", "log.showSignature"}) {
    git_config_entry* e = nullptr;
    int rc = git_config_get_entry(&e, snapshot, key);
    if (rc == 0) {
      git_config_entry_free(e);
      return true;
    }
    if (rc != GIT_ENOTFOUND) return true;
  }
  return false;
}

// Every configuration entry as "name=value\n", in the order libgit2 lists them; none on error.
std::optional<std::string> config_text(git_config* snapshot) {
  git_config_iterator* raw = nullptr;
  if (git_config_iterator_new(&raw, snapshot) != 0) return std::nullopt;
  std::unique_ptr<git_config_iterator, void (*)(git_config_iterator*)> it(raw, git_config_iterator_free);
  std::string out;
  git_config_entry* e = nullptr;
  while (true) {
    int rc = git_config_next(&e, it.get());
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) return std::nullopt;
    out += e->name ? e->name : "";
    out.push_back('=');
    out += e->value ? e->value : "";
    out.push_back('\n');
  }
  return out;
}

// The names an object store holds now: its pack files and its loose objects.
std::shared_ptr<const std::set<std::string>> held_names(const fs::path& store) {
  auto names = std::make_shared<std::set<std::string>>();
  std::error_code ec;
  for (fs::directory_iterator it(store / "pack", ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().native();
    if (n.ends_with(".pack")) names->insert("pack/" + n);
  }
  ec.clear();
  for (fs::directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec)) {
    std::string d = it->path().filename().native();
    if (d.size() != 2 || !std::isxdigit(static_cast<unsigned char>(d[0])) ||
        !std::isxdigit(static_cast<unsigned char>(d[1])))
      continue;
    std::error_code ec2;
    for (fs::directory_iterator o(it->path(), ec2), oend; !ec2 && o != oend; o.increment(ec2)) {
      std::string n = o->path().filename().native();
      if (n.size() == 38) names->insert(d + n);
    }
  }
  return names;
}

StoreRecord record_of(const fs::path& store) {
  auto held = held_names(store);
  std::vector<std::string> sorted(held->begin(), held->end());
  return StoreRecord{store, generation_of(sorted), held};
}

// What this program stores for a readable repository. Commit-graph questions (kind 0) rest only
// on objects named by full id, whose content the cache re-hashes at every use; their description
// has no store records, which also admits the runner's native history answers. Questions that
// read file contents (kind 1) rest on every object store the repository reads, with their
// generations, and their key carries the repository's configuration.
std::optional<StoreDescription> describe(const fs::path& path, std::uint8_t kind, const std::optional<fs::path>& extra) {
  if (!ReadCacheScope::native_open() || native_refs::git_environment_steers()) return std::nullopt;
  const native_refs::RepositoryLayout* layout = native_refs::layout(path);
  if (layout == nullptr) return std::nullopt;
  git_config* snapshot = native_refs::remembered_config(path);
  if (snapshot == nullptr || config_changes_output(snapshot)) return std::nullopt;
  if (extra && !extra->is_absolute()) return std::nullopt;
  StoreDescription d;
  if (kind == 0) {
    d.text = "objects-by-id";
    return d;
  }
  auto cfg = config_text(snapshot);
  if (!cfg) return std::nullopt;
  d.text = "stores;" + internal::sha256_hex(*cfg);
  d.records.push_back(record_of(layout->objects_dir));
  for (const auto& alt : native_refs::alternates(path, extra)) d.records.push_back(record_of(alt));
  return d;
}
}  // namespace

std::optional<StoreDescription> memo_lookup(const fs::path& path, std::uint8_t kind, const std::optional<fs::path>& extra) {
  std::string key = memo_key(path, kind, extra);
  auto it = t_memo.find(key);
  if (it != t_memo.end()) return it->second;
  auto d = describe(path, kind, extra);
  t_memo.emplace(std::move(key), d);
  return d;
}

bool native_answers_allowed() { return ReadCacheScope::native_open(); }

namespace {
void forget_answers() {
  t_memo.clear();
  internal::clear_verdicts_and_listings();
}

bool objects_by_id(const fs::path& path, const std::optional<fs::path>& extra) {
  auto desc = memo_lookup(path, 0, extra);
  return desc && desc->records.empty();
}

// The read scope and the ancestry reader sit below this cache: they are handed what they need.
[[maybe_unused]] const bool registered = [] {
  ReadCacheScope::set_answer_cache_emptier(&forget_answers);
  native_refs::set_objects_by_id_check(&objects_by_id);
  return true;
}();
}  // namespace

void clear_thread_caches() {
  native_objects::clear_thread_caches();
  forget_answers();
}

}  // namespace korvel::recovery_cache
