#include "status/streams.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "status/stream_lines.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace korvel::status {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;
using testing::Line;

class StreamsTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env{"KORVEL_HOME", home.path().string()};
  std::filesystem::path streams = home / "streams";
  std::vector<std::string> warnings;

  std::vector<std::string> tokens(const StreamListing& l) {
    std::vector<std::string> out;
    for (const auto& s : l.summaries) out.push_back(s.token);
    return out;
  }
};

TEST_F(StreamsTest, MissingOrEmptyDirectoryListsNothing) {
  auto none = read_event_streams(warnings);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->summaries.empty());
  EXPECT_FALSE(none->incomplete);
  std::filesystem::create_directories(streams);
  auto empty = read_event_streams(warnings);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->summaries.empty());
  EXPECT_FALSE(empty->incomplete);
  EXPECT_TRUE(warnings.empty());
}

TEST_F(StreamsTest, ListsStreamFilesInByteOrderWithTheirGaps) {
  testing::write_stream(streams, "b", {Line{"b", "session-opened", R"({"branch":"x"})"}});
  write_file(streams / "a.ndjson", "not json\n");
  testing::write_stream(streams, "B", {Line{"B", "fetch"}});
  write_file(streams / "notes.txt", "x");
  write_file(streams / "c.ndjson.bak", "x");
  std::filesystem::create_directories(streams / "d.ndjson");  // not a file: the fold reports it
  auto listing = read_event_streams(warnings);
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ(tokens(*listing), (std::vector<std::string>{"B", "a", "b", "d"}));
  EXPECT_FALSE(listing->incomplete);
  EXPECT_FALSE(listing->summaries[0].gaps);
  EXPECT_TRUE(listing->summaries[1].gaps);
  EXPECT_FALSE(listing->summaries[2].gaps);
  EXPECT_EQ(listing->summaries[2].branch, "x");
  EXPECT_TRUE(listing->summaries[3].gaps);
  EXPECT_EQ(warnings.size(), 2u);
}

TEST_F(StreamsTest, UnlistableDirectoryWarnsAndIsIncomplete) {
  if (::geteuid() == 0) {
    // Permissions do not stop root; a file in the directory's place cannot be listed by anyone.
    write_file(streams, "x");
  } else {
    std::filesystem::create_directories(streams);
    ::chmod(streams.c_str(), 0);
  }
  auto listing = read_event_streams(warnings);
  ::chmod(streams.c_str(), 0755);
  ASSERT_TRUE(listing.ok());
  EXPECT_TRUE(listing->incomplete);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("the event streams at " + streams.string() + " could not be listed ("));
  EXPECT_TRUE(warnings[0].ends_with("), so nothing any session recorded is in this report"));
}

TEST_F(StreamsTest, EmptyHomeSettingIsTheOnlyFailure) {
  ScopedEnv empty("KORVEL_HOME", "");
  auto listing = read_event_streams(warnings);
  ASSERT_FALSE(listing.ok());
  EXPECT_NE(listing.error().message().find("KORVEL_HOME"), std::string::npos);
}

}  // namespace
}  // namespace korvel::status
