#include "workspace/place_removal.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "error/error.hpp"
#include "git/read_cache.hpp"
#include "git/refs.hpp"
#include "ids/ids.hpp"

namespace fs = std::filesystem;

namespace korvel::workspace {

namespace {

// The mount points the system lists, with the octal escapes of /proc/self/mountinfo undone.
std::vector<std::string> mount_points() {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; in && std::getline(in, line);) {
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
    if (at == std::string::npos) continue;
    const std::size_t end = line.find(' ', at + 1);
    const std::string raw = line.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    std::string point;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 3 < raw.size()) {
        const std::string oct = raw.substr(i + 1, 3);
        if (oct.size() == 3 && std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
          point.push_back(static_cast<char>(std::stoi(oct, nullptr, 8)));
          i += 3;
          continue;
        }
      }
      point.push_back(raw[i]);
    }
    out.push_back(std::move(point));
  }
  return out;
}

// The directory as the system names it: links resolved where it exists, no trailing separator.
std::string system_form(const fs::path& p) {
  std::error_code ec;
  fs::path n = fs::weakly_canonical(p, ec);
  if (ec) n = p.lexically_normal();
  if (!n.has_filename() && n.has_parent_path()) n = n.parent_path();
  return n.native();
}

struct Stop {
  int error = 0;
  fs::path at;
};

// Deletes `path` and everything below it: a link is unlinked, never followed, and a directory on
// another device than `device` is not entered.
Stop delete_tree(const fs::path& path, dev_t device) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Stop{} : Stop{errno, path};
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return {errno, path};
    return {};
  }
  if (st.st_dev != device) return {EXDEV, path};
  std::vector<std::string> names;
  {
    DIR* handle = ::opendir(path.c_str());
    if (handle == nullptr) return {errno, path};
    std::unique_ptr<DIR, int (*)(DIR*)> held(handle, ::closedir);
    while (const dirent* e = ::readdir(handle)) {
      const std::string_view name(e->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
    }
  }
  for (const auto& name : names)
    if (Stop stop = delete_tree(path / name, device); stop.error != 0) return stop;
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return {errno, path};
  return {};
}

std::string mounted_text(const fs::path& point) {
  return fmt::format("another filesystem is mounted at {} in it, and no removal reaches into one", point.string());
}

fs::path removed_name(const fs::path& place, std::string_view tag = {}) {
  return place.parent_path() /
         (std::string(kRemovedPlacePrefix) + place.filename().string() + std::string(tag) + "-" + ids::unique_suffix());
}

// The name the place had before it was taken out: the removed name without its prefix and the
// unique suffix (three parts joined by "-").
std::string original_name(const fs::path& left) {
  std::string name = left.filename().string().substr(kRemovedPlacePrefix.size());
  for (int i = 0; i < 3; ++i) {
    const auto dash = name.rfind('-');
    if (dash == std::string::npos) return {};
    name.resize(dash);
  }
  return name;
}

std::string first_line(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// Takes the clone's record of a worktree (`admin`, its git directory) out of the clone's
// `worktrees`, into `beside` when it can (git lists every directory there as a worktree).
std::optional<PlaceRemovalFailure> take_out_worktree_record(const fs::path& admin, const fs::path& beside) {
  const fs::path left = beside / (std::string(kRemovedPlacePrefix) + admin.filename().string() + "-record-" +
                                  ids::unique_suffix());
  if (::rename(admin.c_str(), left.c_str()) == 0) {
    git::forget_thread_answers();
    return finish_place_removal(left);
  }
  struct stat st {};
  if (::lstat(admin.c_str(), &st) != 0) return PlaceRemovalFailure{error::os_error_text(errno), admin};
  const Stop stop = delete_tree(admin, st.st_dev);
  git::forget_thread_answers();
  if (stop.error == 0) return std::nullopt;
  return PlaceRemovalFailure{error::os_error_text(stop.error), admin};
}

}  // namespace

std::optional<fs::path> mount_below(const fs::path& dir) {
  const std::string prefix = system_form(dir) + "/";
  std::optional<std::string> first;
  for (auto& point : mount_points())
    if (point.starts_with(prefix) && (!first || point < *first)) first = point;
  if (!first) return std::nullopt;
  return fs::path(*first);
}

