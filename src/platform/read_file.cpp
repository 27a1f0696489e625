#include "platform/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "error/error.hpp"
#include "platform/own_file.hpp"
#include "platform/system.hpp"

namespace korvel::platform {

namespace {

FileRead refused(const FileKind& kind, FileRead::Refusal refusal, int error = 0) {
  FileRead r;
  r.refusal = refusal;
  r.error = error;
  r.what = kind.what;
  r.limit = kind.limit;
  return r;
}

}  // namespace

std::string_view type_of(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

namespace {

// The refusal of what `st` describes, or None for a regular file within the limit.
FileRead judge(const struct stat& st, const FileKind& kind) {
  if (S_ISDIR(st.st_mode)) return refused(kind, FileRead::Refusal::System, EISDIR);
  if (!S_ISREG(st.st_mode)) {
    FileRead r = refused(kind, FileRead::Refusal::NotRegular);
    r.type = type_of(st.st_mode);
    return r;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kind.limit) return refused(kind, FileRead::Refusal::TooLarge);
  FileRead r;
  r.what = kind.what;
  r.limit = kind.limit;
  return r;
}

std::optional<std::filesystem::path> real_path(const std::filesystem::path& p) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::filesystem::path(real.get());
}

bool lies_inside(const std::filesystem::path& real_file, const std::filesystem::path& real_dir) {
  auto f = real_file.begin();
  for (auto d = real_dir.begin(); d != real_dir.end(); ++d, ++f)
    if (f == real_file.end() || *d != *f) return false;
  return true;
}

// Appends what `fd` gives from `at` (or from where it stands, for a stream) until its end; false
// with errno set on a failure, and TooLarge once more than `limit` bytes came.
// What a stream (a pipe, a terminal, a socket) gives until its end. Reads land in chunks of a
// fixed size, joined once at the end: each byte is copied once and no buffer is grown, so the
// whole is linear in the input with the least memory touched.
FileRead read_stream(int fd, const FileKind& kind) {
  FileRead r = refused(kind, FileRead::Refusal::None);
  const std::uint64_t most = kind.limit + 1;
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  std::vector<std::unique_ptr<char[]>> chunks;
  std::uint64_t total = 0;
  std::size_t filled = kChunk;  // of the last chunk
  while (total < most) {
    if (filled == kChunk) {
      chunks.emplace_back(new char[kChunk]);
      filled = 0;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk - filled, most - total));
    ssize_t n = ::read(fd, chunks.back().get() + filled, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return refused(kind, FileRead::Refusal::System, errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    total += static_cast<std::uint64_t>(n);
  }
  if (total > kind.limit) return refused(kind, FileRead::Refusal::TooLarge);
  r.text.reserve(static_cast<std::size_t>(total));
  for (std::size_t i = 0; i < chunks.size(); ++i)
    r.text.append(chunks[i].get(), i + 1 == chunks.size() ? filled : kChunk);
  return r;
}

FileRead read_rest(int fd, std::optional<std::uint64_t> at, std::uint64_t expected, const FileKind& kind) {
  if (!at) return read_stream(fd, kind);
  FileRead r = refused(kind, FileRead::Refusal::None);
  // One more byte than the limit tells a file that grew past it from one that fills it.
  const std::uint64_t most = kind.limit + 1;
  r.text.reserve(static_cast<std::size_t>(std::min(expected, kind.limit)) + 1);
  std::size_t step = 1 << 16;
  while (r.text.size() < most) {
    const std::size_t used = r.text.size();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(
        std::max<std::size_t>(step, r.text.capacity() - used), most - used));
    r.text.resize(used + want);
    ssize_t n = at ? ::pread(fd, r.text.data() + used, want, static_cast<off_t>(*at + used))
                   : ::read(fd, r.text.data() + used, want);
    if (n < 0) {
      r.text.resize(used);
      if (errno == EINTR) continue;
      return refused(kind, FileRead::Refusal::System, errno);
    }
    r.text.resize(used + static_cast<std::size_t>(n));
    if (n == 0) break;
    if (r.text.size() == r.text.capacity()) step = std::min<std::size_t>(step * 2, std::size_t{1} << 26);
  }
  if (r.text.size() > kind.limit) return refused(kind, FileRead::Refusal::TooLarge);
  return r;
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
  using namespace file_kinds;
  if (bytes >= kGiB && bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string FileRead::reason() const {
  switch (refusal) {
    case Refusal::None: return "";
    case Refusal::System: return open_failure_text(error);
    case Refusal::NotRegular: return "it is " + std::string(type) + ", not a regular file, so it is not read";
    case Refusal::TooLarge:
      return "it is larger than " + size_text(limit) + ", the most " + std::string(what) + " may hold";
    case Refusal::OutOfCheckout:
      return "it is a link out of the checkout; a repository's own file is read only from inside it, so it is not "
             "read";
  }
  return "";
}

int open_own_file(const std::filesystem::path& path, int flags, unsigned mode) {
  return open_cloexec(path, flags | O_NOFOLLOW, mode);
}

std::string open_failure_text(int err) {
  if (err == ELOOP) return "it is a symbolic link, and korvel does not follow a link to a file it keeps; remove the link";
  return error::os_error_text(err);
}

FileRead too_large(const FileKind& kind) { return refused(kind, FileRead::Refusal::TooLarge); }

namespace {

FileRead open_judged(const std::filesystem::path& file, const FileKind& kind, Fd& opened, std::uint64_t& size,
                     bool follow) {
  // The type is judged before anything is opened: opening a FIFO for reading would wait for a
  // writer, and opening a device may do something of its own.
  struct stat st {};
  if ((follow ? ::stat(file.c_str(), &st) : ::lstat(file.c_str(), &st)) != 0)
    return refused(kind, FileRead::Refusal::System, errno);
  if (!follow && S_ISLNK(st.st_mode)) return refused(kind, FileRead::Refusal::System, ELOOP);
  if (FileRead r = judge(st, kind); !r.ok()) return r;
  Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (!fd) return refused(kind, FileRead::Refusal::System, errno);
  // What was opened may not be what was judged, if the path was replaced in between.
  if (::fstat(fd.get(), &st) != 0) return refused(kind, FileRead::Refusal::System, errno);
  FileRead r = judge(st, kind);
  if (!r.ok()) return r;
  opened = std::move(fd);
  size = static_cast<std::uint64_t>(st.st_size);
  return r;
}

}  // namespace

FileRead open_file(const std::filesystem::path& file, const FileKind& kind, Fd& opened, std::uint64_t& size) {
  return open_judged(file, kind, opened, size, true);
}

FileRead read_own_file(const std::filesystem::path& file, const FileKind& kind) {
  Fd fd;
  std::uint64_t size = 0;
  FileRead r = open_judged(file, kind, fd, size, false);
  if (!r.ok()) return r;
  return read_rest(fd.get(), 0, size, kind);
}

FileRead read_file(const std::filesystem::path& file, const FileKind& kind) {
  Fd fd;
  std::uint64_t size = 0;
  FileRead r = open_file(file, kind, fd, size);
  if (!r.ok()) return r;
  return read_rest(fd.get(), 0, size, kind);
}

FileRead read_checkout_file(const std::filesystem::path& file, const std::filesystem::path& checkout,
                            const FileKind& kind) {
  // A link may lead anywhere the program can read; what it leads to is not the repository's.
  const auto real_dir = real_path(checkout.empty() ? std::filesystem::path(".") : checkout);
  const auto real_file = real_path(file);
  if (!real_file) return refused(kind, FileRead::Refusal::System, errno);
  if (real_dir && !lies_inside(*real_file, *real_dir)) return refused(kind, FileRead::Refusal::OutOfCheckout);
  Fd fd;
  std::uint64_t size = 0;
  FileRead r = open_file(*real_file, kind, fd, size);
  if (!r.ok()) return r;
  // The file opened is the one judged inside, whatever moved since.
  if (real_dir) {
    auto opened = final_path_of(fd.get());
    if (!opened.ok() || !lies_inside(*opened, *real_dir)) return refused(kind, FileRead::Refusal::OutOfCheckout);
  }
  return read_rest(fd.get(), 0, size, kind);
}

FileRead read_descriptor(int fd, const FileKind& kind) { return read_rest(fd, std::nullopt, 0, kind); }

}  // namespace korvel::platform
