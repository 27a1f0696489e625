/*
 * Builds one-line texts for records, wrappers, options, lists and maps, and hashes bytes to
 * hexadecimal. Apart from the text helpers, the functions join pieces that are already rendered
 * and add no quoting, so callers work from the innermost value outwards and pass strings through
 * render_text first.
 */
#include "records/debug_render.hpp"

#include <openssl/evp.h>

#include "records/json.hpp"

namespace korvel::records {

std::string render_text(std::string_view s) { return debug_quote(s); }

std::string render_record(std::string_view name, const RenderMembers& members) {
  std::string out(name);
  if (members.empty()) return out;
  out += " { ";
  bool first = true;
  for (const auto& [k, v] : members) {
    if (!first) out += ", ";
    first = false;
    out += k;
    out += ": ";
    out += v;
  }
  out += " }";
  return out;
}

std::string render_wrapper(std::string_view name, std::string_view inner) {
  std::string out(name);
  out += '(';
  out += inner;
  out += ')';
  return out;
}

std::string render_option(const std::optional<std::string>& rendered) {
  return rendered ? render_wrapper("Some", *rendered) : std::string("None");
}

std::string render_list(const std::vector<std::string>& rendered) {
  std::string out = "[";
  for (std::size_t i = 0; i < rendered.size(); ++i) {
    if (i) out += ", ";
    out += rendered[i];
  }
  out += ']';
  return out;
}

std::string render_map(const std::map<std::string, std::pair<std::string, std::string>>& by_key) {
  std::string out = "{";
  bool first = true;
  // The outer key only sets the order and is not printed; the pair holds the rendered key and
  // value.
  for (const auto& [_, kv] : by_key) {
    if (!first) out += ", ";
    first = false;
    out += kv.first;
    out += ": ";
    out += kv.second;
  }
  out += '}';
  return out;
}

std::string render_text_map(const std::map<std::string, std::string>& m) {
  std::map<std::string, std::pair<std::string, std::string>> by;
  // Filed under the raw key, so entries sort by source text and not by its quoted, escaped form.
  for (const auto& [k, v] : m) by.emplace(k, std::make_pair(render_text(k), render_text(v)));
  return render_map(by);
}

std::string sha256_hex_of(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // High four bits first, so the byte 0x3c becomes "3c".
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

}  // namespace korvel::records
