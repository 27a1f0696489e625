#pragma once
// The git layer's view of the native readers: every question here may be answered from the
// repository's own files without starting git. Until a native reader answers, each one says
// "ask git" (none / Tri::Unknown), which is always correct, only slower.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "git/runner.hpp"

namespace korvel::git::native {

enum class Tri { No, Yes, Unknown };

struct Revision {
  enum class Kind { Unknown, Absent, Id } kind = Kind::Unknown;
  std::string id;
};

inline void clear_thread_caches() {}
// A full answer to a recognised read-only question, or none.
inline std::optional<GitOutput> answer_git(const std::vector<std::string>&, const std::filesystem::path&,
                                           const std::optional<std::string>&) {
  return std::nullopt;
}
inline Revision resolve_revision(const std::filesystem::path&, const std::string&) { return {}; }
inline std::optional<std::vector<std::pair<std::string, std::string>>> list_refs(const std::filesystem::path&) {
  return std::nullopt;
}
inline std::optional<std::string> remote_url(const std::filesystem::path&) { return std::nullopt; }
inline std::optional<std::filesystem::path> objects_dir(const std::filesystem::path&) { return std::nullopt; }
inline Tri commit_exists(const std::filesystem::path&, const EnvPairs&, const std::string&) { return Tri::Unknown; }
inline Tri is_ancestor(const std::filesystem::path&, const EnvPairs&, const std::string&, const std::string&) {
  return Tri::Unknown;
}
inline std::optional<std::set<std::string>> branch_listing(const std::filesystem::path&) { return std::nullopt; }

}  // namespace korvel::git::native