bool is_removed_place(const fs::path& path) {
  if (!path.filename().string().starts_with(kRemovedPlacePrefix)) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<PlaceRemovalFailure> finish_place_removal(const fs::path& left) {
  // A mount made below it since is checked again: the deletion would not enter it, but a bind
  // mount of the same filesystem shares its device.
  if (auto point = mount_below(left)) return PlaceRemovalFailure{mounted_text(*point), left};
  struct stat st {};
  if (::lstat(left.c_str(), &st) != 0)
    return errno == ENOENT ? std::nullopt : std::optional(PlaceRemovalFailure{error::os_error_text(errno), left});
  const Stop stop = delete_tree(left, st.st_dev);
  git::forget_thread_answers();
  if (stop.error == 0) return std::nullopt;
  if (stop.error == EXDEV) return PlaceRemovalFailure{mounted_text(stop.at), left};
  return PlaceRemovalFailure{error::os_error_text(stop.error), left};
}

std::optional<PlaceRemovalFailure> remove_place(const fs::path& place) {
  struct stat st {};
  if (::lstat(place.c_str(), &st) != 0)
    return PlaceRemovalFailure{"it could not be removed: " + error::os_error_text(errno), std::nullopt};
  if (!S_ISDIR(st.st_mode))
    return PlaceRemovalFailure{"it could not be removed: it is no directory, and nothing is removed through a link",
                               std::nullopt};
  if (auto point = mount_below(place)) return PlaceRemovalFailure{mounted_text(*point), std::nullopt};
  const fs::path left = removed_name(place);
  if (::rename(place.c_str(), left.c_str()) != 0)
    return PlaceRemovalFailure{"it could not be removed: " + error::os_error_text(errno), std::nullopt};
  git::forget_thread_answers();
  return finish_place_removal(left);
}

std::optional<PlaceRemovalFailure> remove_linked_worktree(const fs::path& worktree) {
  auto admin = git::own_git_dir(worktree);
  if (!admin.ok())
    return PlaceRemovalFailure{"it could not be removed: " + admin.error().message(), std::nullopt};
  struct stat st {};
  if (::lstat((*admin / "locked").c_str(), &st) == 0)
    return PlaceRemovalFailure{"it could not be removed: git keeps it locked", std::nullopt};
  if (::lstat(worktree.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return PlaceRemovalFailure{"it could not be removed: it is no directory, and nothing is removed through a link",
                               std::nullopt};
  if (auto point = mount_below(worktree)) return PlaceRemovalFailure{mounted_text(*point), std::nullopt};
  const fs::path left = removed_name(worktree);
  if (::rename(worktree.c_str(), left.c_str()) != 0)
    return PlaceRemovalFailure{"it could not be removed: " + error::os_error_text(errno), std::nullopt};
  git::forget_thread_answers();
  // Its files are out of their place now: what is left is finished by the next pass over the run root.
  if (auto failure = take_out_worktree_record(*admin, worktree.parent_path())) return failure;
  return finish_place_removal(left);
}

std::vector<PlaceRemovalFailure> finish_run_root_removals(const fs::path& run_root) {
  const fs::path records = run_root / "clone" / ".git" / "worktrees";
  std::vector<PlaceRemovalFailure> stays;
  std::vector<fs::path> taken_out;
  std::error_code ec;
  for (fs::directory_iterator it(run_root, ec), end; !ec && it != end; it.increment(ec))
    if (is_removed_place(it->path())) taken_out.push_back(it->path());
  for (const fs::path& left : taken_out) {
    const std::string name = original_name(left);
    if (name.empty()) continue;
    const fs::path original = run_root / name;
    // A worktree added there since keeps its own record.
    struct stat st {};
    if (::lstat(original.c_str(), &st) == 0 || errno != ENOENT) continue;
    const std::string dot_git = system_form(original / ".git");
    std::error_code rec;
    for (fs::directory_iterator r(records, rec), end; !rec && r != end; r.increment(rec))
      if (system_form(first_line(r->path() / "gitdir")) == dot_git)
        if (auto failure = take_out_worktree_record(r->path(), run_root)) stays.push_back(std::move(*failure));
  }
  for (auto& failure : finish_place_removals(run_root)) stays.push_back(std::move(failure));
  return stays;
}

std::vector<PlaceRemovalFailure> finish_place_removals(const fs::path& family) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(family, ec), end; !ec && it != end; it.increment(ec))
    if (is_removed_place(it->path())) found.push_back(it->path());
  std::sort(found.begin(), found.end());
  std::vector<PlaceRemovalFailure> stays;
  for (const fs::path& left : found)
    if (auto failure = finish_place_removal(left)) stays.push_back(std::move(*failure));
  return stays;
}

}  // namespace korvel::workspace
