#include "git/index.hpp"

#include <fmt/format.h>
#include <git2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <memory>

#include "git/runner.hpp"
#include "native_objects/handles.hpp"
#include "utf8/utf8.hpp"

namespace korvel::git {

namespace fs = std::filesystem;

Result<bool> has_staged_changes(const std::filesystem::path& dir) {
  KORVEL_TRY_ASSIGN(GitOutput staged, run_git({"diff", "--cached", "--quiet"}, dir));
  if (staged.code == 0) return false;
  if (staged.code == 1) return true;
  return Error::InvalidInput(
      fmt::format("git diff --cached --quiet failed (exit {}): {}", staged.code, failure_detail(staged)));
}

namespace {

using IndexPtr = std::unique_ptr<git_index, native_objects::Freer<git_index, git_index_free>>;

std::string libgit2_text() {
  const git_error* e = git_error_last();
  return e != nullptr && e->message != nullptr ? std::string(e->message) : std::string("unknown failure");
}

}  // namespace

Result<std::optional<std::string>> hidden_index_edit(const fs::path& tree, const fs::path& index,
                                                     const std::vector<std::string>& under) {
  native_objects::ensure_libgit2();
  struct stat st;
  if (::lstat(index.c_str(), &st) != 0) return std::optional<std::string>();
  git_index* raw = nullptr;
  if (git_index_open(&raw, index.c_str()) != 0)
    return Error::InvalidInput(fmt::format("cannot read the index {}: {}", utf8::lossy(index.native()), libgit2_text()));
  IndexPtr idx(raw);
  const std::size_t n = git_index_entrycount(idx.get());
  for (std::size_t i = 0; i < n; ++i) {
    const git_index_entry* e = git_index_get_byindex(idx.get(), i);
    if (e == nullptr) continue;
    const bool assumed = (e->flags & GIT_INDEX_ENTRY_VALID) != 0;
    const bool skipped = (e->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE) != 0;
    if (!assumed && !skipped) continue;
    if (!under.empty() && std::none_of(under.begin(), under.end(), [&](const std::string& u) {
          const std::string_view path(e->path);
          return path == u || (path.size() > u.size() && path.starts_with(u) && path[u.size()] == '/');
        }))
      continue;
    const fs::path file = tree / e->path;
    struct stat fst;
    if (::lstat(file.c_str(), &fst) != 0) continue;
    // A link's content is its target; a gitlink is a submodule the walk judges on its own.
    if (S_ISDIR(fst.st_mode)) continue;
    git_oid now;
    if (S_ISLNK(fst.st_mode)) {
      std::string target(static_cast<std::size_t>(fst.st_size) + 1, '\0');
      const ssize_t got = ::readlink(file.c_str(), target.data(), target.size());
      if (got < 0) return std::optional<std::string>(std::string(e->path));
      target.resize(static_cast<std::size_t>(got));
      if (git_odb_hash(&now, target.data(), target.size(), GIT_OBJECT_BLOB) != 0)
        return std::optional<std::string>(std::string(e->path));
    } else if (git_odb_hashfile(&now, file.c_str(), GIT_OBJECT_BLOB) != 0) {
      // What cannot be read cannot be shown to be what the index holds.
      return std::optional<std::string>(std::string(e->path));
    }
    if (git_oid_cmp(&now, &e->id) != 0) return std::optional<std::string>(std::string(e->path));
  }
  return std::optional<std::string>();
}

namespace {

// "never" and the like, or an age such as "30.days.ago", "2.weeks", "90 days", "now".
std::optional<std::int64_t> parse_expiry(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "now" || text == "all") return 0;
  std::uint64_t number = 0;
  std::size_t at = 0;
  bool digits = false;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
    number = number * 10 + static_cast<std::uint64_t>(text[at] - '0');
    if (number > (1ULL << 40)) return std::nullopt;
    digits = true;
    ++at;
  }
  if (!digits) return std::nullopt;
  while (at < text.size() && (text[at] == '.' || text[at] == ' ')) ++at;
  std::string rest = text.substr(at);
  for (const char* tail : {".ago", " ago"})
    if (rest.size() > 4 && rest.ends_with(tail)) rest.resize(rest.size() - 4);
  if (rest.size() > 1 && rest.back() == 's') rest.pop_back();
  static const std::pair<const char*, std::int64_t> units[] = {
      {"second", 1}, {"minute", 60}, {"hour", 3600}, {"day", 86400}, {"week", 7 * 86400},
      {"month", 30 * 86400}, {"year", 365 * 86400}};
  for (const auto& [name, seconds] : units)
    if (rest == name) return static_cast<std::int64_t>(number) * seconds;
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> reflog_unreachable_seconds(const fs::path& git_dir) {
  constexpr std::int64_t kDefault = 30LL * 86400;
  native_objects::ensure_libgit2();
  git_repository* raw = nullptr;
  if (git_repository_open_ext(&raw, git_dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH | GIT_REPOSITORY_OPEN_BARE,
                              nullptr) != 0)
    return std::nullopt;
  native_objects::RepoPtr repo(raw);
  git_config* cfg_raw = nullptr;
  if (git_repository_config_snapshot(&cfg_raw, repo.get()) != 0) return std::nullopt;
  native_objects::ConfigPtr cfg(cfg_raw);
  // A horizon set for some refs only (gc.<pattern>.reflogExpireUnreachable) may be longer than
  // the general one: this keeps every entry then.
  git_config_iterator* it_raw = nullptr;
  if (git_config_iterator_glob_new(&it_raw, cfg.get(), "^gc\\..+\\.reflogexpireunreachable$") != 0) return std::nullopt;
  std::unique_ptr<git_config_iterator, native_objects::Freer<git_config_iterator, git_config_iterator_free>> it(it_raw);
  git_config_entry* entry = nullptr;
  if (git_config_next(&entry, it.get()) == 0) return std::nullopt;
  git_config_entry* value = nullptr;
  const int rc = git_config_get_entry(&value, cfg.get(), "gc.reflogExpireUnreachable");
  if (rc == GIT_ENOTFOUND) return kDefault;
  if (rc != 0 || value == nullptr) return std::nullopt;
  std::unique_ptr<git_config_entry, native_objects::Freer<git_config_entry, git_config_entry_free>> held(value);
  return parse_expiry(value->value != nullptr ? value->value : "");
}

}  // namespace korvel::git
