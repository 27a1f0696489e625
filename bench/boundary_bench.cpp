// The boundary over large inputs beside what a hand-made check costs on the same bytes, in one run:
// - the term matcher in-process and `korvel boundary check` as a whole process beside
//   `grep -c -F -f` over the same text, ASCII and with non-ASCII characters strewn through it;
// - the publication scan of one commit: adding a one-line file (the fixed cost), adding a clean
//   50 MB text file, changing one line of it, adding 50 MB of incompressible bytes (as an image or an
//   archive is), beside the hand pipeline `git cat-file blob | grep -F -c -f` on the same blob;
// - the peak memory of each of those scans, each in a fresh process of its own, beside its blob;
// - with many more terms: their derivation, the matcher's build, and `korvel boundary check` of a
//   one-line input as a whole process.
// Terms come from a registered private repository's `private-terms.toml`. KORVEL_BENCH_TERMS
// (20,000 declared terms), KORVEL_BENCH_MANY_TERMS (50,000), KORVEL_BENCH_TEXT_BYTES (50,000,000)
// and KORVEL_BENCH_NON_ASCII (2,000) set the sizes. grep counts (-c) into a file, so that it reads
// the whole input rather than stop at the first match, as it does when its output goes nowhere (even
// with -c). Run it on at most four processors (`taskset -c 0-3 build/bench/boundary_bench`).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

struct Ran {
  int exit = -1;
};

// Runs argv with standard output thrown away, or written to `out`.
Ran run(const std::vector<std::string>& argv, const fs::path& cwd = {}, const fs::path& out = {}) {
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
  Ran ran;
  if (rc != 0) return ran;
  int status = 0;
  waitpid(pid, &status, 0);
  ran.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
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

void git(const fs::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  (void)run(args, repo);
}

// A home whose registry holds one private repository declaring `count` terms. Its name, with a
// digit and a hyphen, occurs in no generated text.
fs::path private_home(const fs::path& dir, std::size_t count, std::mt19937_64& rng, std::vector<std::string>* terms) {
  const fs::path home = dir / "home", repo = dir / "gizmo";
  fs::create_directories(home);
  fs::create_directories(repo);
  std::string toml = "schema_version = 1\nterms = [\n";
  for (std::size_t i = 0; i < count; ++i) {
    std::string t = "x" + word(rng, 6, 12);
    toml += "  \"" + t + "\",\n";
    if (terms) terms->push_back(std::move(t));
  }
  write(repo / "private-terms.toml", toml + "]\n");
  git(repo, {"init", "-q", "-b", "main"});
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "terms"});
  // Its origin served from a bare repository beside it: a public check asks the private origin
  // for the terms in force, and one it cannot ask leaves the check undecided.
  const fs::path bare = dir / "gizmo.git";
  git(dir, {"init", "-q", "--bare", "-b", "main", bare.string()});
  git(repo, {"remote", "add", "origin", "https://github.com/corp-7/gizmo-7.git"});
  git(repo, {"config", "url." + bare.string() + ".insteadOf", "https://github.com/corp-7/gizmo-7.git"});
  git(repo, {"push", "-q", "origin", "main"});
  git(repo, {"fetch", "-q", "origin"});
  git(repo, {"remote", "set-head", "origin", "main"});
  setenv("KORVEL_HOME", home.c_str(), 1);
  (void)registry::update([&](registry::Registry& r) -> Result<void> {
    registry::Identity id;
    id.origin = "https://github.com/corp-7/gizmo-7.git";
    id.gate = "<no-op>";
    id.visibility = registry::Visibility::Private;
    r.identities["github.com/corp-7/gizmo-7"] = id;
    r.checkouts["gizmo"] = registry::Checkout{repo.string(), "github.com/corp-7/gizmo-7"};
    return ok();
  });
  return home;
}

struct World {
  fs::path dir, home, many_home;
  std::vector<std::string> declared;
  boundary::DerivedTerms terms, many_terms;
  std::string ascii, non_ascii;
  fs::path terms_file, ascii_file, non_ascii_file, ascii_json, non_ascii_json, tiny_json, site;
  std::size_t text_bytes = 0;

  World() {
    char tmpl[] = "/tmp/korvel-boundary-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) setenv(v, "bench", 1);
    for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) setenv(v, "bench@example.com", 1);

    std::mt19937_64 rng(20);
    const std::size_t count = setting("KORVEL_BENCH_TERMS", 20000);
    const std::size_t many = setting("KORVEL_BENCH_MANY_TERMS", 50000);
    text_bytes = setting("KORVEL_BENCH_TEXT_BYTES", 50000000);
    const std::size_t strewn = setting("KORVEL_BENCH_NON_ASCII", 2000);

