#include "stream/reader.hpp"

#include <gtest/gtest.h>

#include "stream/stream.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace korvel::stream {
namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using test_support::ScopedEnv;

constexpr const char* kToken = "s-0123456789ab";

class ReaderTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env{"KORVEL_HOME", home.path().string()};
  std::filesystem::path file = home / "streams" / (std::string(kToken) + ".ndjson");

  std::string record(std::string_view kind, std::string_view stream = kToken, std::string_view extra = "") {
    return std::string(R"({"v":1,"ts":"2026-01-01T00:00:00.000Z","stream":")") + std::string(stream) +
           R"(","seq":1,"source":"vcs","kind":")" + std::string(kind) + "\"" + std::string(extra) + "}";
  }
  void put(const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    write_file(file, text);
  }
};

TEST_F(ReaderTest, MissingStream) {
  auto r = open_for_reading(kToken);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().fmt(), "invalid input: no event stream for \"s-0123456789ab\"");
  std::filesystem::create_directories(file);  // a directory is not a stream
  EXPECT_FALSE(open_for_reading(kToken).ok());
  auto bad = open_for_reading("../x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "\"../x\" is not a session token");
}

TEST_F(ReaderTest, EmptyFileAndPartialLastLine) {
  put("");
  auto r = open_for_reading(kToken);
  ASSERT_TRUE(r.ok());
  auto none = read_line_records(*r);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(r->position, 0u);

  put(record("push") + "\n" + record("fetch"));
  auto first = read_line_records(*r);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].line, 1u);
  const auto len1 = record("push").size() + 1;
  EXPECT_EQ(r->position, len1);

  put(record("push") + "\n" + record("fetch") + "\n");
  auto second = read_line_records(*r);
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].line, 2u);
  EXPECT_EQ(std::get<journal::Envelope>((*second)[0].entry).kind, "fetch");

  auto at_end = read_line_records(*r);  // position equals the length, last byte a newline
  ASSERT_TRUE(at_end.ok());
  EXPECT_TRUE(at_end->empty());
}

TEST_F(ReaderTest, PositionsInsideOrPastAreRefused) {
  put(record("push") + "\n");
  auto r = open_for_reading(kToken);
  ASSERT_TRUE(r.ok());
  r->position = 1;
  auto inside = read_line_records(*r);
  ASSERT_FALSE(inside.ok());
  const std::string p = file.string();
  EXPECT_EQ(inside.error().message(), "cannot read " + p + ": cannot read " + p +
                                          " from byte 1: it is inside a record: no newline ends the byte before it; "
                                          "resume from a position a reading handed back, or 0");
  EXPECT_EQ(r->position, 1u);
  r->position = record("push").size() + 2;
  auto past = read_line_records(*r);
  ASSERT_FALSE(past.ok());
  EXPECT_NE(past.error().message().find("it is past the end of the file"), std::string::npos);
}

TEST_F(ReaderTest, ProblemLines) {
  put("   \n\xFF\xFEx\n{\"v\":1}\n" + record("push") + "\n");
  auto r = open_for_reading(kToken);
  ASSERT_TRUE(r.ok());
  auto lines = read_line_records(*r);
  ASSERT_TRUE(lines.ok());
  ASSERT_EQ(lines->size(), 4u);
  EXPECT_EQ(std::get<std::string>((*lines)[0].entry), "an empty line, which no writer leaves");
  EXPECT_EQ(std::get<std::string>((*lines)[1].entry), "not UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ((*lines)[1].raw, "\xEF\xBF\xBD\xEF\xBF\xBDx");
  EXPECT_EQ(std::get<std::string>((*lines)[2].entry).rfind("missing field `ts`", 0), 0u);
  EXPECT_TRUE(std::holds_alternative<journal::Envelope>((*lines)[3].entry));
}

TEST(Utf8Problem, Texts) {
  EXPECT_EQ(utf8_problem("ok \xC3\xA9"), std::nullopt);
  EXPECT_EQ(*utf8_problem("ab\xE2\x82"), "incomplete utf-8 byte sequence from index 2");
  EXPECT_EQ(*utf8_problem("ab\xE2\x82x"), "invalid utf-8 sequence of 2 bytes from index 2");
  EXPECT_EQ(*utf8_problem("\xED\xA0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(*utf8_problem("\xF0\x9F\x98x"), "invalid utf-8 sequence of 3 bytes from index 0");
}

TEST_F(ReaderTest, EventsWithoutFilter) {
  put(record("push") + "\n" + "  \n" + record("mystery") + "\n" + record("push", "s-other") + "\n" +
      record("session-closed") + "\n");
  auto r = open_event_reader(kToken, std::nullopt);
  ASSERT_TRUE(r.ok());
  auto ev = read_events(*r);
  ASSERT_TRUE(ev.ok()) << ev.error().fmt();
  ASSERT_EQ(ev->size(), 5u);
  EXPECT_TRUE((*ev)[0].event.has_value());
  EXPECT_FALSE((*ev)[1].event.has_value());
  EXPECT_EQ((*ev)[1].raw, "  ");
  EXPECT_FALSE((*ev)[2].event.has_value());
  EXPECT_FALSE((*ev)[3].event.has_value());
  ASSERT_TRUE((*ev)[4].event.has_value());
  EXPECT_EQ((*ev)[4].event->envelope.phase, journal::Phase::Development);  // the kind's default
  EXPECT_EQ((*ev)[4].raw, record("session-closed"));
}

TEST_F(ReaderTest, EventsWithFilter) {
  put(record("push") + "\n" + record("mystery") + "\n" + record("release-observed") + "\n");
  auto f = journal::filter::read_filter(R"({"include":[{"phase":"release"}]})");
  ASSERT_TRUE(f.ok());
  auto r = open_event_reader(kToken, *f);
  ASSERT_TRUE(r.ok());
  auto ev = read_events(*r);
  ASSERT_TRUE(ev.ok());
  ASSERT_EQ(ev->size(), 1u);  // unknown kinds are skipped, the rest filtered
  EXPECT_EQ((*ev)[0].event->envelope.kind, "release-observed");

  // A bad line under a filter fails the reading and names its number.
  put(record("push") + "\n" + record("mystery") + "\n" + record("release-observed") + "\n" + "   \n");
  auto bad = read_events(*r);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "line 4 of the stream for \"s-0123456789ab\" is not an event envelope: an empty line, which no writer "
            "leaves");

  put(record("push") + "\n" + record("mystery") + "\n" + record("release-observed") + "\n" + "   \n" +
      record("push", "s-other") + "\n");
  auto other = read_events(*r);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "line 5 of the stream for \"s-0123456789ab\" carries an event of stream \"s-other\"");
}

TEST_F(ReaderTest, ReadsWhatAppendsWrite) {
  auto s = open(kToken);
  ASSERT_TRUE(s.ok());
  record_operation_event(*s, EventKind::SessionOpened, Phase::Development, Value::object(), {}, EventOutcome::none());
  auto r = open_event_reader(kToken, std::nullopt);
  ASSERT_TRUE(r.ok());
  auto first = read_events(*r);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 1u);
  record_operation_event(*s, EventKind::SessionClosed, Phase::Development, Value::object(), {}, EventOutcome::none());
  auto second = read_events(*r);
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].raw + "\n", read_file(s->path).substr((*first)[0].raw.size() + 1));
}

TEST(NowMillis, Truncates) {
  auto t = now_utc_millis();
  EXPECT_LE(t.time_since_epoch().count(),
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
}

}  // namespace
}  // namespace korvel::stream
