#include "platform/process_places.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace korvel::platform {

namespace fs = std::filesystem;

namespace {

// The parent of a live process (field 4 of its stat line), or nothing when it has ended.
std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  // The command name may hold blanks and parentheses: fields resume after the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  unsigned long parent = 0;
  if (!(rest >> state >> parent) || state == "Z" || state == "X" || state == "x") return std::nullopt;
  return static_cast<std::uint32_t>(parent);
}

std::optional<fs::path> link_target(const std::string& link) {
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  std::string target(buf, static_cast<std::size_t>(n));
  // Pipes, sockets and the like have no path; a removed file keeps its old one, marked.
  if (target.front() != '/') return std::nullopt;
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return fs::path(std::move(target));
}

std::optional<std::uint32_t> pid_of(const char* name) {
  if (*name < '1' || *name > '9') return std::nullopt;
  char* end = nullptr;
  unsigned long v = std::strtoul(name, &end, 10);
  if (*end != '\0' || v > 0xffffffffUL) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::vector<ProcessPlaces> processes_of_this_user() {
  std::vector<ProcessPlaces> out;
  const auto self = static_cast<std::uint32_t>(::getpid());
  const uid_t uid = ::getuid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (const dirent* entry = ::readdir(proc)) {
    auto pid = pid_of(entry->d_name);
    if (!pid || *pid == self) continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    struct stat info {};
    if (::stat(base.c_str(), &info) != 0 || info.st_uid != uid) continue;
    auto parent = parent_of(*pid);
    if (!parent) continue;
    ProcessPlaces p{*pid, *parent, {}};
    if (auto cwd = link_target(base + "/cwd")) p.places.push_back(std::move(*cwd));
    if (auto root = link_target(base + "/root"); root && *root != "/") p.places.push_back(std::move(*root));
    if (DIR* fds = ::opendir((base + "/fd").c_str())) {
      while (const dirent* fd = ::readdir(fds)) {
        if (fd->d_name[0] == '.') continue;
        if (auto file = link_target(base + "/fd/" + fd->d_name)) p.places.push_back(std::move(*file));
      }
      ::closedir(fds);
    }
    out.push_back(std::move(p));
  }
  ::closedir(proc);
  // Our own descendants are the git this command runs, working where it was told to.
  std::map<std::uint32_t, std::uint32_t> parents;
  for (const auto& p : out) parents.emplace(p.pid, p.parent);
  auto ours = [&](std::uint32_t pid) {
    for (std::size_t steps = 0; steps < parents.size() + 1; ++steps) {
      auto up = parents.find(pid);
      if (up == parents.end()) return false;
      if (up->second == self) return true;
      pid = up->second;
    }
    return false;
  };
  std::erase_if(out, [&](const ProcessPlaces& p) { return p.places.empty() || ours(p.pid); });
  return out;
}

std::vector<std::uint32_t> ancestors_of_this_process() {
  std::vector<std::uint32_t> out;
  auto parent = static_cast<std::uint32_t>(::getppid());
  // A bound on the walk: a table read while it changes may loop.
  while (parent > 1 && out.size() < 4096) {
    out.push_back(parent);
    auto next = parent_of(parent);
    if (!next) break;
    parent = *next;
  }
  return out;
}

bool lies_under(const fs::path& path, const fs::path& dir) {
  auto d = dir.begin();
  auto p = path.begin();
  for (; d != dir.end(); ++d) {
    if (d->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *d) return false;
    ++p;
  }
  return true;
}

}  // namespace korvel::platform
