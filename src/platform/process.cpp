#include "platform/process.hpp"

#include "platform/contained.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace korvel::platform {

namespace {

std::string env_name(const std::string& entry) {
  auto eq = entry.find('=');
  return eq == std::string::npos ? entry : entry.substr(0, eq);
}

std::vector<std::string> child_environment(const ProcessSpec& spec) {
  std::vector<std::string> base;
  if (spec.env) {
    base = *spec.env;
  } else {
    for (char** e = environ; e && *e; ++e) base.emplace_back(*e);
  }
  if (spec.env_overrides.empty()) return base;
  std::vector<std::string> out;
  out.reserve(base.size() + spec.env_overrides.size());
  for (auto& entry : base) {
    if (!spec.env_overrides.count(env_name(entry))) out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : spec.env_overrides) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

// Writes the whole buffer to the pipe, then closes it. A child that stops reading
// early gives EPIPE here, never a SIGPIPE for the whole program; once the child has ended,
// `stop` ends the writer even when a grandchild keeps the pipe open without reading.
void write_all_and_close(Fd fd, std::string data, std::shared_ptr<std::atomic<bool>> stop) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  std::size_t done = 0;
  bool broken = false;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (stop->load()) break;
      pollfd p{fd.get(), POLLOUT, 0};
      ::poll(&p, 1, 10);
      continue;
    }
    broken = errno == EPIPE;
    break;
  }
  fd.reset();
  if (broken) {
    // Consume the SIGPIPE raised for this thread so it never reaches the program.
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
}

// Children started in a group of their own no longer get the terminal's Ctrl-C or its quit key; when this
// program is interrupted or terminated, it ends their groups before it ends itself.
constexpr int kGroupSlots = 64;
std::atomic<pid_t> live_groups[kGroupSlots];
std::once_flag handlers_once;

