// The boundary over a large input beside `grep -F -f` over the same text, in one run: the term
// matcher in-process, `korvel boundary check` as a whole process, and the publication scan of one
// large file (its history read and its matching, as the scan times them). The input is ASCII, or
// the same text with non-ASCII characters strewn through it. KORVEL_BENCH_TERMS (10,000 declared
// terms, besides those a repository's own name gives), KORVEL_BENCH_TEXT_BYTES (50,000,000) and
// KORVEL_BENCH_NON_ASCII (2,000) set the sizes. grep counts (-c) into a file, so that it reads the
// whole input rather than stop at the first match, as it does when its output goes nowhere (even
// with -c). Run it on at most four processors
// (`taskset -c 0-3 build/bench/boundary_bench`).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "boundary/derive/derive.hpp"
#include "boundary/matcher/matcher.hpp"
#include "boundary/normal_form.hpp"
#include "boundary/publication.hpp"
#include "registry/store.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace korvel;

std::size_t setting(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  return (end && *end == '\0' && n > 0) ? static_cast<std::size_t>(n) : fallback;
}

// Runs argv with standard output thrown away, or written to `out`; its exit code, or -1.
int run(const std::vector<std::string>& argv, const fs::path& cwd = {}, const fs::path& out = {}) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid;
  int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void write(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::string word(std::mt19937_64& rng, std::size_t min, std::size_t max) {
  std::uniform_int_distribution<std::size_t> len(min, max);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string w(len(rng), 'a');
  for (char& c : w) c = static_cast<char>(letter(rng));
  return w;
}

std::string json_document(const std::string& text) {
  std::string doc = "{\"destination\":\"public\",\"text\":[\"";
  doc.reserve(text.size() + 64);
  for (char c : text) {
    if (c == '\n') doc += "\\n";
    else doc += c;
  }
  return doc + "\"]}";
}

struct World {
  fs::path dir;
  std::vector<std::string> declared;
  boundary::DerivedTerms terms;
  std::string ascii, non_ascii;
  fs::path terms_file, ascii_file, non_ascii_file, ascii_json, non_ascii_json, site;

  World() {
    char tmpl[] = "/tmp/korvel-boundary-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("KORVEL_HOME", (dir / "home").c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) setenv(v, "bench", 1);
    for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) setenv(v, "bench@example.com", 1);
    fs::create_directories(dir / "home");

    std::mt19937_64 rng(20);
    const std::size_t count = setting("KORVEL_BENCH_TERMS", 10000);
    const std::size_t bytes = setting("KORVEL_BENCH_TEXT_BYTES", 50000000);
    const std::size_t strewn = setting("KORVEL_BENCH_NON_ASCII", 2000);
    for (std::size_t i = 0; i < count; ++i) declared.push_back("x" + word(rng, 6, 12));

    // The private repository declares the terms; its own name gives a few more.
    const fs::path gizmo = dir / "gizmo";
    fs::create_directories(gizmo);
    std::string toml = "schema_version = 1\nterms = [\n";
    for (const auto& t : declared) toml += "  \"" + t + "\",\n";
    write(gizmo / "private-terms.toml", toml + "]\n");
    run({"git", "init", "-q", "-b", "main"}, gizmo);
    run({"git", "add", "-A"}, gizmo);
    run({"git", "commit", "-q", "-m", "terms"}, gizmo);
    (void)registry::update([&](registry::Registry& r) -> Result<void> {
      registry::Identity id;
      id.origin = "https://github.com/acme/gizmo.git";
      id.gate = "<no-op>";
      id.visibility = registry::Visibility::Private;
      r.identities["github.com/acme/gizmo"] = id;
      r.checkouts["gizmo"] = registry::Checkout{gizmo.string(), "github.com/acme/gizmo"};
      return ok();
    });
    auto derived = boundary::derive::derive_terms(boundary::TermScope::all_private());
    if (auto* t = std::get_if<boundary::DerivedTerms>(&derived)) terms = *t;

    ascii.reserve(bytes + 32);
    std::size_t planted = 0;
    while (ascii.size() < bytes) {
      ascii += word(rng, 2, 9);
      ascii += (ascii.size() % 97 == 0) ? '\n' : ' ';
      if (ascii.size() > (planted + 1) * (bytes / 8) && planted < declared.size()) ascii += declared[planted++];
    }
    // é where a space was, at evenly spread places.
    non_ascii.reserve(ascii.size() + 2 * strewn);
    for (std::size_t i = 0, from = 0; i <= strewn; ++i) {
      std::size_t at = i < strewn ? ascii.find(' ', (i + 1) * (ascii.size() / (strewn + 1))) : std::string::npos;
      if (at == std::string::npos || at < from) {
        non_ascii.append(ascii, from);
        break;
      }
      non_ascii.append(ascii, from, at - from).append("\xc3\xa9");
      from = at + 1;
    }

    // grep gets the same terms the check derives (the repository's name gives a few more).
    std::string listed;
    for (const auto& t : terms.terms) listed += boundary::normalize_and_fold(t.term) + "\n";
    terms_file = dir / "terms.txt";
    write(terms_file, listed);
    ascii_file = dir / "ascii.txt";
    write(ascii_file, ascii);
    non_ascii_file = dir / "non-ascii.txt";
    write(non_ascii_file, non_ascii);
    ascii_json = dir / "ascii.json";
    write(ascii_json, json_document(ascii));
    non_ascii_json = dir / "non-ascii.json";
    write(non_ascii_json, json_document(non_ascii));

    // A public repository whose last commit adds the one large file.
    site = dir / "site";
    fs::create_directories(site);
    run({"git", "init", "-q", "-b", "main"}, site);
    write(site / "README", "hello\n");
    run({"git", "add", "-A"}, site);
    run({"git", "commit", "-q", "-m", "init"}, site);
    write(site / "large.txt", ascii);
    run({"git", "add", "-A"}, site);
    run({"git", "commit", "-q", "-m", "the large file"}, site);
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

World& world() {
  static World w;
  return w;
}

void process(benchmark::State& state, const std::vector<std::string>& argv, int expected, const fs::path& out = {}) {
  world();
  for (auto _ : state)
    if (int rc = run(argv, {}, out); rc != expected) {
      state.SkipWithError(("exit " + std::to_string(rc)).c_str());
      break;
    }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * world().ascii.size()));
}

