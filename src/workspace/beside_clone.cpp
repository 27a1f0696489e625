#include "workspace/beside_clone.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <system_error>

#include "workspace/place_files.hpp"
#include "git/git_text.hpp"
#include "home_files/home_files.hpp"
#include "registry/store.hpp"

namespace korvel::workspace {

namespace fs = std::filesystem;
using place_files::entry_exists;
using place_files::is_directory_entry;
using place_files::first_line;
using place_files::is_git_directory;

namespace {

// The same directory however it is written: links resolved where the path exists, no trailing
// separator.
fs::path settled(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(fs::absolute(p, ec), ec);
  if (ec) c = p.lexically_normal();
  if (!c.has_filename() && c.has_parent_path() && c != c.root_path()) c = c.parent_path();
  return c;
}

bool below(const fs::path& settled_path, const fs::path& settled_place) {
  auto p = settled_path.begin();
  for (auto q = settled_place.begin(); q != settled_place.end(); ++q, ++p)
    if (p == settled_path.end() || *p != *q) return false;
  return true;
}

// A path relative to `from` made absolute, as git reads the paths its files name.
fs::path against(const fs::path& from, const std::string& text) {
  fs::path p(text);
  return (p.is_absolute() ? p : from / p).lexically_normal();
}

// A C-quoted alternates line, as git writes one for a path with odd characters.
std::optional<std::string> unquoted(std::string_view line) {
  if (line.size() < 2 || line.front() != '"' || line.back() != '"') return std::nullopt;
  const std::string_view body = line.substr(1, line.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') {
      out += body[i];
      continue;
    }
    if (++i >= body.size()) return std::nullopt;
    switch (const char e = body[i]) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '"':
      case '\\': out += e; break;
      default: {
        int v = 0;
        for (std::size_t k = 0; k < 3; ++k) {
          if (i + k >= body.size() || body[i + k] < '0' || body[i + k] > '7') return std::nullopt;
          v = v * 8 + (body[i + k] - '0');
        }
        if (v > 0xff) return std::nullopt;
        out += static_cast<char>(v);
        i += 2;
      }
    }
  }
  return out;
}

// git follows alternates this deep and no deeper.
constexpr int kAlternatesDepth = 5;

bool collect_alternates(const fs::path& objects, int depth, std::vector<fs::path>& out) {
  const fs::path file = objects / "info" / "alternates";
  if (!entry_exists(file)) return true;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  bool whole = true;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    std::string text = line;
    if (line.front() == '"') {
      auto plain = unquoted(line);
      if (!plain) return false;
      text = *plain;
    }
    const fs::path store = against(objects, text);
    if (std::find(out.begin(), out.end(), store) != out.end()) continue;
    out.push_back(store);
    if (depth + 1 < kAlternatesDepth) whole = collect_alternates(store, depth + 1, out) && whole;
  }
  return whole;
}

