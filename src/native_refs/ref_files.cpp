/*
 * Reads git references straight from disk and gives up on anything not in the plain form it
 * expects. Loose references come from a recursive directory walk that checks each name and each
 * file's text; packed ones come from text the caller already holds, and HEAD from its own file.
 * Both listings share the same name and UTF-8 checks. When a listing returns false, its output
 * container may already hold part of the names.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <system_error>

#include "native_objects/question.hpp"
#include "native_refs/native_refs.hpp"
#include "native_refs/util.hpp"

namespace korvel::native_refs {
namespace util {

// Takes ownership of the descriptor: both ways out of the loop close it. The hint only reserves
// space, so a file that grew or shrank since it was measured is still read to its real end.
std::optional<std::string> read_open_file(int fd, std::size_t size_hint) {
  if (fd < 0) return std::nullopt;
  std::string s;
  s.reserve(size_hint);
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    s.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return s;
}

std::optional<std::string> read_whole(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::size_t hint = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) hint = static_cast<std::size_t>(st.st_size);
  return read_open_file(fd, hint);
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Reference files are nearly always ASCII: skip eight such bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // The mask keeps each byte's top bit, so the result is zero only when all eight are ASCII,
      // whatever the machine's byte order.
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= s.size()) break;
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
    // Refuses overlong forms, surrogates and values above 0x10FFFF. C3 A9 gives (3 << 6) | 0x29 =
    // 0xE9 and passes; C0 80 gives 0, which fits in one byte, and fails.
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

bool ref_name_is_well_formed(std::string_view name) {
  // One pass, no allocation: the layout reader checks every packed and loose name with it.
  if (name.empty() || name.back() == '.') return false;
  std::size_t start = 0;  // first byte of the current component
  char prev = '/';
  // Runs one step past the last byte so the final component gets the same check as those ended by
  // a slash; "refs/heads/" then fails on its empty last piece.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      std::string_view piece = name.substr(start, i - start);
      if (piece.empty() || piece.front() == '.' || piece.ends_with(".lock")) return false;
      start = i + 1;
      prev = '/';
      continue;
    }
    const char ch = name[i];
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c == 0x7F) return false;
    switch (ch) {
      case '*': case ':': case '?': case '[': case '\\': case '^': case '~':
        return false;
      case '.':
        if (prev == '.') return false;
        break;
      case '{':
        if (prev == '@') return false;
        break;
      default:
        break;
    }
    prev = ch;
  }
  return true;
}

bool is_plain_ref_text(std::string_view bytes) {
  if (bytes.empty() || bytes.back() != '\n' || !util::valid_utf8(bytes)) return false;
  if (bytes.size() == 41 && util::is_lower_hex40(bytes.substr(0, 40))) return true;
  if (bytes.size() > 5 && bytes.substr(0, 5) == "ref: ") {
    // Leaves out the five bytes of "ref: " and the final newline: for the 18 bytes of "ref:
    // refs/heads/a" and its newline, the name is the 12 bytes from offset 5.
    return ref_name_is_well_formed(bytes.substr(5, bytes.size() - 6));
  }
  return false;
}

namespace {

std::optional<std::string> read_beside(int dir_fd, const char* leaf) {
  // O_NOFOLLOW makes the open fail if the entry has become a symbolic link since it was listed;
  // read_open_file turns the failed descriptor into no value.
  return util::read_open_file(::openat(dir_fd, leaf, O_RDONLY | O_CLOEXEC | O_NOFOLLOW), 0);
}

// Walks `dir`, whose names start with `prefix` ("refs/..."). POSIX listing: the walk runs on every
// native read, and directory_iterator costs several allocations per entry.
bool collect_loose_under(const std::string& dir, const std::string& prefix, std::set<std::string>& names,
                         std::map<std::string, std::string>* texts) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // must be cleared before every call.
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (e == nullptr) return errno == 0;
    std::string_view leaf(e->d_name);
    if (leaf == "." || leaf == "..") continue;
    std::string path = dir + "/";
    path += leaf;
    unsigned char type = e->d_type;
    // Some file systems leave the type unknown; lstat then supplies it without following a link.
    // DT_FIFO stands here for every other kind, which is refused below.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) return false;
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
    }
    if (type == DT_LNK) return false;
    std::string name = prefix + "/";
    name += leaf;
    if (type == DT_DIR) {
      if (!collect_loose_under(path, name, names, texts)) return false;
      continue;
    }
    if (type != DT_REG) return false;  // a FIFO or a device would never end a read
    if (!util::valid_utf8(name) || !ref_name_is_well_formed(name)) return false;
    // Opened beside the listing, not by its whole path: a store of many loose references pays
    // the path's lookup once per file otherwise.
    auto text = read_beside(::dirfd(d), e->d_name);
    if (!text || !is_plain_ref_text(*text)) return false;
    // The map copies the name as its key, so this must come before the name is moved into the set.
    if (texts) (*texts)[name] = std::move(*text);
    names.insert(std::move(name));
  }
}

}  // namespace

bool collect_loose_ref_names(const std::filesystem::path& dir, const std::filesystem::path& base,
                             std::set<std::string>& names, std::map<std::string, std::string>* texts) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return true;  // no such directory
  if (S_ISLNK(st.st_mode)) {
    // Listing follows a link to a directory; a link to anything else cannot be listed.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  } else if (!S_ISDIR(st.st_mode)) {
    return false;
  }
  // Computed from the path text alone: /r/refs/heads against /r gives "refs/heads", the prefix of
  // every name found. A directory outside the base or equal to it yields no usable prefix and is
  // refused.
  const std::filesystem::path rel = dir.lexically_relative(base);
  if (rel.empty() || rel.native().starts_with("..")) return false;
  std::string prefix;
  for (const auto& part : rel) {
    if (part.native().empty() || part == ".") continue;
    if (!prefix.empty()) prefix.push_back('/');
    prefix += part.native();
  }
  if (prefix.empty()) return false;
  std::string d = dir.native();
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return collect_loose_under(d, prefix, names, texts);
}

// The names are views into the text, so they last only as long as the caller's buffer. On success
// they are sorted and free of repeats.
bool packed_ref_names(std::string_view text, std::vector<std::string_view>& names) {
  names.clear();
  if (!util::valid_utf8(text)) return false;
  // git writes the file sorted, so a repeat shows as a name not above the one before; only an
  // unsorted file needs sorting here.
  bool ascending = true;
  bool after_ref = false;
  bool ok = true;
  util::for_each_line(text, [&](std::string_view line) {
    if (!line.empty() && line.front() == '#') return true;
    if (!line.empty() && line.front() == '^') {
      // A "^" line belongs to the reference before it, so one with no such reference, or a second
      // in a row, is refused. The assignment records the failure and, as the callback's false
      // result, also stops the line loop.
      if (line.size() != 41 || !util::is_lower_hex40(line.substr(1)) || !after_ref) return ok = false;
      after_ref = false;
      return true;
    }
    auto sp = line.find(' ');
    if (sp == std::string_view::npos || !util::is_lower_hex40(line.substr(0, sp))) return ok = false;
    std::string_view name = line.substr(sp + 1);
    if (!ref_name_is_well_formed(name)) return ok = false;
    // An equal name clears the flag too: "a", "b", "b" is sorted and refused for its repeat, while
    // "a", "c", "b" is sorted and accepted.
    if (!names.empty() && !(names.back() < name)) ascending = false;
    names.push_back(name);
    after_ref = true;
    return true;
  });
  if (!ok) return false;
  if (!ascending) {
    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) != names.end()) return false;
  }
  return true;
}

bool packed_refs_ok(std::string_view text, std::set<std::string>& names) {
  std::vector<std::string_view> own;
  if (!packed_ref_names(text, own)) return false;
  auto hint = names.end();
  for (std::string_view n : own) hint = std::next(names.emplace_hint(hint, n));
  return true;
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
    // The prefix is 16 bytes, so "ref: refs/heads/main" yields "main". A reference outside
    // refs/heads is NoBranch, as is a full object id below; CannotTell is kept for text that is
    // neither or cannot be read.
    if (t.size() >= 16 && t.substr(0, 16) == "ref: refs/heads/") return {HeadBranch::Kind::Branch, std::string(t.substr(16))};
    return {HeadBranch::Kind::NoBranch, {}};
  }
  if (native_objects::is_full_object_id(t)) return {HeadBranch::Kind::NoBranch, {}};
  return {HeadBranch::Kind::CannotTell, {}};
}

}  // namespace korvel::native_refs
