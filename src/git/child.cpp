#include "git/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

extern char** environ;

namespace korvel::git::child {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Reads what is available; false once the stream is closed or failed.
bool drain(int fd, std::string& into, std::vector<std::string>& problem) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    if (problem.empty()) problem.push_back(std::strerror(errno));
    return false;
  }
}

}  // namespace

std::string seconds_text(std::chrono::nanoseconds limit) {
  double s = static_cast<double>(limit.count()) / 1e9;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, s, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Outcome run(const Spec& spec) {
  Outcome result;
  const auto start = std::chrono::steady_clock::now();

  std::map<std::string, std::string> env;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string name = kv.substr(0, eq);
    if (!env.count(name)) order.push_back(name);
    env[name] = kv.substr(eq + 1);
  }
  for (const auto& name : spec.unset) env.erase(name);
  for (const auto& [k, v] : spec.set) {
    if (!env.count(k)) order.push_back(k);
    env[k] = v;
  }
  std::vector<std::string> env_strings;
  for (const auto& name : order) {
    auto it = env.find(name);
    if (it != env.end()) env_strings.push_back(name + "=" + it->second);
  }
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings;
  argv_strings.push_back(spec.program);
  for (const auto& a : spec.args) argv_strings.push_back(a);
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.err_no = errno;
    return result;
  }
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.err_no = errno;
    return result;
  }
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  std::string dir_text;
  if (spec.dir) {
    dir_text = spec.dir->string();
    posix_spawn_file_actions_addchdir_np(&actions, dir_text.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = spec.program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data())
               : ::posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  out_w.reset();
  err_w.reset();
  if (rc != 0) {
    result.err_no = rc;
    return result;
  }
  ::fcntl(out_r.fd, F_SETFL, O_NONBLOCK);
  ::fcntl(err_r.fd, F_SETFL, O_NONBLOCK);

  Finished f;
  bool out_open = true, err_open = true;
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      result.fail = Fail::Collect;
      result.err_no = errno;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return result;
    }
    auto now = std::chrono::steady_clock::now();
    if (now - start >= spec.limit) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      result.fail = Fail::TimedOut;
      result.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      return result;
    }
    pollfd fds[2];
    int n = 0;
    if (out_open) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_open) fds[n++] = {err_r.fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(spec.limit - (now - start)).count() + 1;
    int wait_ms = static_cast<int>(left < 10 ? left : 10);
    if (n > 0) {
      ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    } else {
      ::usleep(static_cast<useconds_t>(wait_ms) * 1000);
    }
    if (out_open) out_open = drain(out_r.fd, f.out, f.out_problem);
    if (err_open) err_open = drain(err_r.fd, f.err, f.err_problem);
  }
  // The child has ended: take what is left in the pipes, but never wait for a grandchild that
  // still holds them open.
  if (out_open) drain(out_r.fd, f.out, f.out_problem);
  if (err_open) drain(err_r.fd, f.err, f.err_problem);
  if (WIFEXITED(status)) f.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) f.code = 128 + WTERMSIG(status);
  else f.code = -1;
  result.done = std::move(f);
  return result;
}

}  // namespace korvel::git::child
