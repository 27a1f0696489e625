#include "stream/stream.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace korvel::stream {
namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::ScopedEnv;

std::vector<journal::Envelope> records_of(const std::filesystem::path& file) {
  std::vector<journal::Envelope> out;
  std::string text = read_file(file);
  std::size_t start = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    auto r = journal::read_record(std::string_view(text).substr(start, nl - start));
    EXPECT_TRUE(r.ok());
    if (r.ok()) out.push_back(*r);
    start = nl + 1;
  }
  return out;
}

std::string label_keys(const journal::Envelope& e) {
  std::string out;
  const Value json = journal::labels_to_json(e.labels);
  for (const auto& m : json.as_object()) out += m.key + ",";
  return out;
}

class StreamTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env{"KORVEL_HOME", home.path().string()};
};

TEST_F(StreamTest, OpenNamesTheFileAndCreatesOnlyTheDirectory) {
  auto s = open("s-0123456789ab");
  ASSERT_TRUE(s.ok()) << s.error().fmt();
  EXPECT_EQ(s->path, home / "streams/s-0123456789ab.ndjson");
  EXPECT_TRUE(std::filesystem::is_directory(home / "streams"));
  EXPECT_FALSE(std::filesystem::exists(s->path));
  EXPECT_EQ(records::to_compact(journal::labels_to_json(s->labels)), R"({"session":"s-0123456789ab"})");
}

TEST_F(StreamTest, UnsafeNamesAreRefused) {
  for (std::string name : {"../x", "", "a/b", ".."}) {
    auto s = open(name);
    ASSERT_FALSE(s.ok()) << name;
    EXPECT_EQ(s.error().fmt(), "invalid input: " + records::debug_quote(name) + " is not a session token");
  }
  EXPECT_FALSE(std::filesystem::exists(home / "streams"));
}

TEST_F(StreamTest, LabelsAndSignificanceInOrder) {
  auto s = open("s-0123456789ab");
  ASSERT_TRUE(s.ok());
  record_operation_event(*s, EventKind::ChangeMerged, Phase::Review, Value::object(), {}, EventOutcome::none());
  with_label(*s, "identity", "github.com/o/r");
  with_label(*s, "identity", "github.com/o/r2");
  record_operation_event(*s, EventKind::Push, Phase::Development, Value::object(), {}, EventOutcome::none());
  auto recs = records_of(s->path);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(label_keys(recs[0]), "session,significance,");
  EXPECT_EQ(*recs[0].labels.find_extra("significance"), Value("milestone"));
  EXPECT_EQ(label_keys(recs[1]), "session,significance,identity,");
  EXPECT_EQ(*recs[1].labels.find_extra("significance"), Value("progress"));
  EXPECT_EQ(*recs[1].labels.find_extra("identity"), Value("github.com/o/r2"));
  EXPECT_EQ(recs[1].seq, 2u);
  EXPECT_EQ(recs[0].source, "vcs");
}

TEST_F(StreamTest, ReleaseStream) {
  auto s = open_release_stream("github.com/o/r");
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->name.size(), std::string("releases-").size() + 12);
  EXPECT_EQ(s->name.rfind("releases-", 0), 0u);
  record_operation_event(*s, EventKind::ReleaseProbed, Phase::Release, Value::object(), {}, EventOutcome::failed());
  auto recs = records_of(s->path);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(label_keys(recs[0]), "identity,significance,");
  EXPECT_EQ(*recs[0].labels.find_extra("significance"), Value("blocker"));
}

TEST_F(StreamTest, FailedAppendIsAWarningOnly) {
  auto s = open("s-0123456789ab");
  ASSERT_TRUE(s.ok());
  std::filesystem::create_directories(s->path);  // the stream file is a directory
  ::testing::internal::CaptureStderr();
  record_operation_event(*s, EventKind::ChangeOpened, Phase::Review, Value::object(), {}, EventOutcome::none());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("korvel: warning: cannot order a ChangeOpened event in " + s->path.string() + ": ", 0), 0u)
      << err;
  EXPECT_EQ(err.back(), '\n');
}

TEST_F(StreamTest, PayloadRedactedAgainstTheEnvironment) {
  ScopedEnv secret("KORVEL_TEST_API_KEY", "sup3r-s3cret-value");
  auto s = open("s-0123456789ab");
  ASSERT_TRUE(s.ok());
  Value p = Value::object();
  p.set("cmd", Value("curl -H 'Authorization: sup3r-s3cret-value-and-more' https://x:ghp_abcdefghijkl@host/"));
  record_operation_event(*s, EventKind::Fetch, std::nullopt, std::move(p), {}, EventOutcome::none());
  std::string text = read_file(s->path);
  EXPECT_EQ(text.find("sup3r"), std::string::npos) << text;
  EXPECT_EQ(text.find("ghp_"), std::string::npos) << text;
  EXPECT_NE(text.find("https://x:[redacted]@host/"), std::string::npos) << text;
}

TEST_F(StreamTest, DraftLifted) {
  auto s = open("s-0123456789ab");
  ASSERT_TRUE(s.ok());
  auto refused = record_draft_lifted([] { return Result<void>(Error::InvalidInput("host says no")); },
                                     "https://github.com/o/r/pull/1", "PR_1", *s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "host says no");
  EXPECT_FALSE(std::filesystem::exists(s->path));
  ASSERT_TRUE(record_draft_lifted([] { return ok(); }, "https://github.com/o/r/pull/1", "PR_1", *s).ok());
  auto recs = records_of(s->path);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].kind, "draft-lifted");
  EXPECT_EQ(recs[0].phase, Phase::Review);
  EXPECT_EQ(records::to_compact(recs[0].payload), R"({"url":"https://github.com/o/r/pull/1","id":"PR_1"})");
  EXPECT_EQ(*recs[0].labels.find_extra("significance"), Value("progress"));
}

TEST_F(StreamTest, OperationJournal) {
  auto plain = open("s-0123456789ab");
  ASSERT_TRUE(plain.ok());
  record_base_arrived(*plain, "main", "abc", {"a"});
  EXPECT_FALSE(std::filesystem::exists(plain->path));  // no operation journal: nothing

  auto op = open("integrate-run");
  ASSERT_TRUE(op.ok());
  with_label(*op, "operation_id", "op-1");
  with_label(*op, "identity", "github.com/o/r");
  auto parent = open("parent");
  ASSERT_TRUE(parent.ok());
  with_label(*parent, "identity", "github.com/o/r");
  with_label(*parent, "operation_id", "op-1");
  attach_operation_journal(*parent, *op);
  auto child = open("child");
  ASSERT_TRUE(child.ok());
  inherit_operation_labels(*child, *parent);
  record_base_arrived(*child, "main", "abc", {"b1", "b2"});
  auto mine = records_of(child->path);
  auto theirs = records_of(op->path);
  ASSERT_EQ(mine.size(), 1u);
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(records::to_compact(mine[0].payload), R"({"base":"main","commit":"abc","branches":["b1","b2"]})");
  EXPECT_EQ(*mine[0].labels.find_extra("operation_id"), Value("op-1"));
  EXPECT_EQ(*mine[0].labels.find_extra("significance"), Value("milestone"));
  EXPECT_EQ(theirs[0].stream, "integrate-run");
  EXPECT_EQ(*theirs[0].labels.find_extra("session"), Value("child"));
}

TEST(StreamHome, EmptyHomeVariableIsRefused) {
  ScopedEnv env("KORVEL_HOME", std::string());
  auto s = open("s-0123456789ab");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "KORVEL_HOME is set but empty; unset it or give it a directory");
}

}  // namespace
}  // namespace korvel::stream
