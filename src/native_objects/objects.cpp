/*
 * Answers questions about objects in a libgit2 repository: an object's kind, the commit or tree
 * behind an id, a commit's message, and how two trees differ. The two comparisons peel both ids to
 * trees and walk them together, descending only where the ids differ; one gathers changed paths,
 * the other stops at the first path that lost lines. Each tree read first asks ReadCacheScope for
 * leave, and a refusal ends the walk like a failed read. An empty optional means that no answer
 * could be given, which callers must keep apart from false or an empty set.
 */
#include "native_objects/objects.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>
#include <map>
#include <memory>
#include <strings.h>

#include "native_objects/read_scope.hpp"
#include "native_objects/repositories.hpp"

namespace korvel::native_objects {

// Reads only the object's header through the object database, so the kind of a large blob is known
// without loading its content.
std::optional<git_object_t> object_kind(git_repository* repo, const Oid& id) {
  git_odb* raw = nullptr;
  if (repo == nullptr || git_repository_odb(&raw, repo) != 0) return std::nullopt;
  OdbPtr odb(raw);
  git_oid g = to_git(id);
  std::size_t len = 0;
  git_object_t kind = GIT_OBJECT_INVALID;
  if (git_odb_read_header(&len, &kind, odb.get(), &g) != 0) return std::nullopt;
  return kind;
}

namespace {
ObjectPtr lookup_any(git_repository* repo, const Oid& id) {
  git_oid g = to_git(id);
  git_object* raw = nullptr;
  if (repo == nullptr || git_object_lookup(&raw, repo, &g, GIT_OBJECT_ANY) != 0) return nullptr;
  return ObjectPtr(raw);
}
}  // namespace

CommitPtr peel_to_commit(git_repository* repo, const Oid& id) {
  ObjectPtr obj = lookup_any(repo, id);
  // Follow tags of tags until something else turns up; only a commit is an answer.
  for (int depth = 0; obj && depth < 64; ++depth) {
    git_object_t t = git_object_type(obj.get());
    // The type has just been checked, so the cast holds; release hands the one handle over, and
    // obj no longer frees it.
    if (t == GIT_OBJECT_COMMIT) return CommitPtr(reinterpret_cast<git_commit*>(obj.release()));
    if (t != GIT_OBJECT_TAG) return nullptr;
    git_object* target = nullptr;
    if (git_tag_target(&target, reinterpret_cast<git_tag*>(obj.get())) != 0) return nullptr;
    // The target is a handle of its own, so freeing the tag here leaves it valid. At most 64
    // objects are looked at, so a longer chain of tags gives no commit.
    obj.reset(target);
  }
  return nullptr;
}

std::optional<Oid> peel_to_tree(git_repository* repo, const Oid& id) {
  ObjectPtr obj = lookup_any(repo, id);
  for (int depth = 0; obj && depth < 64; ++depth) {
    git_object_t t = git_object_type(obj.get());
    if (t == GIT_OBJECT_TREE) return to_oid(*git_object_id(obj.get()));
    // The tree's id stands in the commit itself, so the tree is not looked up and may turn out to
    // be absent later.
    if (t == GIT_OBJECT_COMMIT) return to_oid(*git_commit_tree_id(reinterpret_cast<git_commit*>(obj.get())));
    if (t != GIT_OBJECT_TAG) return std::nullopt;
    git_object* target = nullptr;
    if (git_tag_target(&target, reinterpret_cast<git_tag*>(obj.get())) != 0) return std::nullopt;
    obj.reset(target);
  }
  return std::nullopt;
}

namespace {
// git leaves a message alone when it names the encoding git prints in, spelled as git accepts it.
bool names_utf8(const char* encoding) { return strcasecmp(encoding, "utf-8") == 0 || strcasecmp(encoding, "utf8") == 0; }
}  // namespace

std::optional<std::string> native_message(const git_commit* commit) {
  if (const char* encoding = git_commit_message_encoding(commit); encoding != nullptr && !names_utf8(encoding))
    return std::nullopt;
  // The raw form keeps leading newlines, which git_commit_message would strip.
  const char* raw = git_commit_message_raw(commit);
  if (raw == nullptr || *raw == '\0') return std::nullopt;
  return std::string(raw);
}

namespace {
struct TreeEntry {
  Oid id;
  git_filemode_t mode;
};

// No tree id means an empty folder and succeeds with nothing added; false means that the read was
// refused or failed. The names are copied into the map, so the tree can be freed on return.
bool read_entries(git_repository* repo, const std::optional<Oid>& tree_id, std::map<std::string, TreeEntry>& out) {
  if (!tree_id) return true;
  if (!ReadCacheScope::take_fresh_read()) return false;
  git_oid g = to_git(*tree_id);
  git_tree* raw = nullptr;
  if (git_tree_lookup(&raw, repo, &g) != 0) return false;
  TreePtr tree(raw);
  std::size_t n = git_tree_entrycount(tree.get());
  for (std::size_t i = 0; i < n; ++i) {
    const git_tree_entry* e = git_tree_entry_byindex(tree.get(), i);
    out.emplace(git_tree_entry_name(e), TreeEntry{to_oid(*git_tree_entry_id(e)), git_tree_entry_filemode_raw(e)});
  }
  return true;
}
}  // namespace

namespace {
// A tree's entries by name in byte order, their names viewed inside `keep`.
struct EntryView {
  std::string_view name;
  Oid id;
  git_filemode_t mode;
};
// The names in out point into the tree that keep owns, so the caller must hold keep for as long as
// it uses out, recursion included.
bool read_views(git_repository* repo, const std::optional<Oid>& tree_id, TreePtr& keep, std::vector<EntryView>& out) {
  if (!tree_id) return true;
  if (!ReadCacheScope::take_fresh_read()) return false;
  git_oid g = to_git(*tree_id);
  git_tree* raw = nullptr;
  if (git_tree_lookup(&raw, repo, &g) != 0) return false;
  keep.reset(raw);
  std::size_t n = git_tree_entrycount(raw);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const git_tree_entry* e = git_tree_entry_byindex(raw, i);
    // The raw mode is the one stored in the tree, not normalised, so 100664 and 100644 count as
    // different.
    out.push_back({git_tree_entry_name(e), to_oid(*git_tree_entry_id(e)), git_tree_entry_filemode_raw(e)});
  }
  // A tree sorts a folder as if its name ended in "/"; the two sides are joined in byte order.
  std::stable_sort(out.begin(), out.end(), [](const EntryView& x, const EntryView& y) { return x.name < y.name; });
  // A name twice is kept once, its first entry, as a map by name would keep it.
  out.erase(std::unique(out.begin(), out.end(), [](const EntryView& x, const EntryView& y) { return x.name == y.name; }),
            out.end());
  return true;
}
}  // namespace