void end_groups_and_reraise(int sig) {
  for (auto& g : live_groups) {
    pid_t pgid = g.load();
    if (pgid > 0) ::kill(-pgid, SIGKILL);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void install_group_handlers() {
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;  // someone else's choice
    struct sigaction sa {};
    sa.sa_handler = end_groups_and_reraise;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

void register_group(pid_t pgid) {
  std::call_once(handlers_once, install_group_handlers);
  for (auto& g : live_groups) {
    pid_t empty = 0;
    if (g.compare_exchange_strong(empty, pgid)) return;
  }
}

void unregister_group(pid_t pgid) {
  for (auto& g : live_groups) {
    pid_t mine = pgid;
    if (g.compare_exchange_strong(mine, 0)) return;
  }
}

// An ignored SIGCHLD (or SA_NOCLDWAIT), inherited through exec from a launcher, makes the kernel
// reap every child at once: no exit code could be read, and a success would read as a failure.
// This program reaps its own children, so it takes the default back before starting one.
void take_back_child_reaping() {
  struct sigaction current {};
  if (::sigaction(SIGCHLD, nullptr, &current) != 0) return;
  const bool ignored = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
  const bool no_wait = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL &&
                       (current.sa_flags & SA_NOCLDWAIT) != 0;
  if (!ignored && !no_wait) return;  // the default already, or someone's own handler
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGCHLD, &dfl, nullptr);
}

}  // namespace

struct Child::StdinWriter {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

ChildExit exit_from_status(int status) {
  if (WIFSIGNALED(status)) return ChildExit::signaled(WTERMSIG(status));
  if (WIFEXITED(status)) return ChildExit::exited(WEXITSTATUS(status));
  return ChildExit::exited(status);
}

Result<Child> spawn(const ProcessSpec& spec, int* start_errno) {
  // The started child's ends of its output pipes, and its input written from a thread of its own.
  auto hand_over_pipes = [](Child& child, const ProcessSpec& spec, Pipe& out, Pipe& err, Pipe& in) {
    child.out_ = std::move(out.read);
    child.err_ = std::move(err.read);
    if (spec.stdin_data) {
      in.read.reset();
      child.stdin_ = new Child::StdinWriter;
      child.stdin_->thread =
          std::thread(write_all_and_close, std::move(in.write), *spec.stdin_data, child.stdin_->stop);
    }
  };
  std::string program = spec.argv.empty() ? std::string() : spec.argv.front();
  auto refuse = [&](int err) {
    if (start_errno) *start_errno = err;
    return error::io_error_owned(program, "run", error::os_error_text(err));
  };
  if (spec.argv.empty() || program.empty()) return refuse(ENOENT);
  take_back_child_reaping();

  Pipe out, err, in;
  if (int e = make_pipe(out)) return refuse(e);
  if (int e = make_pipe(err)) return refuse(e);
  if (spec.stdin_data) {
    if (int e = make_pipe(in)) return refuse(e);
  }

  if (spec.contain_descendants) {
    contained::Plan plan;
    const char* search = std::getenv("PATH");
    plan.candidates = contained::candidates_for(program, search);
    plan.argv = spec.argv;
    plan.env = child_environment(spec);
    if (spec.cwd) plan.cwd = spec.cwd->string();
    plan.own_group = spec.own_process_group;
    if (spec.remove_after && spec.remove_after->has_filename()) {
      plan.remove_parent = spec.remove_after->parent_path().string();
      plan.remove_name = spec.remove_after->filename().string();
    }
    plan.stdin_fd = spec.stdin_data ? in.read.get() : -1;
    plan.stdout_fd = out.write.get();
    plan.stderr_fd = err.write.get();
    contained::Started started;
    if (int e = contained::start(plan, started)) return refuse(e);
    Child child;
    child.pid_ = started.child;
    child.own_group_ = false;  // the keeper ends the tree, the group with it
    child.keeper_ = started.keeper;
    child.control_ = std::move(started.control);
    child.status_ = std::move(started.status);
    hand_over_pipes(child, spec, out, err, in);
    return child;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.stdin_data) {
    posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  std::string cwd;
  if (spec.cwd) {
    cwd = spec.cwd->string();
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  // Dispositions this program may have set to "ignore" must not leak into the child.
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2, SIGTTIN, SIGTTOU})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<std::string> env = child_environment(spec);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = spec.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // A group of its own is known to the interrupt handlers before an interrupt can be handled
  // here: the signals wait, blocked on this thread, until the group is registered.
  sigset_t interrupts, before;
  sigemptyset(&interrupts);
  for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&interrupts, s);
  if (spec.own_process_group) {
    std::call_once(handlers_once, install_group_handlers);
    pthread_sigmask(SIG_BLOCK, &interrupts, &before);
  }
  pid_t pid = -1;
  int rc = program.find('/') != std::string::npos
               ? posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
               : posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spec.own_process_group) {
    if (rc == 0) register_group(pid);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  if (rc != 0) return refuse(rc);

  Child child;
  child.pid_ = pid;
  child.own_group_ = spec.own_process_group;
  child.pidfd_ = Fd(open_pidfd(pid));
  hand_over_pipes(child, spec, out, err, in);
  return child;
}

Child::~Child() {
  if (pid_ > 0 && !exit_) kill_and_wait();
  end_descendants();
  finish_stdin();
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      own_group_(o.own_group_),
      exit_unknown_(o.exit_unknown_),
      keeper_(std::exchange(o.keeper_, -1)),
      control_(std::move(o.control_)),
      status_(std::move(o.status_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      pidfd_(std::move(o.pidfd_)),
      exit_(std::move(o.exit_)),
      stdin_(std::exchange(o.stdin_, nullptr)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0 && !exit_) kill_and_wait();
    end_descendants();
    finish_stdin();
    pid_ = std::exchange(o.pid_, -1);
    own_group_ = o.own_group_;
    exit_unknown_ = o.exit_unknown_;
    keeper_ = std::exchange(o.keeper_, -1);
    control_ = std::move(o.control_);
    status_ = std::move(o.status_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    pidfd_ = std::move(o.pidfd_);
    exit_ = std::move(o.exit_);
    stdin_ = std::exchange(o.stdin_, nullptr);
  }
  return *this;
}

void Child::finish_stdin() {
  if (!stdin_) return;
  // The child has ended: what it did not read is dropped.
  stdin_->stop->store(true);
  if (stdin_->thread.joinable()) stdin_->thread.join();
  delete stdin_;
  stdin_ = nullptr;
}

// The keeper's report of the child's end, waited for at most `timeout_ms` (-1: without a limit).
std::optional<ChildExit> Child::read_report(int timeout_ms) {
  for (;;) {
    pollfd p{status_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return std::nullopt;
    break;
  }
  std::int32_t message[2] = {0, 0};
  std::size_t got = 0;
  while (got < sizeof message) {
    ssize_t n = ::read(status_.get(), reinterpret_cast<char*>(message) + got, sizeof message - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == sizeof message && message[0] == contained::kExited) {
    exit_ = exit_from_status(message[1]);
  } else {
    // The keeper ended without a word: the child is gone, how it ended is not known.
    exit_ = ChildExit::exited(-1);
    exit_unknown_ = true;
  }
  if (stdin_) finish_stdin();
  return exit_;
}

std::optional<ChildExit> Child::try_reap(bool block) {
  if (exit_) return exit_;
  if (pid_ <= 0) return std::nullopt;
  if (keeper_ > 0) return read_report(block ? -1 : 0);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_) {
      exit_ = exit_from_status(status);
      if (own_group_) unregister_group(pid_);
      pidfd_.reset();
      if (stdin_) finish_stdin();
      return exit_;
    }
    if (r == 0) return std::nullopt;
    if (errno == EINTR) continue;
    // Reaped elsewhere or never ours: nothing more can be learned.
    exit_ = ChildExit::exited(-1);
    if (own_group_) unregister_group(pid_);
    return exit_;
  }
}

std::optional<ChildExit> Child::wait_until(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  auto backoff = milliseconds(1);
  for (;;) {
    if (auto e = try_reap(false)) return e;
    auto now = steady_clock::now();
    if (now >= deadline) return std::nullopt;
    auto left = duration_cast<milliseconds>(deadline - now) + milliseconds(1);
    if (keeper_ > 0) {
      int wait_ms = left > milliseconds(60000) ? 60000 : static_cast<int>(left.count());
      if (auto e = read_report(wait_ms)) return e;
    } else if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      int wait_ms = left > milliseconds(60000) ? 60000 : static_cast<int>(left.count());
      ::poll(&p, 1, wait_ms);
    } else {
      std::this_thread::sleep_for(std::min<milliseconds>(backoff, left));
      backoff = std::min<milliseconds>(backoff * 2, milliseconds(20));
    }
  }
}

ChildExit Child::wait() {
  if (auto e = try_reap(true)) return *e;
  return ChildExit::exited(-1);
}

void Child::kill() {
  if (pid_ <= 0 || exit_) return;
  if (keeper_ > 0) {
    // The keeper kills the child, reports its end, then ends the rest of the tree.
    const char end = 'k';
    ssize_t n = ::write(control_.get(), &end, 1);
    (void)n;
    return;
  }
  if (own_group_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

ChildExit Child::kill_and_wait() {
  kill();
  return wait();
}

void Child::end_descendants(std::chrono::milliseconds bound) {
  if (keeper_ <= 0) return;
  control_.reset();  // end of file tells the keeper to end the tree
  // The keeper closes its end of the status pipe as it exits, once the tree is empty.
  const auto until = std::chrono::steady_clock::now() + bound;
  bool ended = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{status_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[64];
    ssize_t n = ::read(status_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) continue;  // a report nobody waited for
    ended = true;
    break;
  }
  // The child's pid is not this program's to signal or wait for once its keeper is gone.
  if (!exit_) {
    exit_ = ChildExit::exited(-1);
    exit_unknown_ = true;
  }
  // A keeper past its bound is left to finish on its own; it is reaped when it has.
  if (ended) {
    while (::waitpid(keeper_, nullptr, 0) < 0 && errno == EINTR) {
    }
  } else {
    ::waitpid(keeper_, nullptr, WNOHANG);
  }
  status_.reset();
  keeper_ = -1;
}

namespace {

// A file that can be started: a regular file (links followed) with the execute bit this
// process may use; a directory or an unreadable entry is passed over.
bool startable_file(const std::filesystem::path& candidate) {
  struct stat st;
  return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_git_on_path(std::string_view search_path) {
  // Each directory is asked for every name before the next directory is asked.
  static constexpr const char* kNames[] = {"git.exe", "git.cmd", "git.bat", "git"};
  for (;;) {
    std::size_t colon = search_path.find(':');
    std::string_view entry = search_path.substr(0, colon);
    std::filesystem::path d = entry.empty() ? std::filesystem::path(".") : std::filesystem::path(std::string(entry));
    for (const char* name : kNames) {
      std::filesystem::path candidate = d / name;
      if (!startable_file(candidate)) continue;
      std::error_code ec;
      std::filesystem::path abs = std::filesystem::absolute(candidate, ec);
      if (ec) return std::nullopt;
      return abs;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(colon + 1);
  }
}

const std::string& locate_git() {
  static std::once_flag once;
  static std::string located;
  std::call_once(once, [] {
    located = "git";
    const char* path = std::getenv("PATH");
    if (!path) return;
    if (auto found = find_git_on_path(path)) located = found->string();
  });
  return located;
}

}  // namespace korvel::platform
