/*
 * Covers what gate runs leave in a stream's journal, the payload of a landing, the escaping of
 * printed output and the search for a pre-push hook. The journal tests write through a stream
 * handle and read the events back from its file. Attempt numbers tie them together: a handle works
 * out its number from the journal and then keeps it until gate_attempt is reset. The hook tests
 * run against a real git repository in a temporary directory.
 */
#include "gate_run/gate_run.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "publish/journal_lines.hpp"
#include "records/json.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace korvel::gate_run {
namespace {

using records::Value;
using test_support::records_of_kind;
using test_support::ScopedEnv;
using test_support::TempDir;

Clock::time_point at_millis(long long ms) { return Clock::time_point(std::chrono::milliseconds(ms)); }

class GateRunTest : public ::testing::Test {
 protected:
  TempDir home;
  // Declared after home because it needs that path, and so undone before the directory goes away.
  ScopedEnv env{"KORVEL_HOME", home.path().string()};

  // The id is fixed, so each call in a test opens the same journal through a new handle, which
  // holds no attempt number from an earlier one.
  stream::EventStream open_stream() {
    auto s = stream::open("s-gates");
    EXPECT_TRUE(s.ok());
    return *s;
  }
  // A gate-run event whose payload claims the given attempt.
  void record_claimed_attempt(stream::EventStream& s, Value attempt) {
    Value payload = Value::object();
    payload.set("gate", Value("pre-push"));
    payload.set("attempt", std::move(attempt));
    stream::record_operation_event(s, journal::EventKind::GateRun, records::Phase::Integrate, std::move(payload), {},
                                   journal::EventOutcome::passed());
  }
  std::vector<std::uint64_t> recorded_attempts() {
    std::vector<std::uint64_t> out;
    // Attempts that are not unsigned integers are skipped, so the list can be shorter than the
    // number of gate-run events.
    for (const auto& e : records_of_kind(open_stream().path, "gate-run", true))
      if (auto* a = e.payload.find("attempt"); a && a->is_uint()) out.push_back(static_cast<std::uint64_t>(a->as_uint()));
    return out;
  }
};

TEST_F(GateRunTest, NextAttemptIsOneAboveTheHighestReadable) {
  {
    auto s = open_stream();
    record_claimed_attempt(s, Value(1u));
    record_claimed_attempt(s, Value(3u));
    // One more than an unsigned 32-bit number can hold; it must be passed over, or the next
    // attempt would not be 4.
    record_claimed_attempt(s, Value(4294967296ull));
    record_claimed_attempt(s, Value(-7));
    record_claimed_attempt(s, Value("9"));
    // A push event with a higher attempt, to show that only gate-run events count towards the next
    // number.
    Value other = Value::object();
    other.set("attempt", Value(50u));
    stream::record_operation_event(s, journal::EventKind::Push, records::Phase::Integrate, std::move(other), {},
                                   journal::EventOutcome::none());
  }
  {
    // A broken line in the middle of the journal must not hide the attempts recorded before it.
    // The temporary stream closes at the end of the statement, so the line is on disk before the
    // journal is opened again.
    std::ofstream(open_stream().path, std::ios::app) << "{not a record}\r\n";
  }
  // A new handle, so its number comes from the journal as it now stands: 1 and 3 are the usable
  // attempts, which makes the next one 4.
  auto s = open_stream();
  record_pre_push_gate(s, true, at_millis(0), at_millis(10), true);
  record_gate_run(s, GateRun{Gate::RequiredChecks, at_millis(0), at_millis(20), GateVerdict::Passed, {}});
  const auto attempts = recorded_attempts();
  // Guards the size() - 2 index below, which would wrap around on a shorter list.
  ASSERT_GE(attempts.size(), 2u);
  EXPECT_EQ(attempts[attempts.size() - 2], 4u);
  EXPECT_EQ(attempts.back(), 4u) << "one handle keeps its attempt";

  s.gate_attempt.reset();  // what the drive does before the next publication
  record_pre_push_gate(s, true, at_millis(0), at_millis(10), true);
  // With the kept number gone, the journal is read again; its highest usable attempt is now 4, so
  // this run gets 5.
  EXPECT_EQ(recorded_attempts().back(), 5u);
}

TEST_F(GateRunTest, AnUnreadableJournalStartsAtOne) {
  auto s = open_stream();
  // Replaces the whole journal with bytes that are not UTF-8. The result is attempt 1 rather than
  // an error, the same as for a stream with no gate runs.
  test_support::write_file(s.path, std::string("\xff\xfe not utf-8\n"));
  EXPECT_EQ(gate_attempt(s), 1u);
  auto fresh = stream::open("s-fresh");
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(gate_attempt(*fresh), 1u);
}

TEST_F(GateRunTest, PrePushGateRecordsItsVerdictInTheIntegratePhase) {
  auto s = open_stream();
  // The first flag decides whether anything is recorded at all; when it is false, the passing
  // verdict in the last argument leaves no event.
  record_pre_push_gate(s, false, at_millis(0), at_millis(5), true);
  EXPECT_TRUE(records_of_kind(s.path, "gate-run").empty());

  // The times are 1250 ms apart, which must show as 1.25 seconds and as .250 in the end time.
  record_pre_push_gate(s, true, at_millis(1'700'000'000'000), at_millis(1'700'000'001'250), false);
  auto runs = records_of_kind(s.path, "gate-run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].phase, records::Phase::Integrate);
  EXPECT_EQ(records::to_compact(runs[0].payload),
            R"({"gate":"pre-push","attempt":1,"started_at":"2023-11-14T22:13:20.000Z",)"
            R"("ended_at":"2023-11-14T22:13:21.250Z","seconds":1.25,"verdict":"failed","checks":[]})");
  // The failed verdict must also mark the event as a blocker in its labels, outside the payload.
  const Value* significance = runs[0].labels.find_extra("significance");
  ASSERT_NE(significance, nullptr);
  EXPECT_EQ(significance->as_string(), "blocker");
}

TEST_F(GateRunTest, RequiredChecksPayloadKeepsMissingValuesAsNull) {
  auto s = open_stream();
  GateRun run{Gate::RequiredChecks, at_millis(0), at_millis(2000), GateVerdict::NoVerdict, {}};
  // Name, start, completion and conclusion, in that order. An absent value must stay in the
  // payload as null rather than lose its key.
  run.checks.push_back({"build", "2024-01-01T00:00:00Z", std::nullopt, std::nullopt});
  run.checks.push_back({"lint", std::nullopt, std::nullopt, std::nullopt});
  record_gate_run(s, run);
  auto runs = records_of_kind(s.path, "gate-run");
  ASSERT_EQ(runs.size(), 1u);
  // Required checks are filed under Review, unlike the pre-push gate, which goes under Integrate.
  EXPECT_EQ(runs[0].phase, records::Phase::Review);
  EXPECT_EQ(records::to_compact(*runs[0].payload.find("checks")),
            R"([{"name":"build","required":true,"started_at":"2024-01-01T00:00:00Z","completed_at":null,)"
            R"("conclusion":null},{"name":"lint","required":true,"started_at":null,"completed_at":null,)"
            R"("conclusion":null}])");
  EXPECT_EQ(runs[0].payload.find("verdict")->as_string(), "no-verdict");
}

TEST(LandingPayload, AddsTheMomentAndTheCommit) {
  Value base = Value::object();
  base.set("branch", Value("b"));
  // The extra 999 microseconds must be cut off, not rounded up, so the time stays at .123.
  EXPECT_EQ(records::to_compact(landing_payload(base, at_millis(1'700'000'000'123) + std::chrono::microseconds(999), "abc")),
            R"({"branch":"b","landed_at":"2023-11-14T22:13:20.123Z","landing":"abc"})");
  EXPECT_EQ(records::to_compact(landing_payload(base, std::nullopt, "abc")),
            R"({"branch":"b","landed_at":null,"landing":"abc"})");
}

TEST(Printable, EscapesControlsAndFormatCharactersOnly) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Tabs, newlines, accents, emoji and the no-break space pass through, while a carriage return
  // survives only as part of "\r\n", which becomes a plain newline. Invisible format characters
  // such as U+202E are escaped because they can change how the text around them is displayed. The
  // NUL row gives its length, as the string would otherwise end at the NUL.
  const Case cases[] = {
      {"plain\ttext\n", "plain\ttext\n"},
      {"a\r\nb\rc", "a\nb\\u{000d}c"},
      {"\x1b[31mred\x1b[0m", "\\u{001b}[31mred\\u{001b}[0m"},
      {"\x7f", "\\u{007f}"},
      {"\xc2\x85", "\\u{0085}"},
      {"right\xe2\x80\xaeleft", "right\\u{202e}left"},
      {"\xef\xbb\xbf", "\\u{feff}"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
      {"a\xe2\x80\x8d" "b", "a\\u{200d}b"},
      {"no\xc2\xa0" "break \xf0\x9f\x99\x82", "no\xc2\xa0" "break \xf0\x9f\x99\x82"},
      {std::string("nul\0end", 7), "nul\\u{0000}end"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable_output(c.in), c.want) << c.in;
  // Four hex digits are a minimum, padded with zeros, so a larger code point keeps all five.
  EXPECT_EQ(escape_unprintable(0xE0001), "\\u{e0001}");
}

class PrePushHook : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path repo = dir / "repo";
  void SetUp() override {
    std::filesystem::create_directories(repo);
    test_support::git(repo, {"init", "-q"});
  }
  // The mode is set by chmod after writing, so the umask does not affect it and each test controls
  // the execute bit exactly.
  void hook(const std::filesystem::path& hooks, unsigned mode) {
    std::filesystem::create_directories(hooks);
    test_support::write_file(hooks / "pre-push", "#!/bin/sh\nexit 0\n");
    ::chmod((hooks / "pre-push").c_str(), mode);
  }
};

TEST_F(PrePushHook, OnlyAHookGitWouldRunCounts) {
  EXPECT_FALSE(has_pre_push_hook(repo));
  hook(repo / ".git" / "hooks", 0644);
  EXPECT_FALSE(has_pre_push_hook(repo)) << "git skips a hook without its execute bit";
  ::chmod((repo / ".git" / "hooks" / "pre-push").c_str(), 0755);
  EXPECT_TRUE(has_pre_push_hook(repo));
}

TEST_F(PrePushHook, ADirectoryNamedPrePushIsNoHook) {
  // Directories normally carry execute bits, so testing the mode alone would take this one for a
  // runnable hook.
  std::filesystem::create_directories(repo / ".git" / "hooks" / "pre-push");
  EXPECT_FALSE(has_pre_push_hook(repo));
}

TEST_F(PrePushHook, FollowsTheConfiguredHooksPath) {
  hook(repo / ".git" / "hooks", 0755);
  // Once core.hooksPath is set, the runnable hook in .git/hooks no longer counts. The relative
  // value is taken from the repository's top directory, where the second hook is then written.
  test_support::git(repo, {"config", "core.hooksPath", "elsewhere"});
  EXPECT_FALSE(has_pre_push_hook(repo));
  hook(repo / "elsewhere", 0755);
  EXPECT_TRUE(has_pre_push_hook(repo));
}

}  // namespace
}  // namespace korvel::gate_run
