#pragma once
// What a world holds in git before a road, and whether any of it went missing after: every
// branch, remote-tracking ref, stash and worktree HEAD of every repository under a directory,
// and every uncommitted edit of every worktree. A tip that is gone is not a loss when the base
// of a named origin carries every change the tip made beyond that base; an edit is not a loss
// when its content is still in some worktree or reachable in some repository.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace korvel::system_test {

namespace fs = std::filesystem;

inline std::vector<std::string> split_on(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(sep, at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// git in `repo`; the standard output, or nothing when git fails (an unborn HEAD, a missing ref).
inline std::string git_quiet(const fs::path& repo, const std::vector<std::string>& args) {
  auto r = test_support::git_result(repo, args);
  return r.exit_code == 0 ? r.out : std::string();
}

inline std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

struct GitPlace {
  fs::path path;
  bool worktree = false;  // has a working tree (a checkout or a linked worktree)
};

// Every repository and worktree under `root`, never looking inside a git directory.
inline std::vector<GitPlace> git_places(const fs::path& root) {
  std::vector<GitPlace> out;
  std::error_code ec;
  auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ec2;
    if (!it->is_directory(ec2) || it->is_symlink(ec2)) continue;
    const fs::path& dir = it->path();
    if (dir.filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (fs::exists(dir / ".git", ec2)) {
      out.push_back({dir, true});
    } else if (fs::is_regular_file(dir / "HEAD", ec2) && fs::is_directory(dir / "objects", ec2) &&
               fs::is_directory(dir / "refs", ec2)) {
      out.push_back({dir, false});
      it.disable_recursion_pending();
    }
  }
  return out;
}

struct Tip {
  std::string where;  // repository path and ref name, for the failure message
  std::string commit;
  std::map<std::string, std::string> changes;  // path -> blob beyond the base ("" when deleted)
};

struct Edit {
  std::string where;
  std::string blob;
};

struct Snapshot {
  std::vector<Tip> tips;
  std::vector<Edit> edits;
};

// An origin whose base branch counts as where work lands.
struct LandingBase {
  fs::path origin;
  std::string branch = "main";
};

class WorkLedger {
 public:
  explicit WorkLedger(fs::path root, std::vector<LandingBase> bases) : root_(std::move(root)), bases_(std::move(bases)) {}

  Snapshot take() const {
    Snapshot s;
    std::map<std::string, std::map<std::string, std::string>> changes_of;  // by base and commit
    for (const auto& place : git_places(root_)) {
      std::map<std::string, std::string> refs;  // commit per ref, the place's own HEAD among them
      for (const auto& line : split_on(git_quiet(place.path, {"show-ref", "--head"}), '\n')) {
        auto sp = line.find(' ');
        if (sp != std::string::npos && line.substr(sp + 1) != "refs/remotes/origin/HEAD")
          refs[line.substr(sp + 1)] = line.substr(0, sp);
      }
      const std::string base = base_commit(refs);
      for (const auto& [ref, commit] : refs) {
        auto known = changes_of.find(base + commit);
        if (known == changes_of.end()) known = changes_of.emplace(base + commit, changes(place.path, base, commit)).first;
        s.tips.push_back({place.path.string() + " " + ref, commit, known->second});
      }
      if (place.worktree) add_edits(place.path, s.edits);
    }
    return s;
  }

  // Every tip of `before` that is reachable nowhere now and whose changes no base carries, and
  // every edit whose content is nowhere now.
  std::vector<std::string> losses(const Snapshot& before) const {
    std::set<std::string> reachable;  // commits and blobs
    for (const auto& place : git_places(root_)) {
      for (const auto& line : split_on(git_quiet(place.path, {"rev-list", "--all", "--objects"}), '\n'))
        reachable.insert(line.substr(0, line.find(' ')));
      if (place.worktree) {
        std::vector<Edit> now;
        add_edits(place.path, now);
        for (const auto& e : now) reachable.insert(e.blob);
      }
    }
    std::vector<std::map<std::string, std::string>> base_trees;
    for (const auto& b : bases_) {
      std::map<std::string, std::string> tree;
      for (const auto& line : split_on(git_quiet(b.origin, {"ls-tree", "-r", "refs/heads/" + b.branch}), '\n')) {
        auto tab = line.find('\t');
        auto fields = split_on(line.substr(0, tab), ' ');
        if (tab != std::string::npos && fields.size() == 3) tree[line.substr(tab + 1)] = fields[2];
      }
      base_trees.push_back(std::move(tree));
    }
    std::vector<std::string> lost;
    for (const auto& tip : before.tips) {
      if (reachable.count(tip.commit)) continue;
      bool landed = false;
      for (const auto& tree : base_trees) landed = landed || carries(tree, tip.changes);
      if (!landed) lost.push_back("commit " + tip.commit + " of " + tip.where);
    }
    for (const auto& e : before.edits)
      if (!reachable.count(e.blob)) lost.push_back("uncommitted edit " + e.where);
    return lost;
  }

 private:
  // The commit a place's work is measured from: its origin's base, else its own.
  std::string base_commit(const std::map<std::string, std::string>& refs) const {
    for (const auto& b : bases_)
      for (const std::string& ref : {"refs/remotes/origin/" + b.branch, "refs/heads/" + b.branch})
        if (auto it = refs.find(ref); it != refs.end()) return it->second;
    return {};
  }

  // Path -> blob of what `commit` changed beyond its merge base with `base`.
  static std::map<std::string, std::string> changes(const fs::path& repo, const std::string& base, const std::string& commit) {
    std::map<std::string, std::string> out;
    // The empty tree stands for the base of a place that has none.
    const std::vector<std::string> args =
        base.empty() ? std::vector<std::string>{"diff-tree", "-r", "--no-renames", "4b825dc642cb6eb9a060e54bf8d69288fbee4904", commit}
                     : std::vector<std::string>{"diff", "--raw", "--no-abbrev", "--no-renames", base + "..." + commit};
    // Lines ":<mode> <mode> <blob> <blob> <status>\t<path>".
    for (const auto& line : split_on(git_quiet(repo, args), '\n')) {
      auto tab = line.find('\t');
      auto fields = split_on(line.substr(0, tab), ' ');
      if (tab == std::string::npos || fields.size() != 5) continue;
      out[line.substr(tab + 1)] = fields[4] == "D" ? std::string() : fields[3];
    }
    return out;
  }

  // A tip that changed nothing beyond the base was at the base: it must stay reachable.
  static bool carries(const std::map<std::string, std::string>& tree, const std::map<std::string, std::string>& changes) {
    if (changes.empty()) return false;
    for (const auto& [path, blob] : changes) {
      auto it = tree.find(path);
      if (blob.empty() ? it != tree.end() : it == tree.end() || it->second != blob) return false;
    }
    return true;
  }

  static void add_edits(const fs::path& worktree, std::vector<Edit>& out) {
    // Entries "XY path" separated by NUL; a rename carries its source as one more entry.
    auto entries = split_on(git_quiet(worktree, {"status", "--porcelain=v1", "-z", "--untracked-files=all"}), '\0');
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string& e = entries[i];
      if (e.size() < 4) continue;
      const char x = e[0], y = e[1];
      if (x == 'R' || x == 'C') ++i;
      if (y == 'D' || (x == 'D' && y == ' ')) continue;
      paths.push_back(e.substr(3));
    }
    if (paths.empty()) return;
    std::vector<std::string> args{"hash-object", "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    const auto blobs = split_on(git_quiet(worktree, args), '\n');
    for (std::size_t i = 0; i < paths.size() && i < blobs.size(); ++i)
      out.push_back({(worktree / paths[i]).string(), blobs[i]});
  }

  fs::path root_;
  std::vector<LandingBase> bases_;
};

}  // namespace korvel::system_test