bool hex_of(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The directories directly in `dir`, links not followed.
std::vector<fs::path> subdirectories(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (is_directory_entry(it->path())) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

bool lies_inside(const fs::path& path, const fs::path& place) { return below(settled(path), settled(place)); }

std::optional<fs::path> common_git_dir_of(const fs::path& top) {
  const fs::path dot = top / ".git";
  struct stat st;
  if (::lstat(dot.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return dot;
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    auto line = first_line(dot);
    if (!line || !line->starts_with("gitdir:")) return std::nullopt;
    std::string target = line->substr(7);
    while (!target.empty() && (target.front() == ' ' || target.front() == '\t')) target.erase(target.begin());
    if (target.empty()) return std::nullopt;
    const fs::path own = against(top, target);
    if (auto common = first_line(own / "commondir")) return against(own, *common);
    return own;
  }
  if (is_git_directory(top)) return top;
  return std::nullopt;
}

bool alternate_object_dirs(const fs::path& objects, std::vector<fs::path>& out) {
  return collect_alternates(objects, 0, out);
}

std::vector<KeptWorktree> kept_worktrees(const fs::path& git_dir) {
  std::vector<KeptWorktree> out;
  for (const fs::path& admin : subdirectories(git_dir / "worktrees")) {
    KeptWorktree kept{admin, {}};
    // Its gitdir file names the worktree's `.git` file, absolute or relative to the admin directory.
    if (auto line = first_line(admin / "gitdir"); line && !line->empty()) kept.top = against(admin, *line).parent_path();
    out.push_back(std::move(kept));
  }
  return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> worktree_own_refs(const fs::path& admin) {
  if (entry_exists(admin / "reftable")) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> refs;
  for (const char* kind : {"bisect", "rewritten", "worktree"}) {
    const fs::path dir = admin / "refs" / kind;
    if (!entry_exists(dir)) continue;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
    if (ec) return std::nullopt;
    for (; it != end; it.increment(ec)) {
      if (ec) return std::nullopt;
      struct stat st;
      if (::lstat(it->path().c_str(), &st) != 0) return std::nullopt;
      // A link is git's old form of a symbolic ref: it leads to a shared ref.
      if (!S_ISREG(st.st_mode)) continue;
      auto text = first_line(it->path());
      if (!text) return std::nullopt;
      if (text->starts_with("ref:")) continue;
      if (!git::is_object_id(*text)) return std::nullopt;
      refs.emplace_back("refs/" + it->path().lexically_relative(admin / "refs").generic_string(), *text);
    }
  }
  std::sort(refs.begin(), refs.end());
  return refs;
}

bool large_files_held_nowhere_else(const fs::path& git_dir, const std::vector<fs::path>& holders,
                                   std::vector<std::string>& ids, std::string& failure) {
  const fs::path store = git_dir / "lfs" / "objects";
  if (!entry_exists(store)) return true;
  std::error_code ec;
  for (fs::directory_iterator first(store, ec), end; !ec && first != end; first.increment(ec)) {
    const std::string a = first->path().filename().string();
    if (!hex_of(a, 2) || !is_directory_entry(first->path())) continue;
    std::error_code ec2;
    for (fs::directory_iterator second(first->path(), ec2); !ec2 && second != end; second.increment(ec2)) {
      const std::string b = second->path().filename().string();
      if (!hex_of(b, 2) || !is_directory_entry(second->path())) continue;
      std::error_code ec3;
      for (fs::directory_iterator object(second->path(), ec3); !ec3 && object != end; object.increment(ec3)) {
        const std::string oid = object->path().filename().string();
        struct stat st;
        if (!hex_of(oid, 64) || !oid.starts_with(a + b) || ::lstat(object->path().c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode))
          continue;
        const bool held = std::any_of(holders.begin(), holders.end(), [&](const fs::path& holder) {
          struct stat there;
          const fs::path copy = holder / "lfs" / "objects" / a / b / oid;
          return ::stat(copy.c_str(), &there) == 0 && S_ISREG(there.st_mode) && there.st_size == st.st_size;
        });
        if (!held) ids.push_back(oid);
      }
      if (ec3) ec = ec3;
    }
    if (ec2) ec = ec2;
    if (ec) break;
  }
  if (ec) {
    failure = store.string() + " could not be listed: " + ec.message();
    return false;
  }
  std::sort(ids.begin(), ids.end());
  return true;
}

std::optional<Borrower> known_borrower(const fs::path& place, std::string& failure) {
  // Without a home there is no registry and no slot or run root korvel knows of.
  auto home = home_files::home_dir();
  if (!home.ok()) return std::nullopt;
  std::vector<fs::path> known;
  auto registry = registry::load();
  if (!registry.ok()) {
    failure = registry.error().fmt();
    return std::nullopt;
  }
  for (const auto& [alias, checkout] : registry->checkouts) known.emplace_back(checkout.path);
  // Every clone of every slot and run root under the home: `{family}/pool/{n}/clone`,
  // `{family}/runs/{token}/clone` and the publication families' `{family}/{run root}/clone`.
  for (const fs::path& family : subdirectories(*home / "workspaces"))
    for (const fs::path& child : subdirectories(family)) {
      if (entry_exists(child / "clone")) known.push_back(child / "clone");
      for (const fs::path& grandchild : subdirectories(child))
        if (entry_exists(grandchild / "clone")) known.push_back(grandchild / "clone");
    }
  const fs::path inside = settled(place);
  for (const fs::path& repository : known) {
    if (below(settled(repository), inside)) continue;
    auto git_dir = common_git_dir_of(repository);
    if (!git_dir) continue;
    std::vector<fs::path> stores;
    (void)alternate_object_dirs(*git_dir / "objects", stores);
    for (const fs::path& store : stores)
      if (below(settled(store), inside)) return Borrower{repository, store};
  }
  return std::nullopt;
}

std::optional<fs::path> local_url_path(std::string_view url, const fs::path& base) {
  if (url.empty()) return std::nullopt;
  if (url.starts_with("file://")) {
    std::string_view rest = url.substr(7);
    // A host part names this machine or none: the path starts at its first slash.
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return fs::path(std::string(rest.substr(slash))).lexically_normal();
  }
  if (url.find("://") != std::string_view::npos) return std::nullopt;
  // As git tells a local path from host:path: no colon, or a slash before the first one.
  const auto colon = url.find(':');
  const auto slash = url.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) return std::nullopt;
  return against(base, std::string(url));
}

}  // namespace korvel::workspace
