/*
 * Exercises how the head branch of a change request is remembered and looked up again by its URL.
 * A branch can come from two places under KORVEL_HOME: a small JSON record in change-heads, named
 * by the short id of the URL, and event streams in which a session opened the change. The fixture
 * points KORVEL_HOME at a temporary directory and plants either kind there, and the lookup then
 * has to pick the newest. The remaining tests cover writing the record and refusing one that does
 * not have the expected form.
 */
#include "standings/stream_head_records.hpp"

#include <gtest/gtest.h>

#include "ids/ids.hpp"
#include "status/stream_lines.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace korvel::standings {
namespace {

using status::testing::Line;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

constexpr const char* kUrl = "https://github.com/acme/tool/pull/7";
constexpr const char* kId = "github.com/acme/tool";

class HeadRecordsTest : public ::testing::Test {
 protected:
  // Must stay ahead of env and file, whose initializers both use it.
  TempDir home;
  ScopedEnv env{"KORVEL_HOME", home.path().string()};
  std::filesystem::path file = home / "change-heads" / (ids::short_id(kUrl) + ".json");

  // Writes a stream in which a session opens the change. Without a branch the session-opened line
  // is left out, so the stream knows the URL but no branch for it.
  void opened_in_stream(const std::string& name, const std::string& at, std::optional<std::string> branch) {
    std::vector<Line> lines;
    if (branch) lines.push_back(Line{name, "session-opened", R"({"branch":")" + *branch + R"("})", at, kId});
    lines.push_back(Line{name, "change-opened", std::string(R"({"url":")") + kUrl + R"("})", at, kId});
    status::testing::write_stream(home / "streams", name, lines);
  }
  // Puts raw text in the record's place, going round the writer, so that a test can plant forms
  // the writer does not produce.
  void record(const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    write_file(file, text);
  }
  // A refused record fails the test here, so an empty result is not mistaken for "nothing known".
  // The text after << is evaluated only on failure, so error() is not called on a good answer.
  std::optional<std::string> lookup() {
    auto answer = read_head_records(kUrl);
    EXPECT_TRUE(answer.ok()) << answer.error().fmt();
    return answer.ok() ? *answer : std::nullopt;
  }
};

TEST_F(HeadRecordsTest, WritesOneCompactLineAndReplacesIt) {
  publish::write_head_record(kUrl, "feature/a");
  publish::write_head_record(kUrl, "feature/b");
  const std::string text = read_file(file);
  // The template has an empty url and an empty at, so the URL's length and the 24 characters of a
  // stamp such as 2026-03-01T10:00:00.000Z are added. An exact size also rules out a trailing line
  // feed.
  ASSERT_EQ(text.size(), std::string(R"({"url":"","head_branch":"feature/b","at":""})").size() +
                             std::string(kUrl).size() + 24);
  EXPECT_TRUE(text.starts_with(std::string(R"({"url":")") + kUrl + R"(","head_branch":"feature/b","at":")"));
  EXPECT_TRUE(text.ends_with("Z\"}"));
  // One entry after two writes: the second replaced the first and left no temporary file beside
  // it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
  EXPECT_EQ(lookup(), "feature/b");
}

TEST_F(HeadRecordsTest, WritingWithoutAHomeOnlyWarns) {
  // Overrides the fixture's value for this test; set but empty is an error of its own, not the
  // same as unset.
  ScopedEnv empty("KORVEL_HOME", "");
  ::testing::internal::CaptureStderr();
  publish::write_head_record(kUrl, "feature/a");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string("korvel: warning: the head branch read for ") + kUrl +
                " is not recorded: invalid input: KORVEL_HOME is set but empty; unset it or give it a directory\n");
}

TEST_F(HeadRecordsTest, NothingKnownIsNoAnswer) { EXPECT_EQ(lookup(), std::nullopt); }

TEST_F(HeadRecordsTest, NewestCandidateWins) {
  opened_in_stream("s-a", "2026-03-01T10:00:00.000Z", "feature/stream");
  record(std::string(R"({"url":")") + kUrl + R"(","head_branch":"feature/record","at":"2026-03-01T10:00:00.000Z"})");
  EXPECT_EQ(lookup(), "feature/record");  // a tie goes to the record
  opened_in_stream("s-b", "2026-03-01T10:00:01.000Z", "feature/newer");
  EXPECT_EQ(lookup(), "feature/newer");
  // This stream has the latest stamp of them all, yet without a branch it must not hide the answer
  // from 10:00:01.
  opened_in_stream("s-c", "2026-03-01T10:00:09.000Z", std::nullopt);  // no branch: adds nothing
  EXPECT_EQ(lookup(), "feature/newer");
}

TEST_F(HeadRecordsTest, ArrayFormAndIgnoredMembersRead) {
  // The array form goes by position: URL, branch, stamp.
  record(std::string(R"([")") + kUrl + R"(","feature/a","2026-03-01T10:00:00.000Z"])");
  EXPECT_EQ(lookup(), "feature/a");
  record(std::string(R"( {"extra":1,"url":")") + kUrl + R"(","head_branch":"feature/b","at":"2026-03-01T10:00:00.000Z"} )");
  EXPECT_EQ(lookup(), "feature/b");
}

TEST_F(HeadRecordsTest, RecordsThisBuildDoesNotWriteAreRefused) {
  const std::string u = kUrl;
  // One broken rule per text, in order: URL in another case, stamp without milliseconds, a blank
  // in the branch, no stamp, a repeated member, text after the object, an array one element short,
  // and no JSON at all.
  const std::string refused[] = {
      R"({"url":"https://github.com/ACME/tool/pull/7","head_branch":"b","at":"2026-03-01T10:00:00.000Z"})",
      R"({"url":")" + u + R"(","head_branch":"b","at":"2026-03-01T10:00:00Z"})",
      R"({"url":")" + u + R"(","head_branch":"has space","at":"2026-03-01T10:00:00.000Z"})",
      R"({"url":")" + u + R"(","head_branch":"b"})",
      R"({"url":")" + u + R"(","url":")" + u + R"(","head_branch":"b","at":"2026-03-01T10:00:00.000Z"})",
      R"({"url":")" + u + R"(","head_branch":"b","at":"2026-03-01T10:00:00.000Z"} x)",
      R"([")" + u + R"(","b"])",
      "not json",
  };
  for (const auto& text : refused) {
    record(text);
    auto answer = read_head_records(kUrl);
    ASSERT_FALSE(answer.ok()) << text;
    EXPECT_EQ(answer.error().fmt(), "invalid input: the head record at " + file.string() +
                                        " is not one this build writes for " + u +
                                        "; remove it, and a standings read of " + u + " writes it again")
        << text;
  }
  // A directory in the record's place exists but cannot be read as a file, which must give the
  // read error and not the refusal above.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file);
  auto unreadable = read_head_records(kUrl);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_TRUE(unreadable.error().message().starts_with("the head record at " + file.string() + " could not be read: "));
}

}  // namespace
}  // namespace korvel::standings
