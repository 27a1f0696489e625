#include "app/events_handler.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "stream/artifact.hpp"
#include "stream/stream.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace korvel::app {
namespace {

using test_support::read_file;
using test_support::TempDir;

constexpr const char* kToken = "s-0123456789ab";

std::string drain(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  return out;
}

class EventsHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out = std::tmpfile();
  }
  void TearDown() override {
    std::fclose(out);
  }
  void record(stream::EventKind kind) {
    auto s = stream::open(kToken);
    ASSERT_TRUE(s.ok());
    stream::record_operation_event(*s, kind, std::nullopt, journal::Value::object(), {},
                                   journal::EventOutcome::none());
  }
#pragma GCC diagnostic push  // g++ 12 takes the inlined append to a short string for an overflow
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
  std::filesystem::path file() const { return home / "streams" / (std::string(kToken) + ".ndjson"); }
#pragma GCC diagnostic pop

  TempDir home;
  std::FILE* out = nullptr;
  test_support::ScopedEnv env_{"KORVEL_HOME", home.path().string()};
};

const SessionDone kOpen = [] { return false; };
const SessionDone kClosed = [] { return true; };

TEST_F(EventsHandlerTest, PrintsTheStreamAsStored) {
  record(stream::EventKind::SessionOpened);
  record(stream::EventKind::Push);
  auto r = print_events({kToken, false, std::nullopt}, kOpen, out);  // an open session: one pass
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(drain(out), read_file(file()));
}

TEST_F(EventsHandlerTest, FilterInlineWithLeadingSpaces) {
  record(stream::EventKind::SessionOpened);
  record(stream::EventKind::Push);
  auto r = print_events({kToken, false, std::string("  {\"include\":[{\"kind\":\"push\"}]}")}, kOpen, out);
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  std::string printed = drain(out);
  EXPECT_NE(printed.find("\"kind\":\"push\""), std::string::npos);
  EXPECT_EQ(printed.find("session-opened"), std::string::npos);
}

TEST_F(EventsHandlerTest, FilterProblemsComeBeforeTheStream) {
  // No stream exists: the filter's own refusal still comes first.
  auto r = print_events({kToken, false, std::string("{\"exclude\":[{}]}")}, kOpen, out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("exclude[0] {}: a matcher naming no field", 0), 0u) << r.error().message();
  auto bad = print_events({kToken, false, std::string("{\"include\": 5}")}, kOpen, out);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("the event filter is unusable: ", 0), 0u);
  auto missing = print_events({kToken, false, std::nullopt}, kOpen, out);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().fmt(), "invalid input: no event stream for \"s-0123456789ab\"");
  auto unsafe = print_events({"../etc", false, std::nullopt}, kOpen, out);
  ASSERT_FALSE(unsafe.ok());
  EXPECT_EQ(unsafe.error().message(), "\"../etc\" is not a session token");
  EXPECT_EQ(drain(out), "");
}

TEST_F(EventsHandlerTest, FollowStopsOnceTheSessionCloses) {
  record(stream::EventKind::SessionOpened);
  // Already closed: one pass.
  ASSERT_TRUE(print_events({kToken, true, std::nullopt}, kClosed, out).ok());
  EXPECT_EQ(drain(out), read_file(file()));

  std::FILE* follow_out = std::tmpfile();
  std::atomic<bool> closed{false};
  std::atomic<int> asked{0};
  Result<std::uint8_t> result = Error::InvalidInput("not run");
  std::thread follower([&] {
    result = print_events({kToken, true, std::nullopt}, [&] {
      ++asked;
      return closed.load();
    }, follow_out);
  });
  // Asked again once its first pass is printed: from then on the follower is following.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (asked < 2 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(asked.load(), 2) << "the follower never came round to a second pass";
  record(stream::EventKind::Push);
  record(stream::EventKind::SessionClosed);
  closed = true;  // the record closes after its last event was written
  follower.join();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(drain(follow_out), read_file(file()));
  std::fclose(follow_out);
}

TEST_F(EventsHandlerTest, BadLineUnderFilterFailsThePass) {
  record(stream::EventKind::Push);
  {
    std::FILE* f = std::fopen(file().c_str(), "a");
    std::fputs("not a record\n", f);
    std::fclose(f);
  }
  auto r = print_events({kToken, false, std::string("{\"include\":[{\"kind\":\"*\"}]}")}, kOpen, out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("line 2 of the stream for \"s-0123456789ab\" is not an event envelope: ", 0), 0u)
      << r.error().message();
  EXPECT_EQ(drain(out), "");
  // Without a filter the line is printed as it stands.
  auto plain = print_events({kToken, false, std::nullopt}, kOpen, out);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(drain(out), read_file(file()));
}

TEST_F(EventsHandlerTest, WriteFailureIsReported) {
  record(stream::EventKind::Push);
  std::FILE* ro = std::fopen("/dev/null", "r");
  auto r = print_events({kToken, false, std::nullopt}, kOpen, ro);
  std::fclose(ro);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("cannot write the event stream for \"s-0123456789ab\": ", 0), 0u)
      << r.error().message();
}

TEST_F(EventsHandlerTest, ArtifactIsPrintedExactly) {
  auto a = stream::store_artifact("log", "last line without newline");
  ASSERT_TRUE(a.ok());
  auto r = print_artifact(a->id, out);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(drain(out), "last line without newline");
  auto missing = print_artifact("a-ffffffffffff", out);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "no artifact \"a-ffffffffffff\" is stored");
}

// A pseudo-terminal in raw mode: what is written to `out` is read back from the master unchanged
// by the line discipline.
struct PseudoTerminal {
  int master = -1;
  std::FILE* out = nullptr;
  PseudoTerminal() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) return;
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    out = ::fdopen(slave, "w");
  }
  ~PseudoTerminal() {
    if (out) std::fclose(out);
    if (master >= 0) ::close(master);
  }
  std::string read_back(std::size_t want) const {
    std::string got;
    char buf[256];
    while (got.size() < want) {
      pollfd ready{master, POLLIN, 0};
      if (::poll(&ready, 1, 5000) <= 0) break;
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
};

// A log kept from the host may hold escape sequences: a terminal is shown them escaped, a file
// or pipe gets the stored bytes.
TEST_F(EventsHandlerTest, ArtifactOnATerminalIsMadePrintable) {
  const std::string log = "\x1b]0;owned\x07red \x1b[31mX\r\nbare\rcr\tend";
  auto a = stream::store_artifact("log", log);
  ASSERT_TRUE(a.ok());

  ASSERT_TRUE(print_artifact(a->id, out).ok());
  EXPECT_EQ(drain(out), log);

  PseudoTerminal tty;
  ASSERT_NE(tty.out, nullptr) << "no pseudo-terminal";
  ASSERT_TRUE(print_artifact(a->id, tty.out).ok());
  const std::string want = "\\u{001b}]0;owned\\u{0007}red \\u{001b}[31mX\nbare\\u{000d}cr\tend";
  EXPECT_EQ(tty.read_back(want.size()), want);
}

}  // namespace
}  // namespace korvel::app
