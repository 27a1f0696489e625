// A child for the process, pipe, lock and atomic-write tests. One mode per run:
//   write OUT ERR CODE      write OUT bytes to stdout and ERR to stderr, interleaved; exit CODE
//   sleep MS                sleep, then exit 0
//   signal N                raise signal N
//   grandchild MS1 MS2 W    leave a grandchild holding both pipes for MS2 ms (writing
//                           all the time when W is 1), or until nobody reads its standard
//                           output; the child itself exits after MS1 ms
//   cat                     copy stdin to stdout
//   env NAME                print the variable's value, or "<unset>"
//   pwd                     print the working directory
//   pgid                    print "same" when in the parent's process group, else "own"
//   lock NAME MODE MS       hold the named lock (MODE shared|exclusive|blocking) for MS ms;
//                           prints "locked" once held, "busy" when not granted
//   spawn-group             start "sleep 20000" of this tool in a group of its own, print its
//                           pid, then sleep until killed
//   atomic-loop PATH        replace PATH again and again with 1 MiB of 'a' or 'b', forever
#include <csignal>
#include <poll.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include "home_files/home_files.hpp"
#include "locks/locks.hpp"
#include "platform/process.hpp"

namespace {

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  std::string mode = argv[1];
  if (mode == "write" && argc == 5) {
    size_t out = std::strtoull(argv[2], nullptr, 10), err = std::strtoull(argv[3], nullptr, 10);
    std::string chunk(4096, 'o'), echunk(4096, 'e');
    while (out > 0 || err > 0) {
      size_t a = std::min(out, chunk.size()), b = std::min(err, echunk.size());
      write_all(1, chunk.data(), a);
      write_all(2, echunk.data(), b);
      out -= a;
      err -= b;
    }
    return std::atoi(argv[4]);
  }
  if (mode == "sleep" && argc == 3) {
    sleep_ms(std::atol(argv[2]));
    return 0;
  }
  if (mode == "signal" && argc == 3) {
    int sig = std::atoi(argv[2]);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    return 101;
  }
  if (mode == "grandchild" && argc == 5) {
    long child_ms = std::atol(argv[2]), grand_ms = std::atol(argv[3]);
    bool writing = std::string(argv[4]) == "1";
    pid_t pid = fork();
    if (pid == 0) {
      // Leaves early once nobody reads the pipe any more, so that a long hold does not outlive
      // the test that asked for it.
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(grand_ms);
      while (std::chrono::steady_clock::now() < end) {
        if (writing) {
          if (::write(1, "g", 1) != 1) _exit(0);
          sleep_ms(1);
        } else {
          pollfd out{1, 0, 0};
          if (::poll(&out, 1, 20) > 0 && (out.revents & POLLERR)) _exit(0);
        }
      }
      _exit(0);
    }
    write_all(1, "child\n", 6);
    sleep_ms(child_ms);
    return 0;
  }
  if (mode == "cat") {
    char buf[8192];
    ssize_t n;
    while ((n = ::read(0, buf, sizeof buf)) > 0) write_all(1, buf, static_cast<size_t>(n));
    return 0;
  }
  if (mode == "env" && argc == 3) {
    const char* v = std::getenv(argv[2]);
    std::printf("%s", v ? v : "<unset>");
    return 0;
  }
  if (mode == "pwd") {
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) return 102;
    std::printf("%s", buf);
    return 0;
  }
  if (mode == "pgid") {
    std::printf("%s", getpgrp() == getpgid(getppid()) ? "same" : "own");
    return 0;
  }
  if (mode == "lock" && argc == 5) {
    std::string how = argv[3];
    std::optional<korvel::locks::LockGuard> guard;
    if (how == "blocking") {
      auto r = korvel::locks::acquire(argv[2]);
      if (!r.ok()) {
        std::printf("%s\n", r.error().fmt().c_str());
        return 3;
      }
      guard = std::move(*r);
    } else {
      auto r = korvel::locks::try_lock(argv[2], how == "shared");
      if (!r.ok()) {
        std::printf("%s\n", r.error().fmt().c_str());
        return 2;
      }
      if (!r->has_value()) {
        std::printf("busy\n");
        return 1;
      }
      guard = std::move(**r);
    }
    std::printf("locked\n");
    std::fflush(stdout);
    sleep_ms(std::atol(argv[4]));
    return 0;
  }
  if (mode == "spawn-group") {
    korvel::platform::ProcessSpec s;
    s.argv = {argv[0], "sleep", "20000"};
    s.own_process_group = true;
    auto child = korvel::platform::spawn(s);
    if (!child.ok()) return 5;
    std::printf("%d\n", static_cast<int>(child->pid()));
    std::fflush(stdout);
    sleep_ms(20000);
    return 0;
  }
  if (mode == "atomic-loop" && argc == 3) {
    std::string a(1 << 20, 'a'), b(1 << 20, 'b');
    for (unsigned long i = 0;; ++i) {
      auto r = korvel::home_files::write_atomically(argv[2], (i % 2) ? b : a);
      if (!r.ok()) return 4;
      if (i == 0) write_all(1, "started\n", 8);
    }
  }
  return 100;
}
