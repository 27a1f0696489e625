/*
 * Gives tests their scratch places, child processes and small git repositories. The run functions
 * all end in run_limited, which lays the caller's variables over the current environment, spawns
 * the program and moves its standard streams through pipes until they close or time runs out. Git
 * calls go through git_result, which adds hermetic_git_env and turns away a directory that is not
 * absolute; git, rev_of and RepoFixture build on it. In the env maps passed around, std::nullopt
 * means the child must not see that variable. A namespace-scope object moves the whole process
 * into a scratch directory, so a relative path resolves there.
 */
#include "support/fixtures.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "records/json.hpp"

extern char** environ;

namespace korvel::test_support {

namespace fs = std::filesystem;

namespace {

// The tests work in a scratch directory of their own, outside the project's checkout: whatever
// slips past git_result's check (korvel run from here, a helper that starts git itself) finds no
// repository from here, and a relative path writes nothing into the checkout. The environment is
// left as it is: a GIT_ variable would turn korvel's in-process answers off.
struct OwnWorkingDirectory {
  // Stays empty unless the directory was both made and entered, which tells the destructor there
  // is nothing to leave or remove.
  fs::path dir;
  OwnWorkingDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/korvel-tests-cwd-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr || ::chdir(tmpl.c_str()) != 0) return;
    dir = tmpl;
  }
  ~OwnWorkingDirectory() {
    if (dir.empty() || ::chdir("/") != 0) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
} const kOwnWorkingDirectory;

}  // namespace

TempDir::TempDir(const std::string& tag) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  // Resolve symlinks so that paths compare equal to the ones git reports.
  path_ = fs::canonical(buf.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  // Worktrees and lock tests may leave read-only files; make everything writable first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ec2;
    // fs::permissions follows links, so a link is skipped or its target outside the tree would
    // change mode. A directory gets its bits here before the iterator steps into it.
    if (!it->is_symlink(ec2)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec2);
  }
  fs::remove_all(path_, ec);
}

std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& env) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // With A=1 and B=1 inherited, {A: nullopt, B: 2} leaves B=2 and no A; the map also keeps each
  // name to one entry.
  for (const auto& [k, v] : env) {
    if (v) merged[k] = *v;
    else merged.erase(k);
  }
  std::vector<std::string> envs;
  for (const auto& [k, v] : merged) envs.push_back(k + "=" + v);
  return envs;
}

