#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "git/refs.hpp"
#include "native_objects/question.hpp"
#include "native_refs/native_refs.hpp"
#include "native_refs/util.hpp"

namespace korvel::native_refs {
namespace util {

std::optional<std::string> read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return s;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

bool is_lower_hex40(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace util

bool ref_name_is_well_formed(std::string_view name) { return git::ref_name_is_well_formed(name); }

bool is_plain_ref_text(std::string_view bytes) {
  if (bytes.empty() || bytes.back() != '\n' || !util::valid_utf8(bytes)) return false;
  if (bytes.size() == 41 && util::is_lower_hex40(bytes.substr(0, 40))) return true;
  if (bytes.size() > 5 && bytes.substr(0, 5) == "ref: ") {
    return ref_name_is_well_formed(bytes.substr(5, bytes.size() - 6));
  }
  return false;
}

bool collect_loose_ref_names(const std::filesystem::path& dir, const std::filesystem::path& base,
                             std::set<std::string>& names) {
  namespace fs = std::filesystem;
  std::error_code ec;
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return true;  // no such directory
  fs::directory_iterator it(dir, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    const fs::path p = it->path();
    auto status = it->symlink_status(ec);
    if (ec) return false;
    if (fs::is_symlink(status)) return false;
    if (fs::is_directory(status)) {
      if (!collect_loose_ref_names(p, base, names)) return false;
      continue;
    }
    fs::path rel = p.lexically_relative(base);
    if (rel.empty() || rel.native().starts_with("..")) return false;
    std::string name;
    for (const auto& part : rel) {
      if (!name.empty()) name.push_back('/');
      name += part.native();
    }
    if (!util::valid_utf8(name) || !ref_name_is_well_formed(name)) return false;
    names.insert(name);
    auto text = util::read_whole(p);
    if (!text || !is_plain_ref_text(*text)) return false;
  }
  return !ec;
}

bool packed_refs_ok(std::string_view text, std::set<std::string>& names) {
  if (!util::valid_utf8(text)) return false;
  std::set<std::string> own;
  bool after_ref = false;
  bool ok = true;
  util::for_each_line(text, [&](std::string_view line) {
    if (!line.empty() && line.front() == '#') return true;
    if (!line.empty() && line.front() == '^') {
      if (line.size() != 41 || !util::is_lower_hex40(line.substr(1)) || !after_ref) return ok = false;
      after_ref = false;
      return true;
    }
    auto sp = line.find(' ');
    if (sp == std::string_view::npos || !util::is_lower_hex40(line.substr(0, sp))) return ok = false;
    std::string name(line.substr(sp + 1));
    if (!ref_name_is_well_formed(name) || !own.insert(name).second) return ok = false;
    names.insert(std::move(name));
    after_ref = true;
    return true;
  });
  return ok;
}

namespace {
std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

HeadBranch read_head_branch(const std::filesystem::path& head_file) {
  auto text = util::read_whole(head_file);
  if (!text || !util::valid_utf8(*text)) return {HeadBranch::Kind::CannotTell, {}};
  std::string_view t = trim(*text);
  if (t.size() > 4 && t.substr(0, 5) == "ref: ") {
    if (t.size() >= 16 && t.substr(0, 16) == "ref: refs/heads/") return {HeadBranch::Kind::Branch, std::string(t.substr(16))};
    return {HeadBranch::Kind::NoBranch, {}};
  }
  if (native_objects::is_full_object_id(t)) return {HeadBranch::Kind::NoBranch, {}};
  return {HeadBranch::Kind::CannotTell, {}};
}

}  // namespace korvel::native_refs