    many_home = private_home(dir / "many", many, rng, nullptr);
    if (auto derived = boundary::derive::derive_terms(boundary::TermScope::all_private());
        auto* t = std::get_if<boundary::DerivedTerms>(&derived))
      many_terms = *t;
    home = private_home(dir / "terms", count, rng, &declared);
    if (auto derived = boundary::derive::derive_terms(boundary::TermScope::all_private());
        auto* t = std::get_if<boundary::DerivedTerms>(&derived))
      terms = *t;

    // Words of two to nine letters; a clean text holds no term (every term is longer, or has a
    // digit), the searched one has a few planted.
    std::string clean;
    clean.reserve(text_bytes + 32);
    ascii.reserve(text_bytes + 64);
    std::size_t planted = 0;
    while (ascii.size() < text_bytes) {
      std::string w = word(rng, 2, 9);
      const char gap = (clean.size() % 97 == 0) ? '\n' : ' ';
      clean.append(w).push_back(gap);
      ascii.append(w).push_back(gap);
      if (ascii.size() > (planted + 1) * (text_bytes / 8) && planted < declared.size()) ascii += declared[planted++];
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
    tiny_json = dir / "tiny.json";
    write(tiny_json, json_document("a one-line input"));

    // A public repository, one commit per case, each tagged: a one-line file, the clean large
    // file, one line of it changed, and as many incompressible bytes beside it.
    site = dir / "site";
    fs::create_directories(site);
    git(site, {"init", "-q", "-b", "main"});
    write(site / "README", "hello\n");
    git(site, {"add", "-A"});
    git(site, {"commit", "-q", "-m", "init"});
    auto tagged = [&](const std::string& tag) {
      git(site, {"add", "-A"});
      git(site, {"commit", "-q", "-m", tag});
      git(site, {"tag", tag});
    };
    write(site / "one.txt", "one line\n");
    tagged("one-line");
    write(site / "large.txt", clean);
    tagged("large");
    clean.replace(clean.find('\n', clean.size() / 2) + 1, 4, "abcd");
    write(site / "large.txt", clean);
    tagged("modified");
    std::string noise(text_bytes, '\0');
    for (std::size_t i = 0; i + 8 <= noise.size(); i += 8) {
      const std::uint64_t r = rng();
      std::memcpy(noise.data() + i, &r, 8);
    }
    write(site / "large.bin", noise);
    tagged("binary");
    setenv("KORVEL_HOME", home.c_str(), 1);
    setenv("KORVEL_BENCH_SITE", site.c_str(), 1);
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

void process(benchmark::State& state, const std::vector<std::string>& argv, int expected, const fs::path& out = {},
             std::size_t bytes = 0) {
  world();
  for (auto _ : state)
    if (int rc = run(argv, {}, out).exit; rc != expected) {
      state.SkipWithError(("exit " + std::to_string(rc)).c_str());
      break;
    }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (bytes ? bytes : world().ascii.size())));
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

// What a hand-made check of one blob costs: git reads it, grep searches it for the same terms. (grep
// looks for substrings, so it may count a line or two of the clean file that the whole-word terms
// do not match: either count is a success.)
void hand_pipeline(benchmark::State& s, const char* blob) {
  const std::string line = "git -C '" + world().site.string() + "' cat-file blob " + blob + " | grep -F -c -f '" +
                           world().terms_file.string() + "' > '" + (world().dir / "pipeline-count").string() +
                           "'; [ $? -le 1 ]";
  process(s, {"sh", "-c", line}, 0, {}, world().text_bytes);
}
void BM_HandPipelineText(benchmark::State& s) { hand_pipeline(s, "large:large.txt"); }
void BM_HandPipelineBinary(benchmark::State& s) { hand_pipeline(s, "binary:large.bin"); }

boundary::PublicationInput publication(const std::string& tag) {
  boundary::PublicationInput in;
  in.repository = world().site;
  in.revision = tag;
  in.base = tag + "~1";
  return in;
}

// The scan of the commit a tag names; its own stage times as counters (seconds).
void scan(benchmark::State& state, const std::string& tag) {
  const boundary::PublicationInput in = publication(tag);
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
  state.counters["verdict"] = static_cast<double>(r.verdict.kind);  // 0 pass, 1 refuse, 2 unavailable
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.stats.bytes));
}
void BM_PublicationScanOneLine(benchmark::State& s) { scan(s, "one-line"); }
void BM_PublicationScanText(benchmark::State& s) { scan(s, "large"); }
void BM_PublicationScanOneLineChanged(benchmark::State& s) { scan(s, "modified"); }
void BM_PublicationScanBinary(benchmark::State& s) { scan(s, "binary"); }

