/*
 * Exercises appending events to a journal file of one record per line, using real files in
 * temporary directories. Most tests build a bus on such a file, append through `record_event`, and
 * then read the file back to compare the stored record with the envelope returned. Much of it is
 * about numbering: a new record follows on from what the file already holds, after an unfinished
 * last line has been cut off. The rest covers what happens to the payload and labels on the way,
 * namely filtering, redaction, capping and merging.
 */
#include "journal/bus.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <variant>

#include "support/fixtures.hpp"

namespace korvel::journal {
namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Builds a bus whose parts are filled in far enough to append. Without a filter argument it gets a
// default one, which lets the tests' events through. The stream name matters to the numbering
// tests, since `record_line` uses the same one by default and a record of another stream is not
// trusted for its number.
Bus bus_at(const std::filesystem::path& file, std::shared_ptr<const filter::Filter> f = nullptr) {
  Bus b;
  b.stream = "s-0123456789ab";
  b.sink = std::make_shared<const std::filesystem::path>(file);
  b.filter = f ? f : std::make_shared<const filter::Filter>();
  b.redactor = std::make_shared<const records::redact::Redactor>();
  return b;
}

// Appends one push event and hands back its envelope. On failure it records a test failure and
// returns an empty envelope, so the caller carries on and its own checks on `seq` fail too.
Envelope append(const Bus& b, Value payload = Value::object()) {
  auto r = record_event(b, EventKind::Push, Phase::Development, std::move(payload), {});
  // googletest evaluates the streamed message only when the check fails, so
  // `std::get<RecordError>` is not reached while the variant holds an envelope, where it would
  // throw.
  EXPECT_TRUE(std::holds_alternative<Envelope>(r)) << std::get<RecordError>(r).message();
  return std::holds_alternative<Envelope>(r) ? std::get<Envelope>(r) : Envelope{};
}

// Counts a line only when its line end is there; text after the last `\n` is dropped. A record
// written without its line end would therefore show up as a missing line. Empty lines are kept as
// empty strings.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(Append, FirstAppendCreatesFileWithSeqOne) {
  TempDir d;
  auto file = d / "s.ndjson";
  auto e = append(bus_at(file));
  EXPECT_EQ(e.seq, 1u);
  auto lines = lines_of(read_file(file));
  ASSERT_EQ(lines.size(), 1u);
  auto back = read_record(lines[0]);
  ASSERT_TRUE(back.ok());
  // The envelope returned to the caller and the record read back from disk have to be equal in
  // full, so nothing may be changed between returning and writing.
  EXPECT_EQ(*back, e);
  // The timestamp has the shape `2026-01-01T00:00:00.000Z`: ten characters of date, `T` at index
  // 10, and 24 characters in all with the closing `Z`.
  EXPECT_EQ(e.ts.size(), 24u);
  EXPECT_EQ(e.ts[10], 'T');
  EXPECT_EQ(e.ts.back(), 'Z');
}

TEST(Append, NumbersOnePastCompleteLinesEmptyLinesCount) {
  TempDir d;
  auto file = d / "s.ndjson";
  // Three line ends make three lines, the empty one included, so the next number is 4. None of
  // them is a record, so the number can come only from counting.
  write_file(file, "a\n\nb\n");
  EXPECT_EQ(append(bus_at(file)).seq, 4u);
}

// A last line without a line end is what an interrupted write leaves behind. It has to be cut off
// before the new record is added, or the two would run together into one unreadable line.
TEST(Append, HealsTornTail) {
  TempDir d;
  auto file = d / "s.ndjson";
  std::string complete(199, 'x');
  complete += '\n';  // 200 bytes
  write_file(file, complete + std::string(17, 't'));
  testing::internal::CaptureStderr();
  auto e = append(bus_at(file));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "tolvane: healed a torn record of 17 bytes at byte 200 of " + file.string() + "\n");
  EXPECT_EQ(e.seq, 2u);
  std::string text = read_file(file);
  EXPECT_EQ(text.substr(0, 200), complete);
  // The new record starts exactly where the torn bytes began, so they were removed and not merely
  // closed with a line end.
  EXPECT_EQ(text[200], '{');
}

