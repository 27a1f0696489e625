#include "platform/contained.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

namespace korvel::platform::contained {

namespace {

// Everything from here to the end of the namespace runs in the keeper or in the child between
// fork and exec, copies of a program that may have other threads: system calls only, no
// allocation, no locks, no library state.

void report(int status_fd, int tag, int value) {
  std::int32_t message[2] = {tag, value};
  const char* p = reinterpret_cast<const char*>(message);
  std::size_t left = sizeof message;
  while (left > 0) {
    ssize_t n = ::write(status_fd, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // nobody reads any more
    }
  }
}

// Writes the decimal digits of `value` at `out`; the end of what was written.
char* put_number(char* out, long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// SIGKILL to every process whose parent is the keeper, read from the keeper's list of children.
// False when that list cannot be read.
bool kill_listed_children(pid_t self) {
  char path[64] = "/proc/self/task/";
  char* end = put_number(path + std::strlen(path), self);
  std::memcpy(end, "/children", sizeof "/children");
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  long pid = 0;
  bool in_number = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
        in_number = true;
      } else {
        if (in_number && pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
        pid = 0;
        in_number = false;
      }
    }
  }
  if (in_number && pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
  ::close(fd);
  return true;
}

// The parent process id from a /proc/{pid}/stat text: the second field after the command name,
// whose parentheses may enclose anything, so it is read after the last one.
long parent_in_stat(const char* text, ssize_t n) {
  ssize_t close = -1;
  for (ssize_t i = 0; i < n; ++i)
    if (text[i] == ')') close = i;
  if (close < 0) return -1;
  ssize_t i = close + 1;
  while (i < n && text[i] == ' ') ++i;
  while (i < n && text[i] != ' ') ++i;  // the state
  while (i < n && text[i] == ' ') ++i;
  long ppid = 0;
  bool any = false;
  while (i < n && text[i] >= '0' && text[i] <= '9') {
    ppid = ppid * 10 + (text[i++] - '0');
    any = true;
  }
  return any ? ppid : -1;
}

// Calls visit(name) for each entry of the open directory `dir`, read straight from the kernel
// into `buffer`: nothing is allocated, so the keeper may walk a directory after a fork.
template <class Visit>
void each_entry(int dir, char* buffer, std::size_t size, Visit visit) {
  struct Entry {
    std::uint64_t ino;
    std::int64_t next;
    unsigned short length;
    unsigned char type;
    char name[1];
  };
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (long off = 0; off < n;) {
      const auto* e = reinterpret_cast<const Entry*>(buffer + off);
      off += e->length;
      visit(static_cast<const char*>(e->name));
    }
  }
}

// The same by reading every process's parent, where the list of children is not kept.
void kill_scanned_children(pid_t self) {
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char entries[8192];
  each_entry(dir, entries, sizeof entries, [self](const char* name) {
    if (name[0] < '0' || name[0] > '9') return;
    char path[64] = "/proc/";
    char* end = path + 6;
    std::size_t len = std::strlen(name);
    if (len > 20) return;
    std::memcpy(end, name, len);
    std::memcpy(end + len, "/stat", sizeof "/stat");
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char stat[512];
    ssize_t got = ::read(fd, stat, sizeof stat);
    ::close(fd);
    if (got <= 0 || parent_in_stat(stat, got) != self) return;
    long pid = 0;
    for (const char* c = name; *c; ++c) pid = pid * 10 + (*c - '0');
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  });
  ::close(dir);
}

// Ends every process below the keeper: each child is killed, and what a killed process had
// started comes to the keeper in turn, until the keeper has no child left.
void end_tree(pid_t child, bool& child_reported, int status_fd) {
  const pid_t self = ::getpid();
  for (;;) {
    if (!kill_listed_children(self)) kill_scanned_children(self);
    int status = 0;
    pid_t r = ::waitpid(-1, &status, __WALL);
    if (r > 0) {
      if (r == child && !child_reported) {
        report(status_fd, kExited, status);
        child_reported = true;
      }
      continue;
    }
    if (errno == EINTR) continue;
    return;  // no child left
  }
}

// Removes the entry `name` of the directory `parent`, a directory with everything in it.
// Nothing runs below the keeper any more, so nothing writes here while this walks.
void remove_entry(int parent, const char* name, int depth) {
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return;
  if (depth > 48) return;
  for (int pass = 0; pass < 3; ++pass) {
    int dir = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0 && errno == EACCES) {
      // A directory the probe made unreadable is made readable to be emptied.
      ::fchmodat(parent, name, 0700, 0);
      dir = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (dir < 0) return;
    ::fchmod(dir, 0700);
    alignas(8) char entries[2048];
    each_entry(dir, entries, sizeof entries, [dir, depth](const char* entry) {
      if (entry[0] == '.' && (entry[1] == '\0' || (entry[1] == '.' && entry[2] == '\0'))) return;
      remove_entry(dir, entry, depth + 1);
    });
    ::close(dir);
    if (::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return;
    if (errno != ENOTEMPTY && errno != EEXIST) return;
  }
}

void close_all_but(const int* keep, int count) {
  // The kept descriptors in rising order, then everything between and after them closed.
  int sorted[8];
  for (int i = 0; i < count; ++i) sorted[i] = keep[i];
  for (int i = 1; i < count; ++i)
    for (int j = i; j > 0 && sorted[j - 1] > sorted[j]; --j) {
      int t = sorted[j];
      sorted[j] = sorted[j - 1];
      sorted[j - 1] = t;
    }
  unsigned from = 0;
  auto close_between = [](unsigned lo, unsigned hi) {
    if (lo > hi) return;
    if (::syscall(SYS_close_range, lo, hi, 0) == 0) return;
    for (unsigned fd = lo; fd <= hi && fd < 65536; ++fd) ::close(static_cast<int>(fd));
  };
  for (int i = 0; i < count; ++i) {
    if (sorted[i] < 0) continue;
    if (static_cast<unsigned>(sorted[i]) > from) close_between(from, static_cast<unsigned>(sorted[i]) - 1);
    from = static_cast<unsigned>(sorted[i]) + 1;
  }
  close_between(from, ~0U);
}

struct Arrays {
  char* const* candidates;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  bool own_group;
  const char* remove_parent;  // nullptr: nothing to remove
  const char* remove_name;
};

[[noreturn]] void leave(const Arrays& a) {
  if (a.remove_parent) {
    int parent = ::open(a.remove_parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent >= 0) {
      remove_entry(parent, a.remove_name, 0);
      ::close(parent);
    }
  }
  ::_exit(0);
}

[[noreturn]] void run_child(const Arrays& a, pid_t keeper, int in, int out, int err, int error_pipe) {
  // A keeper that is itself killed takes the child with it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (::getppid() != keeper) ::_exit(127);
  if (a.own_group) ::setpgid(0, 0);
  // Above the standard three first, so that no source is overwritten by another's move.
  int in_high = in >= 0 ? ::fcntl(in, F_DUPFD_CLOEXEC, 10) : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out_high = ::fcntl(out, F_DUPFD_CLOEXEC, 10);
  int err_high = ::fcntl(err, F_DUPFD_CLOEXEC, 10);
  int e = 0;
  if (in_high < 0 || out_high < 0 || err_high < 0 || ::dup2(in_high, 0) < 0 || ::dup2(out_high, 1) < 0 ||
      ::dup2(err_high, 2) < 0)
    e = errno;
  // A stream that was already in its place kept its close-on-exec flag through dup2.
  for (int fd = 0; e == 0 && fd <= 2; ++fd)
    if (::fcntl(fd, F_SETFD, 0) != 0) e = errno;
  if (e == 0 && a.cwd && ::chdir(a.cwd) != 0) e = errno;
  if (e == 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGPIPE, &dfl, nullptr);
    bool denied = false;
    e = ENOENT;
    for (char* const* c = a.candidates; *c; ++c) {
      ::execve(*c, a.argv, a.envp);
      e = errno;
      if (e == EACCES) {
        denied = true;
        continue;
      }
      if (e == ENOENT || e == ENOTDIR || e == ESTALE || e == ENODEV || e == ETIMEDOUT) continue;
      break;
    }
    if (denied && (e == ENOENT || e == ENOTDIR || e == ESTALE || e == ENODEV || e == ETIMEDOUT)) e = EACCES;
  }
  ssize_t ignored = ::write(error_pipe, &e, sizeof e);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void run_keeper(const Arrays& a, int control, int status, int in, int out, int err) {
  // The program's handlers and blocked signals are not the keeper's; a reader that went away
  // is an error here, never a signal.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  struct sigaction ign = dfl;
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Out of the terminal's reach: the keeper ends when this program does, not before it.
  ::setpgid(0, 0);
  // Named apart from this program, so that what looks for the program among a child's ancestors
  // does not take the keeper for it.
  ::prctl(PR_SET_NAME, "korvel-keeper", 0, 0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  const int keep[5] = {control, status, in, out, err};
  close_all_but(keep, 5);
  // The lowest descriptors are taken, so that none opened from here on is one the child's
  // standard streams are moved onto.
  for (;;) {
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) break;
    if (fd > 2) {
      ::close(fd);
      break;
    }
  }

  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) {
    report(status, kNotStarted, errno);
    leave(a);
  }
  const pid_t self = ::getpid();
  pid_t child = ::fork();
  if (child == 0) {
    ::close(error_pipe[0]);
    ::close(control);
    ::close(status);
    run_child(a, self, in, out, err, error_pipe[1]);
  }
  const int fork_error = errno;
  ::close(error_pipe[1]);
  if (in >= 0) ::close(in);
  ::close(out);
  ::close(err);
  if (child < 0) {
    report(status, kNotStarted, fork_error);
    leave(a);
  }
  int start_error = 0;
  for (;;) {
    ssize_t n = ::read(error_pipe[0], &start_error, sizeof start_error);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof start_error)) start_error = 0;
    break;
  }
  ::close(error_pipe[0]);
  if (start_error != 0) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    report(status, kNotStarted, start_error);
    leave(a);
  }
  report(status, kStarted, child);

  long child_fd = -1;
