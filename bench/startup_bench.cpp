// Whole-process cost of the cheapest korvel commands beside `git --version`, run side by side:
// `korvel --version` and `korvel repos` on an empty home. Wall time per process, start to exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {
namespace fs = std::filesystem;

const std::string& empty_home() {
  static const std::string home = [] {
    char tmpl[] = "/tmp/korvel-startup-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    setenv("KORVEL_HOME", dir.c_str(), 1);
    return dir;
  }();
  return home;
}

int run(const std::vector<std::string>& argv) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void spawn_loop(benchmark::State& state, const std::vector<std::string>& argv) {
  empty_home();
  for (auto _ : state)
    if (run(argv) != 0) {
      state.SkipWithError("the command failed");
      break;
    }
}

void BM_GitVersion(benchmark::State& s) { spawn_loop(s, {"git", "--version"}); }
void BM_KorvelVersion(benchmark::State& s) { spawn_loop(s, {KORVEL_BINARY, "--version"}); }
void BM_KorvelRepos(benchmark::State& s) { spawn_loop(s, {KORVEL_BINARY, "repos"}); }

BENCHMARK(BM_GitVersion)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KorvelVersion)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KorvelRepos)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
