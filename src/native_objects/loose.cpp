/*
 * Finds a loose object by its id in a list of object directories and inflates it into one buffer.
 * object_directories gives the list, the repository's own directory first, and read_loose_blob
 * tries it in that order. The header is inflated into a small array first, because the size it
 * names decides the allocation; the content then goes straight into place. Failures come back as
 * text, while NotLoose is an ordinary answer.
 */
#include "native_objects/loose.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace korvel::native_objects {
namespace {

namespace fs = std::filesystem;

// git follows alternates this deep, and no deeper.
constexpr int kAlternateDepth = 5;

// Depth-first: a directory goes in before its alternates. The check on the canonical path stops a
// directory listed twice and also a loop of alternates. The repository's own directory is depth 0,
// so one at depth 5 is still added but its alternates file is not read.
void add_directory(const fs::path& dir, int depth, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(dir, ec);
  if (ec) canonical = dir;
  if (std::find(out.begin(), out.end(), canonical) != out.end()) return;
  out.push_back(canonical);
  if (depth >= kAlternateDepth) return;
  std::ifstream alternates(canonical / "info" / "alternates");
  for (std::string line; std::getline(alternates, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const fs::path p(line);
    // A relative line counts from the object directory that lists it, not from the working
    // directory.
    add_directory(p.is_absolute() ? p : canonical / p, depth + 1, out);
  }
}

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

struct Inflater {
  z_stream z{};
  bool open = false;
  ~Inflater() {
    if (open) inflateEnd(&z);
  }
};

}  // namespace

std::vector<fs::path> object_directories(git_repository* repo) {
  std::vector<fs::path> out;
  if (const char* common = git_repository_commondir(repo)) add_directory(fs::path(common) / "objects", 0, out);
  return out;
}

std::variant<LooseBlob, NotLoose, std::string> read_loose_blob(const std::vector<fs::path>& directories,
                                                               const git_oid& id) {
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &id);
  const std::string name = std::string(hex, 2) + "/" + std::string(hex + 2);
  for (const fs::path& dir : directories) {
    const fs::path path = dir / name;
    Descriptor file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) {
      // Absence here only moves the search on; any other error, such as a permission failure, ends
      // it, since the object may well be there.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return "the loose object " + path.string() + " cannot be opened: " + std::strerror(errno);
    }
    const std::string corrupt = "the loose object " + path.string() + " is corrupt";
    Inflater inflater;
    if (inflateInit(&inflater.z) != Z_OK) return corrupt + ": it cannot be inflated";
    inflater.open = true;
    z_stream& z = inflater.z;
    unsigned char input[1 << 16];
    // Feeds the inflater; false at the end of the file or on a failure (`failed` then says why).
    std::string failed;
    auto more = [&]() {
      if (z.avail_in != 0) return true;
      ssize_t n;
      do n = ::read(file.fd, input, sizeof input);
      while (n < 0 && errno == EINTR);
      if (n < 0) failed = "the loose object " + path.string() + " cannot be read: " + std::strerror(errno);
      else if (n == 0) failed = corrupt + ": it ends early";
      if (n <= 0) return false;
      z.next_in = input;
      z.avail_in = static_cast<uInt>(n);
      return true;
    };
    // The header, "blob {size}" and a zero byte, then the first of the content.
    char head[64];
    z.next_out = reinterpret_cast<Bytef*>(head);
    z.avail_out = sizeof head;
    const char* nul = nullptr;
    int rc = Z_OK;
    while (!nul) {
      if (!more()) return failed;
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return corrupt + ": " + (z.msg ? z.msg : "bad data");
      nul = static_cast<const char*>(std::memchr(head, '\0', sizeof head - z.avail_out));
      if (!nul && (z.avail_out == 0 || rc == Z_STREAM_END)) return corrupt + ": its header has no end";
    }
    const std::string_view header(head, static_cast<std::size_t>(nul - head));
    // Another kind of object ends the search too: an id names one content, so later directories
    // would hold the same.
    if (header.rfind("blob ", 0) != 0) return NotLoose{};
    std::size_t size = 0;
    for (char c : header.substr(5)) {
      // The bound is checked before the multiplication, so size * 10 plus a digit of up to 9
      // cannot wrap.
      if (c < '0' || c > '9' || size > (SIZE_MAX - 9) / 10) return corrupt + ": its header gives no size";
      size = size * 10 + static_cast<std::size_t>(c - '0');
    }
    // For "blob 5", a zero byte and "hello", 12 bytes are inflated and the header takes 6, so
    // early is 12 - 6 - 1 = 5.
    const std::size_t early = sizeof head - z.avail_out - header.size() - 1;
    if (early > size) return corrupt + ": it holds more than its size";
    LooseBlob blob;
    blob.data.reset(new char[std::max<std::size_t>(size, 1)]);
    blob.size = size;
    std::memcpy(blob.data.get(), nul + 1, early);
    // The rest straight into place; uInt counts at most 4 GB a step.
    std::size_t done = early;
    while (rc != Z_STREAM_END) {
      // Once the content is complete room is 0, yet inflate must still run to consume the stream's
      // end and check its checksum.
      const std::size_t room = std::min<std::size_t>(size - done, 1u << 30);
      z.next_out = reinterpret_cast<Bytef*>(blob.data.get() + done);
      z.avail_out = static_cast<uInt>(room);
      if (z.avail_in == 0 && !more()) return failed;
      rc = inflate(&z, Z_NO_FLUSH);
      done += room - z.avail_out;
      // No progress with input left and no room means that the stream wants to write beyond size.
      if (rc == Z_BUF_ERROR && z.avail_out == 0 && done == size && z.avail_in > 0) return corrupt + ": it holds more than its size";
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return corrupt + ": " + (z.msg ? z.msg : "bad data");
    }
    if (done != size) return corrupt + ": it holds less than its size";
    return blob;
  }
  return NotLoose{};
}

}  // namespace korvel::native_objects
