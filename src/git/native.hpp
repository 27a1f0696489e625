#pragma once
// The git layer's view of the native readers: answers from the repository's own files without
// starting git, or "ask git" (none / Tri::Unknown). They answer only inside a native read scope.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "git/runner.hpp"
#include "native_refs/native_refs.hpp"
#include "recovery_cache/recovery_cache.hpp"

namespace korvel::git::native {

enum class Tri { No, Yes, Unknown };

struct Revision {
  enum class Kind { Unknown, Absent, Id } kind = Kind::Unknown;
  std::string id;
};

inline Tri tri(native_refs::Tri t) {
  return t == native_refs::Tri::Yes ? Tri::Yes : t == native_refs::Tri::No ? Tri::No : Tri::Unknown;
}

inline void clear_thread_caches() { recovery_cache::clear_thread_caches(); }
inline Revision resolve_revision(const std::filesystem::path& dir, const std::string& name) {
  auto a = native_refs::resolve_revision(dir, name);
  if (a.kind == native_refs::RevisionAnswer::Kind::Commit) return {Revision::Kind::Id, a.id};
  if (a.kind == native_refs::RevisionAnswer::Kind::None) return {Revision::Kind::Absent, ""};
  return {};
}
// Whether the layout lists the reference itself (resolvable or not): yes, no, or cannot tell
// (outside a native scope, an unreadable layout, a symbolic reference).
inline Tri ref_listed(const std::filesystem::path& dir, const std::string& name) {
  const auto* l = native_refs::layout(dir);
  if (l == nullptr) return Tri::Unknown;
  const native_refs::RefAnswer a = l->ref(name);
  if (a.kind == native_refs::RefAnswer::Kind::Direct) return Tri::Yes;
  return a.kind == native_refs::RefAnswer::Kind::Absent ? Tri::No : Tri::Unknown;
}
inline std::optional<std::vector<std::pair<std::string, std::string>>> list_refs(const std::filesystem::path& dir) {
  return native_refs::list_refs(dir);
}
inline std::optional<std::string> remote_url(const std::filesystem::path& dir) { return native_refs::remote_url(dir); }
inline std::optional<std::filesystem::path> objects_dir(const std::filesystem::path& dir) {
  return native_refs::objects_dir(dir);
}
inline Tri commit_exists(const std::filesystem::path& dir, const EnvPairs& env, const std::string& object) {
  return tri(native_refs::commit_exists(dir, env, object));
}
inline Tri is_ancestor(const std::filesystem::path& dir, const EnvPairs& env, const std::string& a, const std::string& b) {
  return tri(native_refs::is_ancestor(dir, env, a, b));
}
inline std::vector<Tri> are_ancestors(const std::filesystem::path& dir, const EnvPairs& env,
                                     const std::vector<std::string>& candidates, const std::string& tip,
                                     std::uint64_t most_commits) {
  std::vector<Tri> out;
  for (native_refs::Tri t : native_refs::are_ancestors(dir, env, candidates, tip, most_commits)) out.push_back(tri(t));
  return out;
}
inline std::optional<std::set<std::string>> branch_listing(const std::filesystem::path& dir) {
  return native_refs::branch_listing(dir);
}
// Whether some path holds fewer lines at `b` than at `a`, both full ids; kept in the answer cache.
Tri some_path_loses_lines(const RepoPair& repo, const std::string& a, const std::string& b);

}  // namespace korvel::git::native