void matcher(benchmark::State& state, const std::string& text) {
  auto built = boundary::TermMatcher::build(world().terms);
  const auto& m = std::get<boundary::TermMatcher>(built);
  std::size_t found = 0;
  for (auto _ : state) {
    found = m.search(text).size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["found"] = static_cast<double>(found);
  state.counters["terms"] = static_cast<double>(world().terms.terms.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// grep's count goes to a file: with its output on /dev/null GNU grep stops at the first match,
// even when counting.
void BM_GrepAscii(benchmark::State& s) {
  process(s, {"grep", "-c", "-F", "-f", world().terms_file.string(), world().ascii_file.string()}, 0,
          world().dir / "grep-count");
}
void BM_GrepNonAscii(benchmark::State& s) {
  process(s, {"grep", "-c", "-F", "-f", world().terms_file.string(), world().non_ascii_file.string()}, 0,
          world().dir / "grep-count");
}
void BM_MatcherAscii(benchmark::State& s) { matcher(s, world().ascii); }
void BM_MatcherNonAscii(benchmark::State& s) { matcher(s, world().non_ascii); }
void BM_BoundaryCheckAscii(benchmark::State& s) {
  process(s, {KORVEL_BINARY, "boundary", "check", "--destination", "public", "--input", world().ascii_json.string()},
          1);
}
void BM_BoundaryCheckNonAscii(benchmark::State& s) {
  process(s,
          {KORVEL_BINARY, "boundary", "check", "--destination", "public", "--input", world().non_ascii_json.string()},
          1);
}

// The scan of the commit that adds the large file; its own stage times as counters (seconds).
void BM_PublicationScan(benchmark::State& state) {
  boundary::PublicationInput in;
  in.repository = world().site;
  in.revision = "HEAD";
  in.base = "HEAD~1";
  boundary::ScanResult r;
  for (auto _ : state) {
    r = boundary::scan_publication(in, boundary::TermScope::all_private());
    benchmark::DoNotOptimize(r.findings.size());
  }
  auto seconds = [](std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; };
  state.counters["history_s"] = seconds(r.stats.diff);
  state.counters["matching_s"] = seconds(r.stats.matching);
  state.counters["derivation_s"] = seconds(r.stats.derivation);
  state.counters["build_s"] = seconds(r.stats.matcher_build);
  state.counters["refused"] = r.verdict.kind == boundary::VerdictKind::Refuse ? 1 : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.stats.bytes));
}

BENCHMARK(BM_GrepAscii)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MatcherAscii)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BoundaryCheckAscii)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_GrepNonAscii)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MatcherNonAscii)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BoundaryCheckNonAscii)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PublicationScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
