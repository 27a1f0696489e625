// The events and artifact cat commands through the built program.

#include <gtest/gtest.h>

#include "stream/artifact.hpp"
#include "stream/stream.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace korvel::app {
namespace {

using test_support::read_file;
using test_support::run;
using test_support::TempDir;

constexpr const char* kToken = "s-0123456789ab";

class EventsCommandTest : public ::testing::Test {
 protected:
  test_support::CmdResult korvel(const std::vector<std::string>& args) {
    std::vector<std::string> argv{KORVEL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, home.path(), {{"KORVEL_HOME", home.path().string()}});
  }
  void record(stream::EventKind kind) {
    auto s = stream::open(kToken);
    ASSERT_TRUE(s.ok());
    stream::record_operation_event(*s, kind, std::nullopt, journal::Value::object(), {},
                                   journal::EventOutcome::none());
  }
  TempDir home;
  test_support::ScopedEnv env_{"KORVEL_HOME", home.path().string()};
};

TEST_F(EventsCommandTest, PrintsFollowsAndFilters) {
  record(stream::EventKind::SessionOpened);
  record(stream::EventKind::Push);
  const std::string stored = read_file(home / "streams" / (std::string(kToken) + ".ndjson"));
  auto plain = korvel({"events", kToken});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out, stored);
  // No session record can be read, so the session counts as done: one pass.
  auto follow = korvel({"events", kToken, "--follow"});
  EXPECT_EQ(follow.exit_code, 0) << follow.err;
  EXPECT_EQ(follow.out, stored);
  auto filtered = korvel({"events", kToken, "--filter", " {\"exclude\":[{\"kind\":\"session-*\"}]}"});
  EXPECT_EQ(filtered.exit_code, 0) << filtered.err;
  EXPECT_EQ(filtered.out.find("session-opened"), std::string::npos);
  EXPECT_NE(filtered.out.find("\"kind\":\"push\""), std::string::npos);
}

TEST_F(EventsCommandTest, Refusals) {
  auto missing = korvel({"events", kToken});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.err, "korvel: invalid input: no event stream for \"s-0123456789ab\"\n");
  auto unsafe = korvel({"events", "../x"});
  EXPECT_EQ(unsafe.exit_code, 2);
  EXPECT_EQ(unsafe.err, "korvel: invalid input: \"../x\" is not a session token\n");
  auto empty = korvel({"events", kToken, "--filter", "{\"exclude\":[{}]}"});
  EXPECT_EQ(empty.exit_code, 2);
  EXPECT_EQ(empty.err.rfind("korvel: invalid input: exclude[0] {}: a matcher naming no field", 0), 0u) << empty.err;
  EXPECT_EQ(empty.out, "");
}

TEST_F(EventsCommandTest, ArtifactCat) {
  auto a = stream::store_artifact("log", "the whole log\nwithout a final newline");
  ASSERT_TRUE(a.ok());
  auto cat = korvel({"artifact", "cat", a->id});
  EXPECT_EQ(cat.exit_code, 0) << cat.err;
  EXPECT_EQ(cat.out, "the whole log\nwithout a final newline");
  auto never = korvel({"artifact", "cat", "a-000000000000"});
  EXPECT_EQ(never.exit_code, 2);
  EXPECT_EQ(never.err, "korvel: invalid input: no artifact \"a-000000000000\" is stored\n");
  auto unsafe = korvel({"artifact", "cat", ".."});
  EXPECT_EQ(unsafe.exit_code, 2);
  EXPECT_EQ(unsafe.err, "korvel: invalid input: \"..\" is not an artifact id\n");
}

}  // namespace
}  // namespace korvel::app
