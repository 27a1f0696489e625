/*
 * Works out how far up git may search from a directory below the workspaces. Both paths are first
 * brought to one plain form, which the component-wise inside test needs, and then a walk upwards
 * looks for the nearest .git.
 */
#include "git/confine.hpp"

#include <sys/stat.h>

#include <system_error>

#include "home_files/home_files.hpp"

namespace korvel::git {

namespace fs = std::filesystem;

namespace {

// Absolute, normal, without a trailing separator.
std::optional<fs::path> plain_form(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  if (ec) return std::nullopt;
  a = a.lexically_normal();
  // A trailing separator leaves an empty last component, which inside() would compare as a name
  // and so fail to match.
  if (!a.has_filename() && a.has_parent_path() && a != a.root_path()) a = a.parent_path();
  return a;
}

// Compares whole components, so /w/ab is not inside /w/a; equal paths count as inside.
bool inside(const fs::path& p, const fs::path& root) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *q != *r) return false;
  }
  return true;
}

bool holds_dot_git(const fs::path& dir) {
  // lstat does not follow links, so a directory, a linked worktree's .git file and a dangling link
  // all count.
  struct stat st;
  return ::lstat((dir / ".git").c_str(), &st) == 0;
}

}  // namespace

std::optional<std::string> confinement_ceiling(const fs::path& dir) {
  auto workspaces = home_files::workspaces_dir();
  if (!workspaces.ok()) return std::nullopt;
  auto root = plain_form(*workspaces);
  auto start = plain_form(dir);
  if (!root || !start || !inside(*start, *root)) return std::nullopt;
  fs::path top = *start;
  for (fs::path p = *start;; p = p.parent_path()) {
    if (holds_dot_git(p)) {
      top = p;
      break;
    }
    if (p == *root || !p.has_relative_path()) break;
  }
  if (!top.has_relative_path()) return std::nullopt;
  std::string ceiling = top.parent_path().string();
  // The variable is a colon-separated list with no escape.
  if (ceiling.find(':') != std::string::npos) return std::nullopt;
  return ceiling;
}

}  // namespace korvel::git