namespace {

// A run, with a time limit after which the child's whole group is killed, and a memory ceiling.
CmdResult run_limited(const std::vector<std::string>& argv, const fs::path& cwd,
                      const std::map<std::string, std::optional<std::string>>& env, const std::string& input,
                      const std::optional<RunLimits>& limits) {
  std::vector<std::string> envs = environment_with(env);
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec keeps the child from inheriting the spare pipe ends; dup2 clears it on 0, 1 and
  // 2. A child holding its own copy of in[1] would never see its input end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (limits) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered like the child, which is what lets kill(-pid) below reach
    // the processes it started as well.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argp[0], &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
#if !defined(__SANITIZE_ADDRESS__)  // the address sanitizer reserves terabytes of shadow space at start
  if (rc == 0 && limits) {
    const rlimit memory{limits->memory_bytes, limits->memory_bytes};
    prlimit(pid, RLIMIT_AS, &memory, nullptr);
  }
#endif
  const auto deadline = std::chrono::steady_clock::now() + (limits ? limits->time : std::chrono::milliseconds(0));
  bool killed = false;
  // While this process held out[1] or err[1], read would never report the end of the output and
  // the loop below would not finish.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  CmdResult result;
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    result.exit_code = 127;
    // posix_spawnp returns the error number and does not promise to set errno, hence rc here. No
    // child exists, so there is nothing to wait for.
    result.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
    return result;
  }
  // A child may exit without reading its input; the write then fails with EPIPE instead of ending
  // the test process by signal. The setting is process-wide and stays.
  signal(SIGPIPE, SIG_IGN);
  // Non-blocking, so a large input never blocks while the child waits for us to read its output.
  fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
  size_t written = 0;
  // Nothing to send: closing at once lets the child read end of file. From here on -1 marks an end
  // that is closed.
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  int fds_open = 2;
  while (fds_open > 0 || in[1] >= 0) {
    pollfd p[3];
    int n = 0;
    if (out[0] >= 0) p[n++] = {out[0], POLLIN, 0};
    if (err[0] >= 0) p[n++] = {err[0], POLLIN, 0};
    if (in[1] >= 0) p[n++] = {in[1], POLLOUT, 0};
    int wait_ms = -1;
    if (limits) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The cast cuts fractions, so half a millisecond left counts as none, and poll is not asked
      // to wait 0 ms over and over.
      if (left.count() <= 0) {
        // Past the limit: the group is killed, and what it left holding the pipes is not waited for.
        if (killed) break;
        ::kill(-pid, SIGKILL);
        killed = true;
        result.timed_out = true;
        // One more poll, of at most a second, picks up output already in the pipes; the pass after
        // it breaks out.
        wait_ms = 1000;
      } else {
        wait_ms = static_cast<int>(left.count());
      }
    }
    if (poll(p, n, wait_ms) < 0) continue;
    for (int i = 0; i < n; ++i) {
      if (!p[i].revents) continue;
      if (p[i].fd == in[1]) {
        // Takes up where the last write stopped: if 65536 of 200000 bytes fitted, written is 65536
        // and the next pass offers the other 134464.
        ssize_t w = write(in[1], input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A full pipe or an interrupted call is tried again next pass; another error gives up the
        // rest of the input. Closing after the last byte is the child's end of file.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
          close(in[1]);
          in[1] = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = read(p[i].fd, buf, sizeof buf);
      std::string& sink = p[i].fd == out[0] ? result.out : result.err;
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
      } else {
        if (p[i].fd == out[0]) out[0] = -1;
        else err[0] = -1;
        close(p[i].fd);
        --fds_open;
      }
    }
  }
  for (int fd : {in[1], out[0], err[0]})
    if (fd >= 0) close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (killed) ::kill(-pid, SIGKILL);
  // A plain exit 3 stays 3; death by SIGKILL, signal 9, gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace

CmdResult run(const std::vector<std::string>& argv, const fs::path& cwd,
              const std::map<std::string, std::optional<std::string>>& env, const std::string& input) {
  return run_limited(argv, cwd, env, input, std::nullopt);
}

void set_time(const fs::path& path, std::int64_t seconds) {
  struct timespec t[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

void age_tree(const fs::path& root, std::int64_t seconds) {
  // Links to directories are not followed: the link gets the new time, what it leads to keeps its
  // own.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    set_time(it->path(), seconds);
  set_time(root, seconds);
}

void age_session(const fs::path& home, const std::string& token, std::chrono::hours idle) {
  const std::int64_t at =
      std::chrono::duration_cast<std::chrono::seconds>((std::chrono::system_clock::now() - idle).time_since_epoch())
          .count();
  const fs::path record = home / "sessions" / (token + ".json");
  auto parsed = records::parse_json(read_file(record));
  // ASSERT_TRUE returns from this function when it fails, so with a record that does not parse
  // nothing is aged.
  ASSERT_TRUE(parsed.ok()) << record;
  std::error_code ec;
  const records::Value* worktree_value = parsed->find("worktree");
  const fs::path worktree = worktree_value && worktree_value->is_string() ? worktree_value->as_string() : "";
  if (!worktree.empty() && fs::is_directory(worktree, ec)) {
    age_tree(worktree, at);
    // The index learns the files' new times now, so that no later git command rewrites it
    // (which would be a use); it stays a second newer than them, so no entry reads as racy.
    (void)git_result(worktree, {"update-index", "-q", "--refresh"});
    fs::path admin = worktree / ".git";
    // In a linked worktree .git is a file: "gitdir: /r/.git/worktrees/w" gives /r/.git/worktrees/w
    // once its 8-character prefix is cut. Other text leaves admin empty and skips the step below;
    // where .git is a directory, it is used as it stands.
    if (fs::is_regular_file(admin, ec)) {
      std::string text = read_file(admin);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      admin = text.rfind("gitdir: ", 0) == 0 ? fs::path(text.substr(8)) : fs::path();
      if (admin.is_relative() && !admin.empty()) admin = worktree / admin;
    }
    if (!admin.empty())
      for (const fs::path& f : {admin / "HEAD", admin / "logs" / "HEAD", admin / "index"})
        if (fs::exists(fs::symlink_status(f, ec))) set_time(f, at + 1);
  }
  const fs::path stream = home / "streams" / (token + ".ndjson");
  if (fs::exists(fs::symlink_status(stream, ec))) set_time(stream, at);
  set_time(record, at);
}

CmdResult run_from_a_passing_shell(const std::vector<std::string>& argv, const fs::path& cwd,
                                   const std::map<std::string, std::optional<std::string>>& env,
                                   const std::string& input) {
  // Not the command as the shell's last word: a shell may exec that in its own place.
  std::vector<std::string> shelled{"/bin/sh", "-c", "\"$0\" \"$@\"; status=$?; exit $status"};
  // The first word of argv becomes $0 and the rest "$@", so a word with spaces or quotes reaches
  // the command whole.
  shelled.insert(shelled.end(), argv.begin(), argv.end());
  return run(shelled, cwd, env, input);
}

CmdResult run_bounded(const std::vector<std::string>& argv, const RunLimits& limits, const fs::path& cwd,
                      const std::map<std::string, std::optional<std::string>>& env, const std::string& input) {
  return run_limited(argv, cwd, env, input, limits);
}

void without_git_variables(std::map<std::string, std::optional<std::string>>& env) {
  for (char** e = environ; *e != nullptr; ++e) {
    std::string var(*e);
    // Set to nullopt, not erased: a name missing from env would let the inherited value through in
    // environment_with.
    if (var.rfind("GIT_", 0) == 0) env[var.substr(0, var.find('='))] = std::nullopt;
  }
  for (const auto& [name, value] : hermetic_git_env()) env[name] = std::nullopt;
}

const std::map<std::string, std::optional<std::string>>& hermetic_git_env() {
  // An inherited GIT_DIR or GIT_WORK_TREE would outrank the directory git is run in and send calls
  // to another repository, so the location variables are taken out.
  static const std::map<std::string, std::optional<std::string>> env = {
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_AUTHOR_NAME", "Test Author"},
      {"GIT_AUTHOR_EMAIL", "author@example.com"},
      {"GIT_COMMITTER_NAME", "Test Committer"},
      {"GIT_COMMITTER_EMAIL", "committer@example.com"},
      {"GIT_DIR", std::nullopt},
      {"GIT_WORK_TREE", std::nullopt},
      {"GIT_INDEX_FILE", std::nullopt},
      {"GIT_OBJECT_DIRECTORY", std::nullopt},
      {"GIT_ALTERNATE_OBJECT_DIRECTORIES", std::nullopt},
  };
  return env;
}

CmdResult git_result(const fs::path& repo, const std::vector<std::string>& args) {
  // An empty or relative path is a place a failed step never produced (a worktree read from a
  // refused answer, with a name joined to it): git there would run in or below the test's own
  // directory, which lies inside the project's checkout. Every place a test makes is absolute.
  if (!repo.is_absolute()) {
    CmdResult refused;
    refused.exit_code = 128;
    refused.err = "no repository given: git is not run in the test's own directory\n";
    return refused;
  }
  std::vector<std::string> argv = {"git", "-c", "init.defaultBranch=main", "-c", "protocol.file.allow=always"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, repo, hermetic_git_env());
}

std::chrono::microseconds children_cpu() {
  // Counts just the children already reaped, so read it before and after a run that has returned.
  struct rusage u {};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

std::string git(const fs::path& repo, const std::vector<std::string>& args) {
  CmdResult r = git_result(repo, args);
  if (r.exit_code != 0) {
    std::string cmd = "git";
    for (const auto& a : args) cmd += " " + a;
    // Does not stop the test: the caller goes on with whatever git printed, perhaps an empty
    // string.
    ADD_FAILURE() << cmd << " failed in " << repo << " (" << r.exit_code << "): " << r.err;
  }
  return r.out;
}

std::string rev_of(const fs::path& repo, const std::string& revision) {
  // Under --verify an unknown name is an error and --quiet keeps it silent; a refused path ends as
  // "" too.
  CmdResult r = git_result(repo, {"rev-parse", "--verify", "--quiet", revision});
  return r.exit_code == 0 ? trimmed(r.out) : std::string();
}

void write_file(const fs::path& file, const std::string& content) {
  // As for git: a relative path is a place a failed step never produced.
  if (!file.is_absolute()) {
    ADD_FAILURE() << "no place given for " << file << ": nothing is written in the test's own directory";
    return;
  }
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string read_file(const fs::path& file) {
  std::ifstream f(file, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

RepoFixture::RepoFixture(bool with_origin) : dir("korvel-repo") {
  work = dir.path() / "work";
  fs::create_directories(work);
  git(work, {"init", "-q", "-b", "main"});
  commit("README.md", "hello\n", "initial");
  if (with_origin) {
    origin = dir.path() / "origin.git";
    git(dir.path(), {"init", "-q", "--bare", "-b", "main", origin.string()});
    git(work, {"remote", "add", "origin", origin.string()});
    git(work, {"push", "-q", "-u", "origin", "main"});
  }
}

std::string RepoFixture::commit(const std::string& file, const std::string& content, const std::string& message) {
  write_file(work / file, content);
  // -A takes in every change in the work tree, deletions included. When nothing changed, git
  // commit fails, which git reports, and the id returned is the old one.
  git(work, {"add", "-A"});
  git(work, {"commit", "-q", "-m", message});
  return head();
}

std::string RepoFixture::head() const {
  std::string out = git(work, {"rev-parse", "HEAD"});
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string real_git() {
  const std::string found = run({"sh", "-c", "command -v git"}).out;
  return found.substr(0, found.find('\n'));
}

void write_git_script(const fs::path& bin, const std::string& script) {
  fs::create_directories(bin);
  write_file(bin / "git", script);
  fs::permissions(bin / "git", fs::perms::owner_all, fs::perm_options::add);
}

void git_first_on_path(const fs::path& bin, const std::string& script,
                       std::map<std::string, std::optional<std::string>>& env) {
  write_git_script(bin, script);
  const char* path = std::getenv("PATH");
  const auto set = env.find("PATH");
  // The PATH in env comes first, then the process's, then a fixed default. With /t/bin and
  // PATH=/usr/bin the child gets /t/bin:/usr/bin.
  const std::string rest = set != env.end() && set->second ? *set->second : (path ? path : "/usr/bin:/bin");
  env["PATH"] = bin.string() + ":" + rest;
}

void log_git_calls(const fs::path& bin, const fs::path& log, std::map<std::string, std::optional<std::string>>& env) {
  // exec puts the real git in the shell's place, so its exit code and output reach the caller
  // unchanged. Its path is looked up now, while the script is written, and the single quotes keep
  // spaces in both paths whole.
  git_first_on_path(bin, "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec '" + real_git() + "' \"$@\"\n", env);
}

}  // namespace korvel::test_support
