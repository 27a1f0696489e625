#include "naming/naming.hpp"

#include "ids/ids.hpp"

namespace korvel::naming {

namespace {

// A file name holds at most 255 bytes, and callers put a word before the name and a suffix after
// it (a stream's ".ndjson", a run root's unique suffix): 200 leaves them room.
constexpr std::size_t kLongest = 200;

}  // namespace

std::string path_safe_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '/') c = '-';
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    if (!safe) return ids::short_id(name);
  }
  if (out.size() <= kLongest) return out;
  // The hash of the whole name keeps two long names that share a beginning apart.
  const std::string id = ids::short_id(name);
  out.resize(kLongest - id.size() - 1);
  return out + "-" + id;
}

}  // namespace korvel::naming