namespace {

// The paths a difference is asked about, if only some: a folder is read only where one of them
// lies at it, under it or above it.
using Wanted = std::set<std::string_view>;

// Joins two sorted entry lists by name: with a and c on the left and b and c on the right, a comes
// alone, then b alone, then c as a pair. prefix is one buffer shared by the whole recursion and is
// restored before each return. On false, changed may hold part of the answer.
bool compare_trees_within(git_repository* repo, const std::optional<Oid>& left, const std::optional<Oid>& right,
                          std::string& prefix, std::set<std::string>& changed, const Wanted* wanted) {
  // Equal ids mean equal content, so a whole subtree is passed over without a read.
  if ((left && right && *left == *right) || (!left && !right)) return true;
  TreePtr lt, rt;
  std::vector<EntryView> l, r;
  if (!read_views(repo, left, lt, l) || !read_views(repo, right, rt, r)) return false;
  std::size_t i = 0, j = 0;
  while (i < l.size() || j < r.size()) {
    const EntryView* le = nullptr;
    const EntryView* re = nullptr;
    if (j == r.size() || (i < l.size() && l[i].name < r[j].name)) {
      le = &l[i++];
    } else if (i == l.size() || r[j].name < l[i].name) {
      re = &r[j++];
    } else {
      le = &l[i++];
      re = &r[j++];
    }
    if (le && re && le->id == re->id && le->mode == re->mode) continue;
    std::size_t cut = prefix.size();
    prefix += le ? le->name : re->name;
    const Wanted* within = wanted;
    bool leads = true;
    if (within != nullptr) {
      if (within->count(prefix)) {
        within = nullptr;  // everything at and under a wanted path is wanted
      } else {
        prefix.push_back('/');
        // Paths that start with prefix stand together in the set, beginning at its lower bound.
        // With only "src/a" wanted, "src/" finds it and the folder is read; "docs/" also lands on
        // "src/a", which does not start with it, so docs is skipped.
        auto at = within->lower_bound(prefix);
        leads = at != within->end() && at->substr(0, prefix.size()) == prefix;
        prefix.pop_back();
      }
    }
    bool l_tree = le && le->mode == GIT_FILEMODE_TREE;
    bool r_tree = re && re->mode == GIT_FILEMODE_TREE;
    // A folder is never recorded by itself, only what lies in it. When the file x becomes a folder
    // holding y, both x and x/y are recorded: x here, x/y by the recursion below.
    if (within == nullptr && ((le && !l_tree) || (re && !r_tree))) changed.insert(prefix);
    if ((l_tree || r_tree) && leads) {
      prefix.push_back('/');
      std::optional<Oid> ls = l_tree ? std::optional<Oid>(le->id) : std::nullopt;
      std::optional<Oid> rs = r_tree ? std::optional<Oid>(re->id) : std::nullopt;
      if (!compare_trees_within(repo, ls, rs, prefix, changed, within)) {
        prefix.resize(cut);
        return false;
      }
    }
    prefix.resize(cut);
  }
  return true;
}

}  // namespace

bool compare_trees(git_repository* repo, const std::optional<Oid>& left, const std::optional<Oid>& right,
                   std::string& prefix, std::set<std::string>& changed) {
  return compare_trees_within(repo, left, right, prefix, changed, nullptr);
}

