// Examination of 16 registered identities (`korvel recoverable --all --json`, run outside every
// checkout) with a `git` slowed by a wrapper (KORVEL_BENCH_GIT_DELAY seconds, 0.01; branches
// per identity KORVEL_BENCH_BRANCHES, 3), on 1 and on 4 usable processors (`taskset`).
// Prints the speed-up and checks that the answer is the same at every processor count.
// Then one repository alone (`--repo`) with KORVEL_BENCH_REPO_BRANCHES branches (100), once with
// branches that only add a file and once with branches that also take lines out of one, each
// beside the plain loop, with the answer cache emptied before every run (cold) and kept (warm).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {
namespace fs = std::filesystem;

constexpr int kIdentities = 16;

struct Ran {
  int code = -1;
  std::string out;
};

// Runs argv in cwd; standard output is captured, standard error dropped.
Ran run(const std::vector<std::string>& argv, const fs::path& cwd) {
  fs::path out_file = fs::temp_directory_path() / ("korvel-examine-bench-out-" + std::to_string(getpid()));
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid;
  Ran ran;
  if (posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  std::ifstream in(out_file, std::ios::binary);
  ran.out.assign(std::istreambuf_iterator<char>(in), {});
  fs::remove(out_file);
  return ran;
}

void must(const std::vector<std::string>& argv, const fs::path& cwd) {
  if (run(argv, cwd).code != 0) {
    std::string words;
    for (const auto& a : argv) words += a + " ";
    std::fprintf(stderr, "examine_bench: setup failed: %s\n", words.c_str());
    std::exit(1);
  }
}

void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

int env_count(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

// A registered checkout `work` with a bare origin `origin` holding main, and `branches` branches
// the origin lacks, each adding a file of its own; with `shrinking`, each also takes one of the
// twenty lines of the shared file out (git then has to count what the branch removes).
void make_checkout(const fs::path& root, const fs::path& origin, const fs::path& work, int branches, bool shrinking,
                   const std::string& readme) {
  must({"/usr/bin/git", "init", "-q", "--bare", "-b", "main", origin.string()}, root);
  must({"/usr/bin/git", "init", "-q", "-b", "main", work.string()}, root);
  write(work / "README", readme);
  std::string shared;
  for (int l = 0; l < 20; ++l) shared += "line " + std::to_string(l) + "\n";
  write(work / "shared.txt", shared);
  must({"/usr/bin/git", "add", "-A"}, work);
  must({"/usr/bin/git", "commit", "-q", "-m", "initial"}, work);
  must({"/usr/bin/git", "remote", "add", "origin", origin.string()}, work);
  must({"/usr/bin/git", "push", "-q", "origin", "main"}, work);
  for (int b = 0; b < branches; ++b) {
    std::string name = "work-" + std::to_string(b);
    must({"/usr/bin/git", "checkout", "-q", "-b", name, "main"}, work);
    write(work / (name + ".txt"), name + "\n");
    if (shrinking) {
      std::string fewer;
      for (int l = 0; l < 20; ++l)
        if (l != b % 20) fewer += "line " + std::to_string(l) + "\n";
      write(work / "shared.txt", fewer);
    }
    must({"/usr/bin/git", "add", "-A"}, work);
    must({"/usr/bin/git", "commit", "-q", "-m", "feat: " + name}, work);
  }
  must({"/usr/bin/git", "checkout", "-q", "main"}, work);
  must({KORVEL_BINARY, "register", work.string()}, root);
}

// A home with 16 registered checkouts, each with a bare origin and three branches the origin
// lacks; a `git` wrapper first on PATH that sleeps before every run.
struct World {
  fs::path root;
  fs::path home;
  World() {
    char tmpl[] = "/tmp/korvel-examine-bench-XXXXXX";
    root = mkdtemp(tmpl);
    home = root / "home";
    fs::create_directories(home);
    fs::create_directories(root / "bin");
    const char* delay = std::getenv("KORVEL_BENCH_GIT_DELAY");
    write(root / "bin" / "git",
          std::string("#!/bin/sh\nsleep ") + (delay ? delay : "0.01") + "\nexec /usr/bin/git \"$@\"\n");
    fs::permissions(root / "bin" / "git", fs::perms::owner_all);
    setenv("KORVEL_HOME", home.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_AUTHOR_NAME", "bench", 1);
    setenv("GIT_AUTHOR_EMAIL", "bench@example.com", 1);
    setenv("GIT_COMMITTER_NAME", "bench", 1);
    setenv("GIT_COMMITTER_EMAIL", "bench@example.com", 1);
    setenv("KORVEL_GH", "/bin/false", 1);
    for (int i = 0; i < kIdentities; ++i)
      make_checkout(root, root / ("origin-" + std::to_string(i) + ".git"), root / ("work-" + std::to_string(i)),
                    env_count("KORVEL_BENCH_BRANCHES", 3), false, "identity " + std::to_string(i) + "\n");
    // The single repositories, in a home of their own.
    const int alone = env_count("KORVEL_BENCH_REPO_BRANCHES", 100);
    setenv("KORVEL_HOME", (root / "home-alone").c_str(), 1);
    make_checkout(root, root / "adds.git", root / "adds", alone, false, "adds\n");
    make_checkout(root, root / "shrinks.git", root / "shrinks", alone, true, "shrinks\n");
    setenv("KORVEL_HOME", home.c_str(), 1);
    // Only examination runs from here on pay the slowed git. They run as on a user's machine,
    // with no GIT_ variable: any of them turns the in-process answers off.
    setenv("PATH", ((root / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
    std::vector<std::string> steering;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string_view(*e).substr(0, 4) == "GIT_") steering.emplace_back(std::string(*e).substr(0, std::string(*e).find('=')));
    for (const auto& name : steering) unsetenv(name.c_str());
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  Ran examine(int processors) const {
    std::string cpus = processors == 1 ? "0" : "0-" + std::to_string(processors - 1);
    return run({"taskset", "-c", cpus, KORVEL_BINARY, "recoverable", "--all", "--json"}, home);
  }
};

World& world() {
  static World w;
  return w;
}

void BM_Examine(benchmark::State& state) {
  const int processors = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Ran r = world().examine(processors);
    if (r.code != 0) state.SkipWithError("korvel recoverable failed");
  }
}
BENCHMARK(BM_Examine)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The plain loop over one checkout: one `for-each-ref` and one `merge-base` per branch, each
// started through `prefix` (a `taskset`, or nothing).
void plain_loop_over(const fs::path& work, const std::vector<std::string>& prefix = {}) {
  auto with_prefix = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), prefix.begin(), prefix.end());
    return argv;
  };
  Ran refs = run(with_prefix({"git", "for-each-ref", "--format=%(refname)", "refs/heads"}), work);
  std::size_t at = 0;
  while (at < refs.out.size()) {
    std::size_t nl = refs.out.find('\n', at);
    if (nl == std::string::npos) nl = refs.out.size();
    std::string ref = refs.out.substr(at, nl - at);
    at = nl + 1;
    if (!ref.empty()) run(with_prefix({"git", "merge-base", "refs/heads/main", ref}), work);
  }
}

// The plain sequential loop the examination is held against: per checkout the loop above,
// through the same slowed git, on one processor.
double plain_loop_seconds() {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kIdentities; ++i)
    plain_loop_over(world().root / ("work-" + std::to_string(i)), {"taskset", "-c", "0"});
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class F>
double seconds(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// `recoverable --repo` over one checkout beside the loop over it, five runs of each, alternated.
bool one_repository(const std::string& shape) {
  const fs::path home = world().root / "home-alone";
  const fs::path work = world().root / shape;
  std::vector<double> cold, warm, loop;
  std::string first;
  bool same = true;
  setenv("KORVEL_HOME", home.c_str(), 1);
  for (int i = 0; i < 5; ++i) {
    std::error_code ec;
    fs::remove_all(home / "cache", ec);
    Ran answer;
    cold.push_back(seconds([&] { answer = run({KORVEL_BINARY, "recoverable", "--repo", work.string(), "--all", "--json"}, home); }));
    warm.push_back(seconds([&] { answer = run({KORVEL_BINARY, "recoverable", "--repo", work.string(), "--all", "--json"}, home); }));
    loop.push_back(seconds([&] { plain_loop_over(work); }));
    if (first.empty()) first = answer.out;
    same = same && answer.code == 0 && answer.out == first && !first.empty();
  }
  setenv("KORVEL_HOME", world().home.c_str(), 1);
  const double l = median(loop);
  std::printf("one repository, %s (%d branches): korvel %.3f s cold, %.3f s warm; plain loop %.3f s; %.2fx and %.2fx of it\n",
              shape == "adds" ? "branches that add a file" : "branches that also take a line out",
              env_count("KORVEL_BENCH_REPO_BRANCHES", 100), median(cold), median(warm), l,
              l > 0 ? median(cold) / l : 0.0, l > 0 ? median(warm) / l : 0.0);
  return same;
}

double seconds_of(int processors, Ran& answer) {
  auto start = std::chrono::steady_clock::now();
  answer = world().examine(processors);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  world();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Ran one, four;
  double t1 = seconds_of(1, one);
  double t4 = seconds_of(4, four);
  double loop = plain_loop_seconds();
  std::printf("examination of %d identities: %.3f s on 1 processor, %.3f s on 4, speed-up %.2fx\n", kIdentities, t1,
              t4, t4 > 0 ? t1 / t4 : 0.0);
  std::printf("plain loop (for-each-ref, one merge-base per branch): %.3f s; korvel on 4 processors takes %.2fx of it\n",
              loop, loop > 0 ? t4 / loop : 0.0);
  if (one.code != 0 || four.code != 0 || one.out != four.out || one.out.empty()) {
    std::fprintf(stderr, "examine_bench: the answers differ between 1 and 4 processors (or a run failed)\n");
    return 1;
  }
  std::printf("answers identical at 1 and 4 processors (%zu bytes)\n", one.out.size());
  for (const char* shape : {"adds", "shrinks"}) {
    if (!one_repository(shape)) {
      std::fprintf(stderr, "examine_bench: the one-repository answers differ between runs (or a run failed)\n");
      return 1;
    }
  }
  return 0;
}
