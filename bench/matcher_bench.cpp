// The term matcher over one text against many private terms, beside a naive search that looks
// for each term on its own, and the matcher's build from many terms of three shapes (lower-case
// letters; mixed case, digits and punctuation; with non-ASCII letters). KORVEL_BENCH_TEXT_BYTES
// (10,000,000) sets the text's size, KORVEL_BENCH_TERMS (10,000) the number of terms searched for (a
// few are planted in the text) and KORVEL_BENCH_BUILD_TERMS (50,000) the number built from.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "boundary/matcher/matcher.hpp"
#include "boundary/normal_form.hpp"

namespace {
using namespace korvel::boundary;

std::size_t setting(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  return (end && *end == '\0' && n > 0) ? static_cast<std::size_t>(n) : fallback;
}

std::string word(std::mt19937_64& rng, std::size_t min, std::size_t max) {
  std::uniform_int_distribution<std::size_t> len(min, max);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string w(len(rng), 'a');
  for (char& c : w) c = static_cast<char>(letter(rng));
  return w;
}

struct Fixture {
  DerivedTerms terms;
  std::string text;
  Fixture() {
    std::mt19937_64 rng(20);
    std::size_t count = setting("KORVEL_BENCH_TERMS", 10000);
    std::size_t bytes = setting("KORVEL_BENCH_TEXT_BYTES", 10000000);
    for (std::size_t i = 0; i < count; ++i) {
      terms.terms.push_back({"x" + word(rng, 6, 12), false, MatchMode::Substring});
      terms.term_identities.push_back("github.com/acme/private");
    }
    terms.identity_count = 1;
    text.reserve(bytes + 32);
    std::size_t planted = 0;
    while (text.size() < bytes) {
      text += word(rng, 2, 9);
      text += (text.size() % 97 == 0) ? '\n' : ' ';
      if (text.size() > (planted + 1) * (bytes / 8) && planted < terms.terms.size()) text += terms.terms[planted++].term;
    }
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_Matcher(benchmark::State& state) {
  const Fixture& f = fixture();
  auto built = TermMatcher::build(f.terms);
  const TermMatcher& m = std::get<TermMatcher>(built);
  std::size_t found = 0;
  for (auto _ : state) {
    found = m.search(f.text).size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["found"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_Matcher)->Unit(benchmark::kMillisecond);

// Each term on its own over the text, normalised and folded once, as a per-term search would.
void BM_NaivePerTerm(benchmark::State& state) {
  const Fixture& f = fixture();
  std::vector<std::string> folded;
  for (const DerivedTerm& t : f.terms.terms) folded.push_back(normalize_and_fold(t.term));
  std::size_t found = 0;
  for (auto _ : state) {
    std::string text = normalize_and_fold(f.text);
    found = 0;
    for (const std::string& t : folded) found += text.find(t) != std::string::npos;
    benchmark::DoNotOptimize(found);
  }
  state.counters["found"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_NaivePerTerm)->Unit(benchmark::kMillisecond)->Iterations(1);

// Terms of 6 to 14 characters drawn from one alphabet (UTF-8 text, one character a string).
DerivedTerms shaped_terms(const std::vector<std::string>& alphabet, std::size_t count) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::size_t> len(6, 14), pick(0, alphabet.size() - 1);
  DerivedTerms out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string t;
    for (std::size_t n = len(rng); n > 0; --n) t += alphabet[pick(rng)];
    out.terms.push_back({t, i % 50 == 0, i % 3 == 0 ? MatchMode::Substring : MatchMode::WholeWord});
    out.term_identities.push_back("github.com/acme/private");
  }
  out.identity_count = 1;
  return out;
}

std::vector<std::string> letters(std::string_view ascii, std::vector<std::string> more = {}) {
  for (char c : ascii) more.emplace_back(1, c);
  return more;
}

void build(benchmark::State& state, const std::vector<std::string>& alphabet) {
  const DerivedTerms terms = shaped_terms(alphabet, setting("KORVEL_BENCH_BUILD_TERMS", 50000));
  for (auto _ : state) {
    auto built = TermMatcher::build(terms);
    benchmark::DoNotOptimize(built.index());
  }
  state.counters["terms"] = static_cast<double>(terms.terms.size());
}
void BM_BuildLower(benchmark::State& s) { build(s, letters("abcdefghijklmnopqrstuvwxyz")); }
void BM_BuildMixed(benchmark::State& s) {
  build(s, letters("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./"));
}
void BM_BuildNonAscii(benchmark::State& s) {
  build(s, letters("abcdefghijklmnopqrstuvwxyz", {"\xc3\xa9", "\xc3\xbc", "\xc3\x9f", "\xc3\xa7", "\xc3\xb1",
                                                  "\xc3\xb8", "\xc3\xa5", "\xc5\x93", "\xce\xb1", "\xd0\xb6"}));
}
BENCHMARK(BM_BuildLower)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BuildMixed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BuildNonAscii)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