namespace {

// Shared by one whole walk: budget is what is left of the bytes that may still be loaded, and odb
// is borrowed from the caller.
struct LineCount {
  git_odb* odb;
  std::uint64_t budget;
};

std::optional<std::uint64_t> lines_of(git_repository* repo, LineCount& count, const TreeEntry& entry) {
  if (entry.mode == GIT_FILEMODE_COMMIT) return 1;
  git_oid g = to_git(entry.id);
  std::size_t size = 0;
  git_object_t kind = GIT_OBJECT_INVALID;
  if (git_odb_read_header(&size, &kind, count.odb, &g) != 0 || kind != GIT_OBJECT_BLOB) return std::nullopt;
  // The size comes from the header, so a blob over the budget is refused before it is loaded. From
  // a budget of 100, a blob of 60 leaves 40, and one of 50 is then refused.
  if (size > count.budget) return std::nullopt;
  count.budget -= size;
  git_blob* raw = nullptr;
  if (git_blob_lookup(&raw, repo, &g) != 0) return std::nullopt;
  std::unique_ptr<git_blob, void (*)(git_blob*)> blob(raw, git_blob_free);
  const char* data = static_cast<const char*>(git_blob_rawcontent(blob.get()));
  const auto length = static_cast<std::size_t>(git_blob_rawsize(blob.get()));
  std::uint64_t lines = 0;
  // "a\nb" counts 2 lines, "a\n" counts 1 and an empty blob 0.
  for (const char* at = data; at < data + length;) {
    const void* nl = std::memchr(at, '\n', static_cast<std::size_t>(data + length - at));
    ++lines;
    if (nl == nullptr) break;
    at = static_cast<const char*>(nl) + 1;
  }
  return lines;
}

// Sets `loses` at the first path of `right` that holds fewer lines than at `left`; false when
// something could not be read.
bool find_lost_lines(git_repository* repo, LineCount& count, const std::optional<Oid>& left,
                     const std::optional<Oid>& right, bool& loses) {
  if (!left || (right && *left == *right)) return true;  // what is only added loses nothing
  std::map<std::string, TreeEntry> l, r;
  if (!read_entries(repo, left, l) || !read_entries(repo, right, r)) return false;
  // Only the left side's names are visited, as a path found only on the right has nothing to lose.
  for (const auto& [name, le] : l) {
    auto ri = r.find(name);
    const TreeEntry* re = ri == r.end() ? nullptr : &ri->second;
    if (re && re->id == le.id && re->mode == le.mode) continue;
    const bool l_tree = le.mode == GIT_FILEMODE_TREE;
    const bool r_tree = re && re->mode == GIT_FILEMODE_TREE;
    if (l_tree) {
      // Where the folder is gone or has become a file, the right side is empty, so each file under
      // it is compared with no lines.
      if (!find_lost_lines(repo, count, le.id, r_tree ? std::optional<Oid>(re->id) : std::nullopt, loses)) return false;
    } else if (!re || r_tree || re->id != le.id) {
      auto before = lines_of(repo, count, le);
      if (!before) return false;
      std::uint64_t after = 0;
      if (re && !r_tree) {
        auto now = lines_of(repo, count, *re);
        if (!now) return false;
        after = *now;
      }
      // Deleting an empty file loses nothing, because 0 is not less than 0.
      loses = after < *before;
    }
    if (loses) return true;
  }
  return true;
}

}  // namespace

// A loss found before the budget runs out still answers true; false needs the walk to have
// finished.
std::optional<bool> some_path_loses_lines(git_repository* repo, const Oid& a, const Oid& b, std::uint64_t byte_budget) {
  auto ta = peel_to_tree(repo, a);
  auto tb = peel_to_tree(repo, b);
  git_odb* raw = nullptr;
  if (!ta || !tb || git_repository_odb(&raw, repo) != 0) return std::nullopt;
  OdbPtr odb(raw);
  LineCount count{odb.get(), byte_budget};
  bool loses = false;
  if (!find_lost_lines(repo, count, ta, tb, loses)) return std::nullopt;
  return loses;
}

std::optional<std::set<std::string>> changed_paths(git_repository* repo, const Oid& a, const Oid& b,
                                                   const std::vector<std::string>& literal_paths) {
  auto ta = peel_to_tree(repo, a);
  auto tb = peel_to_tree(repo, b);
  if (!ta || !tb) return std::nullopt;
  // git reads an empty path or one ending in "/" as a whole folder; such questions are its own.
  for (const auto& p : literal_paths)
    if (p.empty() || p.back() == '/') return std::nullopt;
  std::set<std::string> changed;
  std::string prefix;
  // The set holds views into literal_paths, which outlives the walk. An empty list passes null
  // below, which means every path.
  const Wanted wanted(literal_paths.begin(), literal_paths.end());
  // Only paths at or under a wanted one are gathered: the walk keeps to them.
  if (!compare_trees_within(repo, ta, tb, prefix, changed, literal_paths.empty() ? nullptr : &wanted)) return std::nullopt;
  return changed;
}

}  // namespace korvel::native_objects
