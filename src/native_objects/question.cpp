/*
 * Parses single words of a git command line into ids, peeled ids, ranges and literal paths. The
 * parsers are strict: a word outside the exact form gives nothing rather than a near match. The
 * peeled and range parsers cut the word and leave the id parts to parse_oid, so an abbreviated id
 * or a branch name is refused there.
 */
#include "native_objects/question.hpp"

#include <cstring>

namespace korvel::native_objects {
namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}
}  // namespace

std::string Oid::hex() const {
  static const char* digits = "0123456789abcdef";
  std::string out(40, '0');
  for (std::size_t i = 0; i < 20; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0xF];
  }
  return out;
}

// Wider than parse_oid, which refuses the 64-digit form because Oid holds 20 bytes.
bool is_full_object_id(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  for (char c : text)
    if (hex_value(c) < 0) return false;
  return true;
}

std::optional<Oid> parse_oid(std::string_view word) {
  if (!is_full_object_id(word) || word.size() != 40) return std::nullopt;
  Oid o;
  // Two digits make a byte, the high one first: "a7" is 10 * 16 + 7 = 167.
  for (std::size_t i = 0; i < 20; ++i)
    o.bytes[i] = static_cast<unsigned char>(hex_value(word[2 * i]) * 16 + hex_value(word[2 * i + 1]));
  return o;
}

std::optional<PeeledSpec> parse_peeled(std::string_view word) {
  auto with = [&](std::size_t cut, PeelKind kind) -> std::optional<PeeledSpec> {
    auto id = parse_oid(word.substr(0, word.size() - cut));
    if (!id) return std::nullopt;
    return PeeledSpec{*id, kind};
  };
  // This must be tested before "^{commit}", which is also the end of such a word: cutting 9
  // characters instead of 11 would leave 42, and parse_oid would refuse them.
  if (word.size() > 10 && ends_with(word, "^1^{commit}")) return with(11, PeelKind::FirstParent);
  if (ends_with(word, "^{commit}")) return with(9, PeelKind::Commit);
  if (ends_with(word, "^{tree}")) return with(7, PeelKind::Tree);
  return std::nullopt;
}

std::optional<std::pair<Oid, Oid>> parse_range(std::string_view word) {
  // In "A...B" the first ".." leaves a right side that begins with a dot, so the three-dot form is
  // refused.
  auto at = word.find("..");
  if (at == std::string_view::npos) return std::nullopt;
  auto a = parse_oid(word.substr(0, at));
  auto b = parse_oid(word.substr(at + 2));
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

std::optional<std::string> pathspec_literal(std::string_view word) {
  constexpr std::string_view prefix = ":(literal)";
  // The prefix alone is refused here, so path has at least one character and front and back are
  // valid below.
  if (word.size() <= prefix.size() || word.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view path = word.substr(prefix.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20 || c == 0x7F) return std::nullopt;
  }
  if (path.front() == '/' || path.back() == '/') return std::nullopt;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Checked for each component: "a//b" fails on its empty middle part, and "a/../b" on "..".
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(path);
}

std::optional<std::vector<std::string>> literal_pathspecs(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) {
    auto p = pathspec_literal(w);
    if (!p) return std::nullopt;
    out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace korvel::native_objects
