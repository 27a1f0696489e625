// The cost of one append to a journal stream that already holds 0, 10,000 or 100,000 records
// (the argument). Every timed append is made to a file of exactly that many records: the record
// it adds is cut off again outside the timing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <variant>

#include "journal/bus.hpp"

namespace {
namespace fs = std::filesystem;
using namespace korvel::journal;

// Prefills a temporary stream file with records numbered from 1, then times record_event appending
// to it through a Bus whose sink is that file. The size measured after the prefill is what each
// iteration truncates back to, so every append starts from the same length. A wrong result or
// sequence number ends the run with an error, and the temporary directory is removed either way.
std::string record_line(std::uint64_t seq, const std::string& stream) {
  Envelope e;
  e.v = 1;
  e.ts = "2026-01-01T00:00:00.000Z";
  e.stream = stream;
  e.seq = seq;
  e.source = "vcs";
  e.kind = "push";
  e.labels.set_extra("session", Value(stream));
  e.payload = Value::object();
  e.payload.set("branch", Value("korvel/" + stream));
  e.payload.set("commit", Value("0a1b2c3d4e5f60718293a4b5c6d7e8f901234567"));
  auto line = write_journal_record(e);
  return line.ok() ? *line : std::string("\n");
}

void BM_Append(benchmark::State& state) {
  const std::string stream = "s-0123456789ab";
  char tmpl[] = "/tmp/korvel-journal-bench-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const fs::path file = dir / (stream + ".ndjson");
  {
    std::ofstream out(file, std::ios::binary);
    for (std::int64_t i = 1; i <= state.range(0); ++i) out << record_line(static_cast<std::uint64_t>(i), stream);
  }
  // Taken after the block above has closed the stream; with bytes still buffered, the size would
  // be too small and the truncation below would cut into the prefilled records.
  const auto size = fs::file_size(file);

  Bus bus;
  bus.stream = stream;
  bus.sink = std::make_shared<const fs::path>(file);
  bus.filter = std::make_shared<const filter::Filter>();
  bus.redactor = std::make_shared<const korvel::records::redact::Redactor>();
  bus.labels.set_extra("session", Value(stream));
  for (auto _ : state) {
    Value payload = Value::object();
    payload.set("branch", Value("korvel/" + stream));
    auto r = record_event(bus, EventKind::Push, Phase::Development, std::move(payload), {});
    // With the argument 10000 every append must return 10001; 10002 would mean the previous record
    // was still counted.
    if (!std::holds_alternative<Envelope>(r) ||
        std::get<Envelope>(r).seq != static_cast<std::uint64_t>(state.range(0)) + 1) {
      state.SkipWithError("append failed or misnumbered");
      break;
    }
    state.PauseTiming();
    fs::resize_file(file, size);
    state.ResumeTiming();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_Append)->Arg(0)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
