#include "naming/naming.hpp"

#include "ids/ids.hpp"

namespace korvel::naming {

std::string path_safe_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '/') c = '-';
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    if (!safe) return ids::short_id(name);
  }
  return out;
}

}  // namespace korvel::naming