// The same scan in a process of its own (this executable, started with --scan), which reports its
// peak resident size (a spawned child's own usage counters would begin at this process's): counters
// in MB, with the blob's size beside it.
void scan_memory(benchmark::State& state, const std::string& tag, double blob_mb) {
  world();
  const fs::path report = world().dir / "scan-peak";
  Ran ran;
  for (auto _ : state) ran = run({"/proc/self/exe", "--scan", tag}, {}, report);
  if (ran.exit > 2) state.SkipWithError(("exit " + std::to_string(ran.exit)).c_str());
  std::ifstream in(report);
  double peak_kb = 0;
  in >> peak_kb;
  state.counters["peak_MB"] = peak_kb / 1024;
  state.counters["blob_MB"] = blob_mb;
  state.counters["verdict"] = ran.exit;
}
void BM_ScanMemoryOneLine(benchmark::State& s) { scan_memory(s, "one-line", 0); }
void BM_ScanMemoryText(benchmark::State& s) { scan_memory(s, "large", world().text_bytes / 1048576.0); }
void BM_ScanMemoryOneLineChanged(benchmark::State& s) { scan_memory(s, "modified", world().text_bytes / 1048576.0); }
void BM_ScanMemoryBinary(benchmark::State& s) { scan_memory(s, "binary", world().text_bytes / 1048576.0); }

// With many terms: deriving them, building their matcher, and a whole `boundary check` of one line.
struct ManyHome {
  ManyHome() { setenv("KORVEL_HOME", world().many_home.c_str(), 1); }
  ~ManyHome() { setenv("KORVEL_HOME", world().home.c_str(), 1); }
};
void BM_ManyTermsDerivation(benchmark::State& state) {
  ManyHome many;
  std::size_t n = 0;
  for (auto _ : state) {
    auto derived = boundary::derive::derive_terms(boundary::TermScope::all_private());
    n = std::get<boundary::DerivedTerms>(derived).terms.size();
  }
  state.counters["terms"] = static_cast<double>(n);
}
void BM_ManyTermsMatcherBuild(benchmark::State& state) {
  for (auto _ : state) {
    auto built = boundary::TermMatcher::build(world().many_terms);
    benchmark::DoNotOptimize(built.index());
  }
  state.counters["terms"] = static_cast<double>(world().many_terms.terms.size());
}
void BM_ManyTermsBoundaryCheckOneLine(benchmark::State& s) {
  ManyHome many;
  process(s, {KORVEL_BINARY, "boundary", "check", "--destination", "public", "--input", world().tiny_json.string()},
          0, {}, 16);
}

BENCHMARK(BM_GrepAscii)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MatcherAscii)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BoundaryCheckAscii)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_GrepNonAscii)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MatcherNonAscii)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BoundaryCheckNonAscii)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_HandPipelineText)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PublicationScanOneLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PublicationScanText)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PublicationScanOneLineChanged)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_HandPipelineBinary)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PublicationScanBinary)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ScanMemoryOneLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ScanMemoryText)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ScanMemoryOneLineChanged)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ScanMemoryBinary)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ManyTermsDerivation)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ManyTermsMatcherBuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ManyTermsBoundaryCheckOneLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// `--scan TAG`: the scan alone, in this process, printing its peak resident size in kB; the exit
// code is the verdict (KORVEL_HOME and the site come from the parent: the world is the parent's).
int scan_alone(const std::string& tag) {
  const char* site = std::getenv("KORVEL_BENCH_SITE");
  if (!site) return 3;
  boundary::PublicationInput in;
  in.repository = site;
  in.revision = tag;
  in.base = tag + "~1";
  const auto verdict = boundary::scan_publication(in, boundary::TermScope::all_private()).verdict.kind;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) std::printf("%ld\n", std::strtol(line.c_str() + 6, nullptr, 10));
  return static_cast<int>(verdict);
}

// `--scan-range REPO BASE REVISION`: the publication scan of what REVISION holds beyond BASE in
// REPO, against every private repository KORVEL_HOME registers, alone in this process (the scan
// `publish-branch` makes, without the publication's own git work around it); prints its stages in
// milliseconds and what it read (and its diagnostics line, as the command writes it, where
// KORVEL_BOUNDARY_DIAGNOSTICS names a file), and exits with the verdict.
int scan_range(const char* repo, const char* base, const char* revision) {
  boundary::PublicationInput in;
  in.repository = repo;
  in.base = base;
  in.revision = revision;
  const boundary::ScanResult r = boundary::scan_publication(in, boundary::TermScope::all_private());
  boundary::write_diagnostics("publication", r.verdict.kind, r.stats);
  auto ms = [](std::chrono::nanoseconds d) { return static_cast<long long>(d.count() / 1000000); };
  std::printf("total %lld ms  diff %lld ms  matching %lld ms  commits %zu paths %zu bytes %llu\n", ms(r.stats.total),
              ms(r.stats.diff), ms(r.stats.matching), static_cast<std::size_t>(r.stats.commits),
              static_cast<std::size_t>(r.stats.paths), static_cast<unsigned long long>(r.stats.bytes));
  return static_cast<int>(r.verdict.kind);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--scan") == 0) return scan_alone(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "--scan-range") == 0) return scan_range(argv[2], argv[3], argv[4]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
