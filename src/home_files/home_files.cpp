#include "home_files/home_files.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "ids/ids.hpp"
#include "platform/own_file.hpp"
#include "platform/fd.hpp"
#include "platform/system.hpp"
#include "text/quote.hpp"
#include "text/text.hpp"
#include "utf8/utf8.hpp"

namespace korvel::home_files {

namespace fs = std::filesystem;

namespace {

// The directory a home path names, links resolved; the path as given when that cannot be told.
// Asked for by every path under the home, so the last answer is kept.
fs::path final_home(const fs::path& home) {
  static std::mutex mutex;
  static fs::path asked, answered;
  std::lock_guard lock(mutex);
  if (asked != home || answered.empty()) {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(home, ec);
    asked = home;
    answered = ec || real.empty() ? home : std::move(real);
  }
  return answered;
}

// Every path stored under the home is built from it, and a record is read back from anywhere: a
// relative home is taken against the working directory once, here, so nothing relative is kept.
Result<fs::path> absolute_home(const fs::path& home, std::string_view what) {
  fs::path whole = home;
  if (!home.is_absolute()) {
    std::error_code ec;
    whole = fs::absolute(home, ec);
    if (ec)
      return Error::InvalidInput(std::string(what) + " " + text::quoted(home.string()) +
                                 " is relative and the working directory cannot be read (" + ec.message() +
                                 "); give it an absolute path");
  }
  // One home reached by two spellings (through a link, or with "." or ".." in it) must give one
  // set of records, places and lock names: the home is the directory it names, links resolved.
  whole = final_home(whole);
  // "rel/." and "rel/" name the same directory as "rel".
  while (!whole.has_filename() || whole.filename() == ".") {
    fs::path parent = whole.parent_path();
    if (parent == whole) break;
    whole = std::move(parent);
  }
  return whole;
}

// A home that is there but no directory (a file, /dev/null) would make every record look absent:
// it is refused, saying what it is, before anything is read from it.
Result<fs::path> existing_directory(fs::path home, std::string_view named, std::string_view advice) {
  struct stat st {};
  if (::stat(home.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return home;
    return Error::InvalidInput(fmt::format("{} {}, which is {}, not a directory; {}", named, text::quoted(home.string()),
                                           platform::type_of(st.st_mode), advice));
  }
  if (errno == ENOTDIR)
    return Error::InvalidInput(fmt::format("{} {}, which lies inside something that is not a directory; {}", named,
                                           text::quoted(home.string()), advice));
  return home;  // not there yet: each writer creates what it writes
}

}  // namespace

Result<fs::path> home_dir() {
  // Records, lock names and the paths handed to git all carry the home as text: a path that is
  // not UTF-8 would be renamed on the way and git would work in some other directory.
  if (auto home = platform::get_env("KORVEL_HOME")) {
    if (home->empty()) return Error::InvalidInput("KORVEL_HOME is set but empty; unset it or give it a directory");
    if (!utf8::valid(*home)) {
      return Error::InvalidInput("KORVEL_HOME is not valid UTF-8 (" + text::quoted(*home) +
                                 "); give it a directory whose path is");
    }
    KORVEL_TRY_ASSIGN(fs::path whole, absolute_home(*home, "KORVEL_HOME"));
    return existing_directory(std::move(whole), "KORVEL_HOME names", "give it a directory");
  }
  if (auto profile = platform::user_profile_dir()) {
    if (!utf8::valid(*profile)) {
      return Error::InvalidInput("the home directory " + text::quoted(*profile) +
                                 " is not valid UTF-8; set KORVEL_HOME to a directory whose path is");
    }
    KORVEL_TRY_ASSIGN(fs::path whole, absolute_home(fs::path(*profile) / ".korvel", "the home directory"));
    return existing_directory(std::move(whole), "the home directory is", "set KORVEL_HOME to a directory");
  }
  return Error::InvalidInput("cannot find a home directory; set KORVEL_HOME to a directory");
}

Result<fs::path> workspaces_dir() {
  KORVEL_TRY_ASSIGN(fs::path home, home_dir());
  return home / "workspaces";
}

Result<void> create_dir_all(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    // A racing creator is fine as long as a directory is there now.
    std::error_code ec2;
    if (fs::is_directory(dir, ec2)) return ok();
    return error::io_error("create", dir.string(), ec);
  }
  return ok();
}

fs::path expand_tilde(std::string_view text) {
  if (text.size() >= 2 && text.substr(0, 2) == "~/") {
    if (auto profile = platform::user_profile_dir()) return fs::path(*profile) / fs::path(std::string(text.substr(2)));
  }
  return fs::path(std::string(text));
}

fs::path temporary_sibling(const fs::path& target) {
  std::string name = target.filename().string();
  if (name.empty()) name = "file";
  name = utf8::lossy(name);
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  return parent / ("." + name + "." + ids::unique_suffix());
}

namespace {

int write_whole(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

Result<void> write_atomically(const fs::path& target, std::string_view bytes) {
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  KORVEL_TRY(create_dir_all(parent));

  fs::path temp = temporary_sibling(target);
  {
    // A fresh name, made here and nowhere else: whatever already stands there is not written through.
    int fd = platform::open_own_file(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return error::io_error_owned(target.string(), "write", platform::open_failure_text(-fd));
    platform::Fd file(fd);
    // A write that cannot finish (a full disk, a quota, a file-size limit) takes its temporary file
    // with it, and names the file it was to replace, which keeps its old content.
    auto failed = [&](int e) {
      file.reset();
      ::unlink(temp.c_str());
      return error::io_error_errno("write", target.string(), e);
    };
    if (int e = write_whole(file.get(), bytes)) return failed(e);
    // Flushed before the rename, so a crash or power loss cannot leave a renamed but empty file.
    if (::fsync(file.get()) != 0) return failed(errno);
    int fd_raw = file.release();
    if (::close(fd_raw) != 0 && errno != EINTR) {
      const int e = errno;
      ::unlink(temp.c_str());
      return error::io_error_errno("write", target.string(), e);
    }
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return error::io_error_errno("replace", target.string(), e);
  }
  return ok();
}

}  // namespace korvel::home_files
