#include <benchmark/benchmark.h>

#include "url/url.hpp"

namespace {

void BM_ParseChangeRequestUrl(benchmark::State& state) {
  for (auto _ : state) {
    auto u = korvel::url::parse("https://github.com/acme/tool/pull/42/files?diff=split#r1");
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_ParseChangeRequestUrl);

void BM_ParseInternationalHost(benchmark::State& state) {
  for (auto _ : state) {
    auto u = korvel::url::parse("https://B\xC3\xBC" "cher.example/a/b");
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_ParseInternationalHost);

void BM_Href(benchmark::State& state) {
  const auto u = korvel::url::parse("https://user@github.com:8443/acme/tool/pull/42?x=1#y");
  for (auto _ : state) benchmark::DoNotOptimize(u->href());
}
BENCHMARK(BM_Href);

}  // namespace

BENCHMARK_MAIN();
