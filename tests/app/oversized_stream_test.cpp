// An event is numbered from the tail of its stream: a stream larger than any reader reads (here a
// sparse file, so the test costs no disk) is never read whole to number a record. One that ends
// in a record of its own is appended to; one that does not is left as it is, with a warning, and
// the command goes on.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/read_file.hpp"
#include "support/command_world.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;

class OversizedStream : public test_support::CommandWorld {
 protected:
  OversizedStream() {
    build_world();
    stored_session(token, "topic");
  }

  // The stream: a hole just past the readers' limit, then `tail`.
  void lay_out(const std::string& tail) const {
    fs::create_directories(stream.parent_path());
    const int fd = ::open(stream.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(platform::file_kinds::kJournal.limit) + 1), 0);
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(platform::file_kinds::kJournal.limit) + 1),
              static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }

  std::uint64_t size() const { return fs::file_size(stream); }

  std::string token = "s-0000000000d1";
  fs::path stream = home.path() / "streams" / (token + ".ndjson");
};

TEST_F(OversizedStream, AStreamThatDoesNotEndInItsOwnRecordIsLeftAsItIs) {
  lay_out("\nnot a record\n");
  const std::uint64_t before = size();
  CmdResult r = korvel({"session", "close", token});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("korvel: warning: cannot record a SessionClosed event in " + stream.string() +
                       ": it is larger than 1 GiB, the most an event stream may hold, and it does not end in a record "
                       "of its own to number the next one from\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(size(), before);
}

TEST_F(OversizedStream, AStreamThatEndsInItsOwnRecordIsNumberedFromIt) {
  lay_out("\n{\"v\":1,\"ts\":\"2026-01-01T00:00:00.000Z\",\"stream\":\"" + token +
          "\",\"seq\":41,\"source\":\"vcs\",\"kind\":\"fetch\",\"labels\":{},\"payload\":{},\"artifacts\":[]}\n");
  CmdResult r = korvel({"session", "close", token});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("cannot record"), std::string::npos) << r.err;
  const int fd = ::open(stream.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string tail(4096, '\0');
  const auto got = ::pread(fd, tail.data(), tail.size(), static_cast<off_t>(size() - tail.size()));
  ::close(fd);
  ASSERT_GT(got, 0);
  // The first record appended follows the last one there; the close is recorded.
  EXPECT_NE(tail.find("\"seq\":42,"), std::string::npos) << tail;
  EXPECT_NE(tail.find("\"kind\":\"session-closed\""), std::string::npos) << tail;
}

}  // namespace
}  // namespace korvel
