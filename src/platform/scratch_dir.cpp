/*
 * Makes scratch directories whose names carry their maker's pid and start time, and deletes those
 * whose maker has ended. A sweep parses each entry name under the parent back into that pair, asks
 * the process table about it, and removes a match only after checking its type and owner. Making a
 * directory runs the sweep first, then has mkdtemp fill in the last six characters. The name is
 * the only record of the maker, so the format written and the format parsed must change together.
 */
#include "platform/scratch_dir.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/system.hpp"

namespace korvel::platform {

namespace fs = std::filesystem;

namespace {

// The whole text must be one number that fits T: an empty text, "12x", or 4294967296 for a 32-bit
// T gives nullopt.
template <typename T>
std::optional<T> decimal(std::string_view text) {
  T value{};
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct Maker {
  std::uint32_t pid = 0;
  std::uint64_t start = 0;
};

// "{prefix}-{pid}-{start}-{six characters}", or none for any other name.
std::optional<Maker> maker_of(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size() + 1 || name.substr(0, prefix.size()) != prefix || name[prefix.size()] != '-')
    return std::nullopt;
  std::string_view rest = name.substr(prefix.size() + 1);
  const auto first = rest.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = rest.find('-', first + 1);
  // With the prefix "p", the name "p-12-345-Ab3dE9" leaves "12-345-Ab3dE9" in rest: second is 6,
  // and 13 - 6 - 1 = 6 characters follow it.
  if (second == std::string_view::npos || rest.size() - second - 1 != 6) return std::nullopt;
  auto pid = decimal<std::uint32_t>(rest.substr(0, first));
  auto start = decimal<std::uint64_t>(rest.substr(first + 1, second - first - 1));
  // A maker whose start time was unknown cannot be told apart from a later process of its pid.
  if (!pid || !start || *start == 0) return std::nullopt;
  return Maker{*pid, *start};
}

}  // namespace

void remove_abandoned_scratch_dirs(const fs::path& parent, std::string_view prefix) {
  // Without a readable process table every maker would look gone.
  if (!process_start_time(current_pid())) return;
  DIR* dir = ::opendir(parent.c_str());
  if (!dir) return;
  // Names are gathered first and removed after closedir, so the directory does not change while
  // readdir walks it.
  std::vector<std::string> abandoned;
  while (const dirent* entry = ::readdir(dir)) {
    auto maker = maker_of(entry->d_name, prefix);
    if (!maker || is_same_live_process(maker->pid, maker->start)) continue;
    abandoned.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  const uid_t self = ::geteuid();
  for (const auto& name : abandoned) {
    const fs::path path = parent / name;
    struct stat st {};
    // A directory of this user's own, never what a link points to.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != self) continue;
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
}

MadeScratchDir make_owned_scratch_dir(const fs::path& parent, std::string_view prefix) {
  remove_abandoned_scratch_dirs(parent, prefix);
  const std::uint32_t pid = current_pid();
  // An unknown start time is written as 0, which maker_of rejects, so later sweeps leave such a
  // directory alone.
  const std::uint64_t start = process_start_time(pid).value_or(0);
  std::string pattern = (parent / (std::string(prefix) + "-" + std::to_string(pid) + "-" + std::to_string(start) +
                                   "-XXXXXX"))
                            .string();
  // mkdtemp replaces the X's in place, so on success pattern holds the real path.
  if (!::mkdtemp(pattern.data())) return MadeScratchDir{{}, errno};
  return MadeScratchDir{fs::path(pattern), 0};
}

}  // namespace korvel::platform