#ifdef SYS_pidfd_open
  child_fd = ::syscall(SYS_pidfd_open, child, 0);
#endif
  bool reported = false;
  for (;;) {
    pollfd fds[2] = {{control, POLLIN, 0}, {static_cast<int>(child_fd), POLLIN, 0}};
    const int count = child_fd >= 0 && !reported ? 2 : 1;
    // Without a way to be told of the child's end, it is looked for often.
    const int wait_ms = child_fd >= 0 || reported ? 1000 : 10;
    int ready = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
    // What ended below is reaped as it ends, the child's end reported.
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(-1, &st, WNOHANG | __WALL);
      if (r <= 0) break;
      if (r == child && !reported) {
        report(status, kExited, st);
        reported = true;
      }
    }
    if (ready > 0 && fds[0].revents != 0) {
      char c;
      ssize_t n = ::read(control, &c, 1);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      break;  // told to end, or this program has ended
    }
  }
  end_tree(child, reported, status);
  leave(a);
}

std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> candidates_for(const std::string& program, const char* search_path) {
  if (program.find('/') != std::string::npos) return {program};
  std::vector<std::string> out;
  std::string_view rest = search_path ? search_path : "/bin:/usr/bin";
  for (;;) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

int start(const Plan& plan, Started& out) {
  Pipe control, status;
  if (int e = make_pipe(control)) return e;
  if (int e = make_pipe(status)) return e;
  std::vector<char*> candidates = pointers(plan.candidates);
  std::vector<char*> argv = pointers(plan.argv);
  std::vector<char*> envp = pointers(plan.env);
  const bool removes = !plan.remove_parent.empty() && !plan.remove_name.empty();
  const Arrays arrays{candidates.data(),
                      argv.data(),
                      envp.data(),
                      plan.cwd.empty() ? nullptr : plan.cwd.c_str(),
                      plan.own_group,
                      removes ? plan.remove_parent.c_str() : nullptr,
                      removes ? plan.remove_name.c_str() : nullptr};

  // No handler of this program may run in the keeper before it has taken the defaults back.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  pid_t keeper = ::fork();
  if (keeper == 0)
    run_keeper(arrays, control.read.get(), status.write.get(), plan.stdin_fd, plan.stdout_fd, plan.stderr_fd);
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (keeper < 0) return fork_error;
  control.read.reset();
  status.write.reset();

  std::int32_t message[2] = {0, 0};
  std::size_t got = 0;
  while (got < sizeof message) {
    ssize_t n = ::read(status.read.get(), reinterpret_cast<char*>(message) + got, sizeof message - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof message || message[0] != kStarted) {
    while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (got == sizeof message && message[0] == kNotStarted && message[1] != 0) return message[1];
    return ECHILD;
  }
  out.keeper = keeper;
  out.child = static_cast<pid_t>(message[1]);
  out.control = std::move(control.write);
  out.status = std::move(status.read);
  return 0;
}

}  // namespace korvel::platform::contained
