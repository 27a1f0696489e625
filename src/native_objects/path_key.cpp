/*
 * Turns paths into text keys by their components alone, without touching the file system; ".." is
 * kept as it stands.
 */
#include "native_objects/path_key.hpp"

namespace korvel::native_objects {

// "/a//b/./" gives "/a/b".
std::string path_key(const std::filesystem::path& p) {
  std::string key;
  for (const auto& part : p) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    if (s == "/") {
      key = "/";
      continue;
    }
    if (!key.empty() && key.back() != '/') key.push_back('/');
    key += s;
  }
  return key;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) { return path_key(a) == path_key(b); }

std::string store_key_text(const std::filesystem::path& repo, const std::optional<std::filesystem::path>& extra) {
  std::string k = path_key(repo);
  // A zero byte cannot occur in a path, so it parts the two keys cleanly; the "1" keeps an empty
  // extra path distinct from none.
  k.push_back('\0');
  if (extra) k += "1" + path_key(*extra);
  return k;
}

bool plain_store_path(std::string_view v) {
  return !v.empty() && v.front() == '/' && v.find('\n') == std::string_view::npos &&
         v.find('"') == std::string_view::npos && v.find(':') == std::string_view::npos;
}

}  // namespace korvel::native_objects
