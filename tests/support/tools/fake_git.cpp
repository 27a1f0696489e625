// A stand-in for `git`, put first on PATH under the name "git" (a link to this program).
// Scripted by environment variables; every call is recorded when FAKE_GIT_LOG names a file.
//   FAKE_GIT_REAL           the real git, run for every call the script does not take over
//   FAKE_GIT_LOG            append "<pid>\tstart\t<ns>\t<args joined by 0x1f>", then
//                           "<pid>\tdir\t<working directory>" and, once the call is done
//                           (before exit), "<pid>\tend\t<ns>"
//   FAKE_GIT_ONLY           the script below applies only to calls whose argument words begin
//                           with these words (separated by single spaces); a final "*"
//                           makes it a plain prefix of the words joined with spaces
//   FAKE_GIT_SLEEP          seconds to sleep first (fractions allowed)
//   FAKE_GIT_GRANDCHILD     seconds a forked grandchild keeps standard output and error open
//   FAKE_GIT_GRANDCHILD_WRITES  "1": the grandchild writes to standard output all that time
//   FAKE_GIT_GRANDCHILD_PID file that receives the grandchild's process id
//   FAKE_GIT_STDOUT_HEX, FAKE_GIT_STDERR_HEX  bytes to print, as hexadecimal digits
//   FAKE_GIT_EXIT           exit with this code instead of running the real git (implied 0 when
//                           either output is scripted)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

void write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string unhex(const char* hex) {
  std::string out;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void log_line(const std::string& line) {
  const char* path = env("FAKE_GIT_LOG");
  if (!path) return;
  // One write per line on an O_APPEND descriptor: lines of concurrent calls never mix.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, line + "\n");
  ::close(fd);
}

void sleep_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

[[noreturn]] void finish(int code) {
  log_line(std::to_string(::getpid()) + "\tend\t" + std::to_string(now_ns()));
  std::_Exit(code);
}

void start_grandchild(double seconds) {
  pid_t pid = ::fork();
  if (pid != 0) return;
  if (const char* file = env("FAKE_GIT_GRANDCHILD_PID")) {
    int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      write_all(fd, std::to_string(::getpid()));
      ::close(fd);
    }
  }
  const bool writing = env("FAKE_GIT_GRANDCHILD_WRITES") && std::string(env("FAKE_GIT_GRANDCHILD_WRITES")) == "1";
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::string chunk(512, 'g');
  while (std::chrono::steady_clock::now() < end) {
    if (writing) {
      write_all(1, chunk);
      sleep_seconds(0.001);
    } else {
      sleep_seconds(0.02);
    }
  }
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string joined;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) joined.push_back('\x1f');
    joined += argv[i];
  }
  log_line(std::to_string(::getpid()) + "\tstart\t" + std::to_string(now_ns()) + "\t" + joined);
  {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) log_line(std::to_string(::getpid()) + "\tdir\t" + cwd);
  }

  const char* only = env("FAKE_GIT_ONLY");
  std::string spaced;
  for (int i = 1; i < argc; ++i) spaced += (i > 1 ? " " : "") + std::string(argv[i]);
  std::string want = only ? only : "";
  const bool scripted = !only || (!want.empty() && want.back() == '*'
                                      ? spaced.rfind(want.substr(0, want.size() - 1), 0) == 0
                                      : (spaced + " ").rfind(want + " ", 0) == 0);
  if (scripted) {
    if (const char* s = env("FAKE_GIT_GRANDCHILD")) start_grandchild(std::atof(s));
    if (const char* s = env("FAKE_GIT_SLEEP")) sleep_seconds(std::atof(s));
    const char* out = env("FAKE_GIT_STDOUT_HEX");
    const char* err = env("FAKE_GIT_STDERR_HEX");
    if (out) write_all(1, unhex(out));
    if (err) write_all(2, unhex(err));
    if (const char* code = env("FAKE_GIT_EXIT")) finish(std::atoi(code));
    if (out || err) finish(0);
  }

  const char* real = env("FAKE_GIT_REAL");
  if (!real) {
    write_all(2, "fake git: FAKE_GIT_REAL is not set\n");
    finish(127);
  }
  std::vector<char*> args;
  args.push_back(const_cast<char*>(real));
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, real, nullptr, nullptr, args.data(), environ) != 0) finish(127);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  finish(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}