TEST(Append, FileOfOnlyATornLineIsEmptied) {
  TempDir d;
  auto file = d / "s.ndjson";
  write_file(file, "{\"v\":1,\"ts");
  testing::internal::CaptureStderr();
  auto e = append(bus_at(file));
  std::string err = testing::internal::GetCapturedStderr();
  // The whole content is ten characters without a line end, so the cut is at byte 0 and numbering
  // starts again at 1.
  EXPECT_NE(err.find("of 10 bytes at byte 0 of"), std::string::npos) << err;
  EXPECT_EQ(e.seq, 1u);
  EXPECT_EQ(read_file(file)[0], '{');
}

// A filtered event still gets the number it would have had, here 3 after two lines, but leaves the
// file untouched. The next admitted event would be given the same number, so the number in a
// returned envelope does not prove that a record exists.
TEST(Append, RefusedEventIsNumberedButNotWritten) {
  TempDir d;
  auto file = d / "s.ndjson";
  write_file(file, "a\nb\n");
  auto f = std::make_shared<filter::Filter>();
  f->exclude.push_back(filter::Matcher{std::nullopt, std::string("push"), {}});
  auto e = append(bus_at(file, f));
  EXPECT_EQ(e.seq, 3u);
  EXPECT_EQ(read_file(file), "a\nb\n");
}

