#include "native_objects/path_key.hpp"

namespace korvel::native_objects {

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

}  // namespace korvel::native_objects
