// Native answers against the same answers from git, on a generated repository
// (KORVEL_BENCH_COMMITS commits, default 2000; KORVEL_BENCH_BRANCHES branches, default 600;
// a commit-graph file unless KORVEL_BENCH_COMMIT_GRAPH=0).
// Prints time per answer; the counter "git_processes" is the number of git children started
// per iteration.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "native_objects/read_scope.hpp"
#include "native_refs/native_refs.hpp"
#include "recovery_cache/recovery_cache.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using korvel::native_objects::ReadCacheScope;

int run_git(const std::vector<std::string>& args, const fs::path& cwd, const std::string& input = {},
            std::string* out = nullptr) {
  std::vector<std::string> argv{"git", "-C", cwd.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_addclose(&fa, in_pipe[1]);
  posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
  pid_t pid;
  int rc = posix_spawnp(&pid, "git", &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) return -1;
  // Input sizes here are small enough to write before reading, except for fast-import, which
  // reads all of its input before printing anything.
  std::size_t off = 0;
  while (off < input.size()) {
    ssize_t n = write(in_pipe[1], input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  close(in_pipe[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(out_pipe[0], buf, sizeof buf)) > 0)
    if (out) out->append(buf, static_cast<std::size_t>(n));
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

struct Repo {
  fs::path root;
  std::vector<std::string> commits;
  int branches = 0;
  Repo() {
    for (const char* k : {"GIT_DIR", "GIT_WORK_TREE", "GIT_SSL_CAINFO"}) unsetenv(k);
    char tmpl[] = "/tmp/korvel-bench-XXXXXX";
    root = fs::path(mkdtemp(tmpl)) / "work";
    fs::create_directories(root);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    run_git({"init", "-q", "-b", "main"}, root);
    unsetenv("GIT_CONFIG_NOSYSTEM");
    int n = env_int("KORVEL_BENCH_COMMITS", 2000);
    branches = std::max(2, env_int("KORVEL_BENCH_BRANCHES", 600));
    std::string stream;
    for (int i = 1; i <= n; ++i) {
      std::string content = "line " + std::to_string(i) + "\n";
      stream += "commit refs/heads/main\nmark :" + std::to_string(i) + "\ncommitter B <b@example.com> " +
                std::to_string(1600000000 + i) + " +0000\ndata 2\nc\n";
      if (i > 1) stream += "from :" + std::to_string(i - 1) + "\n";
      stream += "M 100644 inline f" + std::to_string(i % 50) + ".txt\ndata " + std::to_string(content.size()) + "\n" +
                content + "\n";
    }
    for (int b = 0; b < branches; ++b)
      stream += "reset refs/" + std::string(b % 2 ? "remotes/origin/" : "heads/") + "b" + std::to_string(b) +
                "\nfrom :" + std::to_string(1 + (b * 7) % n) + "\n\n";
    stream += "done\n";
    run_git({"fast-import", "--quiet", "--done"}, root, stream);
    run_git({"checkout", "-q", "-f", "main"}, root);
    run_git({"pack-refs", "--all"}, root);
    // A commit-graph file, as `git gc` leaves one; KORVEL_BENCH_COMMIT_GRAPH=0 leaves it out.
    if (env_int("KORVEL_BENCH_COMMIT_GRAPH", 1) != 0) run_git({"commit-graph", "write", "--reachable"}, root);
    run_git({"remote", "add", "origin", "/nonexistent/origin.git"}, root);
    std::string out;
    run_git({"rev-list", "main"}, root, {}, &out);
    for (std::size_t at = 0; at + 40 <= out.size(); at += 41) commits.push_back(out.substr(at, 40));
  }
  ~Repo() {
    std::error_code ec;
    fs::remove_all(root.parent_path(), ec);
  }
};

Repo& repo() {
  static Repo r;
  return r;
}

template <class F>
void native_loop(benchmark::State& state, F&& ask) {
  Repo& r = repo();
  std::mt19937 rng(1);
  // Starts from empty caches through the answer cache, which also links it in as the program
  // has it: is_ancestor asks its store descriptions.
  korvel::recovery_cache::clear_thread_caches();
  auto scope = ReadCacheScope::open_native();
  for (auto _ : state) benchmark::DoNotOptimize(ask(r, rng));
  state.counters["git_processes"] = 0;
}

void git_loop(benchmark::State& state, std::vector<std::string> (*words)(Repo&, std::mt19937&)) {
  Repo& r = repo();
  std::mt19937 rng(1);
  for (auto _ : state) benchmark::DoNotOptimize(run_git(words(r, rng), r.root));
  state.counters["git_processes"] = 1;
}

const std::string& pick(Repo& r, std::mt19937& rng) { return r.commits[rng() % r.commits.size()]; }

void BM_IsAncestorNative(benchmark::State& s) {
  native_loop(s, [](Repo& r, std::mt19937& rng) { return korvel::native_refs::is_ancestor(r.root, {}, pick(r, rng), pick(r, rng)); });
}
void BM_IsAncestorGit(benchmark::State& s) {
  git_loop(s, [](Repo& r, std::mt19937& rng) {
    return std::vector<std::string>{"merge-base", "--is-ancestor", pick(r, rng), pick(r, rng)};
  });
}
void BM_CommitExistsNative(benchmark::State& s) {
  native_loop(s, [](Repo& r, std::mt19937& rng) { return korvel::native_refs::commit_exists(r.root, {}, pick(r, rng)); });
}
void BM_CommitExistsGit(benchmark::State& s) {
  git_loop(s, [](Repo& r, std::mt19937& rng) { return std::vector<std::string>{"cat-file", "-e", pick(r, rng) + "^{commit}"}; });
}
void BM_ResolveNative(benchmark::State& s) {
  native_loop(s, [](Repo&, std::mt19937& rng) {
    return korvel::native_refs::resolve_revision(repo().root, "b" + std::to_string(2 * (rng() % (repo().branches / 2)))).id;
  });
}
void BM_ResolveGit(benchmark::State& s) {
  git_loop(s, [](Repo&, std::mt19937& rng) {
    return std::vector<std::string>{"rev-parse", "--verify", "b" + std::to_string(2 * (rng() % (repo().branches / 2))) + "^{commit}"};
  });
}
void BM_BranchTipsNative(benchmark::State& s) {
  native_loop(s, [](Repo& r, std::mt19937&) { return korvel::native_refs::list_refs(r.root).has_value(); });
}
void BM_BranchTipsGit(benchmark::State& s) {
  git_loop(s, [](Repo&, std::mt19937&) {
    return std::vector<std::string>{"for-each-ref", "--format=%(refname:short) %(objectname)", "refs/heads"};
  });
}
void BM_OriginUrlNative(benchmark::State& s) {
  native_loop(s, [](Repo& r, std::mt19937&) { return korvel::native_refs::remote_url(r.root).has_value(); });
}
void BM_OriginUrlGit(benchmark::State& s) {
  git_loop(s, [](Repo&, std::mt19937&) { return std::vector<std::string>{"remote", "get-url", "origin"}; });
}
// The first reading of a repository in a scope: layout, configuration and reference listing.
void BM_LayoutRead(benchmark::State& s) {
  Repo& r = repo();
  for (auto _ : s) {
    auto scope = ReadCacheScope::open_native();
    benchmark::DoNotOptimize(korvel::native_refs::layout(r.root));
  }
  s.counters["git_processes"] = 0;
}

BENCHMARK(BM_IsAncestorNative);
BENCHMARK(BM_IsAncestorGit);
BENCHMARK(BM_CommitExistsNative);
BENCHMARK(BM_CommitExistsGit);
BENCHMARK(BM_ResolveNative);
BENCHMARK(BM_ResolveGit);
BENCHMARK(BM_BranchTipsNative);
BENCHMARK(BM_BranchTipsGit);
BENCHMARK(BM_OriginUrlNative);
BENCHMARK(BM_OriginUrlGit);
BENCHMARK(BM_LayoutRead);

}  // namespace

BENCHMARK_MAIN();