TEST(Append, PayloadKeysAndLabelsAreRedacted) {
  TempDir d;
  auto file = d / "s.ndjson";
  Bus b = bus_at(file);
  // The bus holds its redactor as a pointer to const, so a test that needs another one replaces
  // the pointer instead of changing the object.
  b.redactor = std::make_shared<const records::redact::Redactor>(records::redact::Redactor{{"hunter2hunter2"}});
  b.labels.set_extra("note", Value("hunter2hunter2"));
  Value p = Value::object();
  p.set("cmd", Value("login hunter2hunter2"));
  // This value is not the literal given to the redactor, yet it is expected to be replaced, so
  // redaction also works on the form of a string, and inside arrays.
  p.set("list", Value(records::Array{Value("ghp_aaaaaaaaaaaa")}));
  // The secret is used as a member name here: the key is replaced while its value 7 stays as it
  // is.
  p.set("hunter2hunter2", Value(7));
  auto e = append(b, std::move(p));
  std::string text = read_file(file);
  EXPECT_NE(text.find("\"cmd\":\"login [redacted]\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"list\":[\"[redacted]\"]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"note\":\"[redacted]\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"[redacted]\":7"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

// The sink is a directory, so the journal cannot be opened as a file. The failure has to be
// reported as one of ordering, because the number is worked out from the file before anything is
// written.
TEST(Append, WriteFailureOnADirectoryIsAnOrderFailure) {
  TempDir d;
  auto r = record_event(bus_at(d.path()), EventKind::Fetch, std::nullopt, Value::object(), {});
  ASSERT_TRUE(std::holds_alternative<RecordError>(r));
  const auto& failure = std::get<RecordError>(r);
  EXPECT_EQ(failure.reason, RecordError::Reason::Order);
  // `rfind` with position 0 tests for a prefix. The rest of the message is left open, since the
  // system's wording of the cause can vary.
  EXPECT_EQ(failure.message().rfind("cannot order a fetch event in " + d.path().string() + ": ", 0), 0u)
      << failure.message();
}

TEST(Append, TwoHandlesInOneProcessExcludeEachOther) {
  // Two threads, each with its own bus (its own open of the file), append at once: the lock is
  // per handle, so numbers stay dense and unique.
  TempDir d;
  auto file = d / "s.ndjson";
  constexpr int kEach = 200;
  auto worker = [&] {
    Bus b = bus_at(file);
    for (int i = 0; i < kEach; ++i) append(b);
  };
  std::thread a(worker), c(worker);
  a.join();
  c.join();
  auto lines = lines_of(read_file(file));
  ASSERT_EQ(lines.size(), 2u * kEach);
  // Comparing by position checks more than uniqueness: the numbers also have to stand in the file
  // in rising order, 1 to 400, so reading the tail and writing the record must happen under one
  // hold of the lock.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto r = read_record(lines[i]);
    ASSERT_TRUE(r.ok()) << lines[i];
    EXPECT_EQ(r->seq, i + 1);
  }
}

// One record line of stream `stream` numbered `seq`, optionally with a payload of `padding` bytes
// spread over many members (no single string is long enough to be cut).
std::string record_line(std::uint64_t seq, const std::string& stream = "s-0123456789ab", std::size_t padding = 0) {
  Envelope e;
  e.v = 1;
  e.ts = "2026-01-01T00:00:00.000Z";
  e.stream = stream;
  e.seq = seq;
  e.source = "vcs";
  e.kind = "push";
  e.payload = Value::object();
  // Rounds up to whole members of 1000 bytes: a padding of 300000 gives `p0` to `p299`, and 0
  // gives none. Each string stays well below the 4096 bytes at which `cap_payload` cuts.
  for (std::size_t i = 0; i * 1000 < padding; ++i) e.payload.set("p" + std::to_string(i), Value(std::string(1000, 'z')));
  auto line = write_journal_record(e);
  EXPECT_TRUE(line.ok());
  return line.ok() ? *line : std::string();
}

// Joins records 1 to n. Each written line already ends in its line end, so number and line
// position agree, and a test can see the difference once it adds a record that breaks this.
std::string records_upto(std::uint64_t n) {
  std::string text;
  for (std::uint64_t i = 1; i <= n; ++i) text += record_line(i);
  return text;
}

// The number comes from the last complete line when it is a record of this stream, and from
// counting every line otherwise; a torn tail is cut back first, whatever its length.
TEST(Append, NumbersFromTheTailOfTheStream) {
  // A single line of more than 300000 bytes, so that the start of the last record lies far from
  // the end of the file and cannot be found by looking at a short tail.
  const std::string big = record_line(3, "s-0123456789ab", 300000);
  struct Case {
    const char* name;
    std::string content;
    std::uint64_t seq;
    std::uint64_t torn;  // bytes cut off the end
  };
  // The expected numbers tell the two methods apart. After two records, a third line numbered 9
  // gives 10 when it belongs to this stream, but 4 when it belongs to another, because then the
  // three lines are counted. With an empty line after three records the count is 4, so the next
  // number is 5.
  const std::vector<Case> cases{
      {"empty file", "", 1, 0},
      {"records", records_upto(5), 6, 0},
      {"records then a torn one", records_upto(4) + record_line(5).substr(0, 40), 5, 40},
      {"a torn record longer than one read", records_upto(2) + std::string(200000, 'q'), 3, 200000},
      {"a huge last record", records_upto(2) + big, 4, 0},
      {"a huge last record then a torn one", records_upto(2) + big + big.substr(0, 150000), 4, 150000},
      {"a last record numbered past its line", records_upto(2) + record_line(9), 10, 0},
      {"a last record of another stream", records_upto(2) + record_line(9, "s-other"), 4, 0},
      {"an empty last line", records_upto(3) + "\n", 5, 0},
      {"a last line that is not a record", records_upto(3) + "{not json}\n", 5, 0},
      {"a last line without a number", "x\ny\n{\"stream\":\"s-0123456789ab\"}\n", 4, 0},
      {"only a torn line", std::string(70000, 't'), 1, 70000},
  };
  for (const auto& c : cases) {
    TempDir d;
    auto file = d / "s.ndjson";
    write_file(file, c.content);
    testing::internal::CaptureStderr();
    auto e = append(bus_at(file));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(e.seq, c.seq) << c.name;
    // Length of the part that must survive the cut, and so also the offset at which the new record
    // begins.
    const std::size_t kept = c.content.size() - c.torn;
    if (c.torn != 0)
      EXPECT_EQ(err, "tolvane: healed a torn record of " + std::to_string(c.torn) + " bytes at byte " +
                         std::to_string(kept) + " of " + file.string() + "\n")
          << c.name;
    else
      EXPECT_EQ(err, "") << c.name;
    std::string text = read_file(file);
    EXPECT_EQ(text.substr(0, kept), c.content.substr(0, kept)) << c.name;
    // Reads everything after the kept part as one record, so leftover torn bytes in front of it
    // would make this fail.
    auto back = read_record(std::string_view(text).substr(kept));
    ASSERT_TRUE(back.ok()) << c.name;
    EXPECT_EQ(back->seq, c.seq) << c.name;
    EXPECT_EQ(text.back(), '\n') << c.name;
  }
}

// Strings directly in the payload are cut to 4096 bytes, and the payload is then marked with
// `truncated` set to true. Strings further down are left alone, whatever their length.
TEST(Cap, LongTopLevelStringsOnly) {
  Value p = Value::object();
  p.set("truncated", Value(false));
  p.set("long", Value(std::string(5000, 'a')));
  p.set("exact", Value(std::string(4096, 'b')));
  p.set("nested", Value(records::Object{{"deep", Value(std::string(5000, 'c'))}}));
  Value out = cap_payload(std::move(p));
  const auto& o = out.as_object();
  ASSERT_EQ(o.size(), 4u);
  // The payload already had a member named `truncated` with the value false. It is overwritten in
  // place, so there are still four members in the same order, not a second one at the end.
  EXPECT_EQ(o[0].key, "truncated");
  EXPECT_EQ(o[0].value, Value(true));
  EXPECT_EQ(o[1].value.as_string().size(), 4096u);
  EXPECT_EQ(o[2].value.as_string().size(), 4096u);
  EXPECT_EQ(o[3].value.find("deep")->as_string().size(), 5000u);

  Value q = Value::object();
  q.set("s", Value(std::string(4096, 'b')));
  // Passes a copy, because `q` is needed unchanged for the comparison. A string of exactly 4096
  // bytes is not cut.
  Value same = cap_payload(q);
  EXPECT_EQ(same, q);  // no marker

  // A two-byte character at bytes 4096 and 4097 (1-based) moves the cut back.
  Value r = Value::object();
  r.set("s", Value(std::string(4095, 'x') + "\xC3\xA9" + "tail"));
  Value cut = cap_payload(std::move(r));
  EXPECT_EQ(cut.find("s")->as_string().size(), 4095u);
  EXPECT_EQ(*cut.find("truncated"), Value(true));
  EXPECT_EQ(cut.as_object().back().key, "truncated");
}

TEST(Timestamp, Shape) {
  std::string ts = now_timestamp();
  ASSERT_EQ(ts.size(), 24u);
  // Date, `T` and time to the second take up 19 characters, so the point before the milliseconds
  // is at index 19.
  EXPECT_EQ(ts.substr(19, 1), ".");
}

// On a name that both sides carry, the given label wins, so `b` reads `given`. The given labels
// keep their order at the front, and the bus adds only what is left over, here `a`.
TEST(BusLabels, GivenLabelsFirstThenTheBusOwn) {
  Bus b;
  b.labels.set_extra("a", Value("bus"));
  b.labels.set_extra("b", Value("bus"));
  Labels given;
  given.set_extra("b", Value("given"));
  given.set_extra("c", Value("given"));
  Bus merged = with_labels(b, given);
  EXPECT_EQ(records::to_compact(labels_to_json(merged.labels)), R"({"b":"given","c":"given","a":"bus"})");
}

}  // namespace
}  // namespace korvel::journal
