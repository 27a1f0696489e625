#pragma once
// Tests that need a process of their own: the git layer driven in a child (git_layer_driver),
// with the fake git first on PATH. Every wait here is bounded; a child that outlives its bound
// is killed and reported.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.hpp"

extern char** environ;

namespace korvel::git_test {

namespace fs = std::filesystem;
using EnvOverrides = std::map<std::string, std::optional<std::string>>;

inline fs::path tool(const std::string& name) { return fs::path(KORVEL_TEST_TOOLS_DIR) / name; }

// The first regular executable "git" on PATH, as this test process sees it.
inline std::string real_git() {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::stringstream dirs(path);
  std::string d;
  while (std::getline(dirs, d, ':')) {
    fs::path c = fs::path(d.empty() ? "." : d) / "git";
    struct stat st;
    if (::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(c.c_str(), X_OK) == 0) return c.string();
  }
  return "/usr/bin/git";
}

inline std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A child started with posix_spawn, standard streams on the null device (so nothing it leaves
// behind can hold a pipe of ours). Killed on destruction when still running.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const EnvOverrides& env, const fs::path& cwd = {}) {
    std::vector<std::string> envs = test_support::environment_with(env);
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    if (posix_spawn(&pid_, argp[0], &fa, nullptr, argp.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    started_ = std::chrono::steady_clock::now();
  }
  ~Child() { kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // Waits at most `bound`; the exit status (128 + signal for a signal), or none when it is still
  // running then (it is left running: kill() or the destructor ends it).
  std::optional<int> wait(std::chrono::milliseconds bound) {
    if (status_) return status_;
    if (pid_ <= 0) return 127;
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        return status_;
      }
      if (r < 0) return status_ = -1;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void kill() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait(std::chrono::seconds(5));
    }
  }
  double seconds() const { return seconds_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  double seconds_ = 0;
  std::chrono::steady_clock::time_point started_;
};

// What one driven call reported.
struct Driven {
  std::optional<int> status;  // none: killed at the bound
  double seconds = 0;
  std::map<std::string, std::string> values;
  bool has(const std::string& k) const { return values.count(k) != 0; }
  std::string operator[](const std::string& k) const {
    auto it = values.find(k);
    return it == values.end() ? std::string("<missing " + k + ">") : it->second;
  }
};

inline std::map<std::string, std::string> read_values(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string v;
    for (std::size_t i = eq + 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        v.push_back(line[i + 1] == 'n' ? '\n' : line[i + 1]);
        ++i;
      } else {
        v.push_back(line[i]);
      }
    }
    out[line.substr(0, eq)] = v;
  }
  return out;
}

// Runs the driver to its end (at most `bound`) and reads what it reported.
inline Driven drive(const fs::path& scratch, const std::vector<std::string>& args, const EnvOverrides& env,
                    std::chrono::milliseconds bound = std::chrono::seconds(30), const fs::path& cwd = {}) {
  static int serial = 0;
  fs::path result = scratch / ("driven-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
  std::vector<std::string> argv = {tool("git_layer_driver").string(), result.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child(argv, env, cwd);
  Driven d;
  d.status = child.wait(bound);
  d.seconds = child.seconds();
  d.values = read_values(result);
  return d;
}

// One call the fake git recorded.
struct FakeCall {
  long pid = 0;
  long long start_ns = 0, end_ns = 0;  // end 0: not recorded (killed, or still running)
  std::vector<std::string> args;
  std::string dir;  // the working directory it ran in
  std::string line() const {
    std::string s;
    for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
    return s;
  }
};

// A directory holding "git" (a link to the fake), the fake's log, and the environment that
// puts it first on PATH.
class FakeGit {
 public:
  FakeGit() {
    fs::create_directories(bin());
    fs::create_symlink(tool("fake_git"), bin() / "git");
  }
  const fs::path& dir() const { return dir_.path(); }
  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path log() const { return dir_.path() / "calls.log"; }

  // PATH with the fake first, the real git for pass-through, the log, plus `script`.
  EnvOverrides env(const EnvOverrides& script = {}) const {
    const char* path = std::getenv("PATH");
    EnvOverrides e = {{"PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin")},
                      {"FAKE_GIT_REAL", real_git()},
                      {"FAKE_GIT_LOG", log().string()}};
    for (const auto& [k, v] : script) e[k] = v;
    return e;
  }

  std::vector<FakeCall> calls() const {
    std::vector<FakeCall> out;
    std::map<long, std::size_t> open;
    std::ifstream in(log(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::size_t at = 0;
      for (int i = 0; i < 3; ++i) {
        auto tab = line.find('\t', at);
        f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) { at = line.size() + 1; break; }
        at = tab + 1;
      }
      if (f.size() < 3) continue;
      long pid = std::stol(f[0]);
      if (f[1] == "start") {
        FakeCall c;
        c.pid = pid;
        c.start_ns = std::stoll(f[2]);
        std::string rest = at <= line.size() ? line.substr(at) : "";
        std::size_t p = 0;
        while (true) {
          auto sep = rest.find('\x1f', p);
          c.args.push_back(rest.substr(p, sep == std::string::npos ? std::string::npos : sep - p));
          if (sep == std::string::npos) break;
          p = sep + 1;
        }
        open[pid] = out.size();
        out.push_back(c);
      } else if (f[1] == "dir" && open.count(pid)) {
        out[open[pid]].dir = f[2];
      } else if (f[1] == "end" && open.count(pid)) {
        out[open[pid]].end_ns = std::stoll(f[2]);
      }
    }
    return out;
  }
  // The recorded calls whose first word is `verb`.
  std::vector<FakeCall> calls_of(const std::string& verb) const {
    std::vector<FakeCall> out;
    for (auto& c : calls()) {
      if (!c.args.empty() && c.args[0] == verb) out.push_back(c);
    }
    return out;
  }

 private:
  test_support::TempDir dir_{"korvel-fake-git"};
};

inline bool process_alive(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

// Waits (at most `bound`) until `file` exists.
inline bool wait_for_file(const fs::path& file, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(file)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return fs::exists(file);
}

// "{label} timed out after {elapsed}s (bound {limit}s; raise it with {variable})", elapsed
// with exactly three decimals. Gives elapsed, or a negative number when the text differs.
inline double timed_out_after(const std::string& message, const std::string& label, const std::string& bound,
                       const std::string& variable) {
  std::smatch m;
  std::regex shape("^" + std::regex_replace(label, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                   R"( timed out after ([0-9]+\.[0-9]{3})s \(bound )" + std::regex_replace(bound, std::regex(R"(\.)"), R"(\.)") +
                   R"(s; raise it with )" + variable + R"(\)$)");
  if (!std::regex_match(message, m, shape)) return -1;
  return std::stod(m[1]);
}

}  // namespace korvel::git_test
