// Parse and serialise costs of the JSON reader and writer on journal-like lines.
#include <benchmark/benchmark.h>

#include <string>

#include "records/json.hpp"

namespace {

// Times parse_json on one fixed record, and to_compact and to_pretty on the value parsed from it,
// so all three figures concern the same content.
std::string journal_line() {
  return R"({"v":1,"ts":"2026-01-02T03:04:05.000Z","stream":"s-0123456789ab","seq":42,"source":"korvel",)"
         R"("kind":"branch-retired","phase":"development","labels":{"run_id":"r1","step":"publish"},)"
         R"("payload":{"identity":"github.com/o/n","branch":"korvel/s-0123456789ab","tip":"0a1b2c3d4e5f",)"
         R"("differing_paths":["src/a.cpp","src/b.cpp","docs/\u00e9t\u00e9.md"],"proof":{"kind":)"
         R"("recorded-landing","commit":"0a1b2c3d4e5f60718293a4b5c6d7e8f901234567"},"bytes":18446744073709551615},)"
         R"("artifacts":[]})";
}

void BM_ParseJournalLine(benchmark::State& state) {
  std::string line = journal_line();
  for (auto _ : state) {
    auto v = korvel::records::parse_json(line);
    benchmark::DoNotOptimize(v);
  }
  // Iterations times the line's length, which the library turns into bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ParseJournalLine);

void BM_WriteCompact(benchmark::State& state) {
  // Parsed once before the loop, so parsing stays out of the write timing.
  auto v = korvel::records::parse_json(journal_line());
  for (auto _ : state) {
    std::string out = korvel::records::to_compact(*v);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WriteCompact);

void BM_WritePretty(benchmark::State& state) {
  auto v = korvel::records::parse_json(journal_line());
  for (auto _ : state) {
    std::string out = korvel::records::to_pretty(*v);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WritePretty);

}  // namespace

BENCHMARK_MAIN();
