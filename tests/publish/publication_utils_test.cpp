#include "publish/publication_utils.hpp"

#include <gtest/gtest.h>

#include "publish/journal_lines.hpp"
#include "publish/watch_world.hpp"
#include "records/json.hpp"
#include "stream/artifact.hpp"

namespace korvel::publish {
namespace {

using test_support::records_of_kind;

class EarlyLift : public ::testing::Test, public test_support::WatchWorld {};

const std::string kAdvice =
    "Run the required checks on drafts: their results attach to the head commit, so korvel then keeps the change a "
    "draft until they are green, and a workflow that runs on drafts needs no `ready_for_review` trigger — adding one "
    "only starts a second full run on every lift. Only a workflow that skips its required jobs on drafts needs "
    "`ready_for_review` to run them after a lift, at the cost of one more run per lift";

std::string warning(const std::string& checks, const std::string& grace) {
  return "korvel: warning: https://github.com/o/n/pull/7 was lifted out of its draft before its required checks ran "
         "on it (" + checks + " had not run within " + grace +
         "s, and nothing on its head was still running), which is what a workflow that skips drafts looks like. It is "
         "watched as a ready change from here. " + kAdvice +
         ". Set `drafts: {warn_on_early_lift: false}` in the rules file to silence this\n";
}

TEST_F(EarlyLift, LiftsWarnsAndRecordsBothEvents) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(record_early_lift(watch, stream, {}, std::chrono::seconds(120)).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), warning("the host named none", "120"));
  EXPECT_EQ(host.readied, std::vector<std::string>{"7"});
  auto lifted = records_of_kind(stream.path, "draft-lifted");
  ASSERT_EQ(lifted.size(), 1u);
  EXPECT_EQ(records::to_compact(lifted[0].payload), R"({"url":"https://github.com/o/n/pull/7","id":"7"})");
  auto early = records_of_kind(stream.path, "draft-lifted-early");
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(records::to_compact(early[0].payload),
            R"({"url":"https://github.com/o/n/pull/7","id":"7","base":"main","awaited":[],"grace_seconds":120.0,)"
            R"("warned":true})");
}

TEST_F(EarlyLift, ListsAtMostTenChecks) {
  std::vector<std::string> names;
  for (char c = 'a'; c < 'a' + 12; ++c) names.push_back(std::string("check-") + c);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(record_early_lift(watch, stream, names, std::chrono::milliseconds(1500)).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            warning("check-a, check-b, check-c, check-d, check-e, check-f, check-g, check-h, check-i, check-j, and 2 more",
                    "1.5"));
}

TEST_F(EarlyLift, SilencedByTheRulesStillLiftsAndRecords) {
  watch.warn_on_early_lift = false;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(record_early_lift(watch, stream, {"build"}, std::chrono::seconds(120)).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(records_of_kind(stream.path, "draft-lifted").size(), 1u);
  auto early = records_of_kind(stream.path, "draft-lifted-early");
  ASSERT_EQ(early.size(), 1u);
  EXPECT_FALSE(early[0].payload.find("warned")->as_bool());
}

TEST_F(EarlyLift, AHostRefusalRecordsNothing) {
  host.ready = Error::InvalidInput("gh pr ready failed: HTTP 403");
  testing::internal::CaptureStderr();
  auto lifted = record_early_lift(watch, stream, {}, std::chrono::seconds(120));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(lifted.ok());
  EXPECT_EQ(lifted.error().message(), "gh pr ready failed: HTTP 403");
  EXPECT_TRUE(test_support::journal_records(stream.path).empty());
}

TEST_F(EarlyLift, SyncConflictKeepsItsHunks) {
  record_sync_conflict(stream, "feature/x", "main", SyncConflict{{"a.txt", "b/c.txt"}, "<<<<<<< ours\n"}, true);
  record_sync_conflict(stream, "feature/x", "main", SyncConflict{{"a.txt"}, "hunk"}, false);
  auto events = records_of_kind(stream.path, "sync-conflict");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(records::to_compact(events[0].payload),
            R"({"branch":"feature/x","base":"main","paths":["a.txt","b/c.txt"],"attempts":3})");
  EXPECT_EQ(records::to_compact(events[1].payload), R"({"branch":"feature/x","base":"main","paths":["a.txt"]})");
  EXPECT_EQ(events[0].phase, records::Phase::Integrate);
  ASSERT_EQ(events[0].artifacts.size(), 1u);
  EXPECT_EQ(events[0].artifacts[0].kind, "diff");
  EXPECT_EQ(*stream::read_artifact(events[0].artifacts[0].id), "<<<<<<< ours\n");
}

TEST(RemoteHostForIdentity, OnlyGithubIdentitiesHaveAHost) {
  auto slug = remote_host_for_identity("github.com/o/n");
  ASSERT_TRUE(slug.ok());
  EXPECT_EQ(*slug, "o/n");

  auto other = remote_host_for_identity("gitlab.com/o/n");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().kind(), ErrorKind::NotImplemented);
  EXPECT_EQ(other.error().message(), "RemoteHost for a host other than github.com");

  const std::pair<std::string, std::string> refusals[] = {
      {"github.com/o", "\"github.com/o\""},
      {"github.com/o/n/extra", "\"github.com/o/n/extra\""},
      {"local/repo", "\"local/repo\""},
      {"an \"odd\" one", "\"an \\\"odd\\\" one\""},
  };
  for (const auto& [identity, shown] : refusals) {
    auto refused = remote_host_for_identity(identity);
    ASSERT_FALSE(refused.ok()) << identity;
    EXPECT_EQ(refused.error().fmt(), "invalid input: identity " + shown +
                                         " is not a hosted repository, so it cannot publish a change request; a local "
                                         "identity publishes with local-direct");
  }
}

TEST(MergePathUnreadError, KindsThatTellTheOutcomeStay) {
  for (const Error& kept : {Error::RequiredCheckFailed("required check \"ci\" concluded failure."),
                            Error::ChecksUnsettled("x"), Error::PublicationCancelled("x"), Error::GateFailed("x"),
                            Error::SyncConflict("x"), Error::NotImplemented("x")})
    EXPECT_EQ(merge_path_unread_error("feature/x", "/work/repo", "abc", kept), kept);
}

TEST(MergePathUnreadError, OtherKindsSayThePushReachedOrigin) {
  const Error host = Error::InvalidInput("gh pr create failed: HTTP 502");
  const Error at = merge_path_unread_error("feature/x", "/work/my repo", std::string("abc123"), host);
  EXPECT_EQ(at.kind(), ErrorKind::PushedMergePathUnverified);
  EXPECT_EQ(at.message(),
            "feature/x is on origin at abc123 and the merge path could not be read: invalid input: gh pr create "
            "failed: HTTP 502. The branch reached the remote and nothing shows that it landed: once what stopped it is "
            "mended, `korvel publish-branch feature/x --repo '/work/my repo'` takes the publication up again from what "
            "the remote holds");
  const Error landed = merge_path_unread_error("feature/x", "/r", std::string("abc123"), host, true);
  EXPECT_NE(landed.message().find("would repeat what already landed there"), std::string::npos) << landed.message();
  const Error unknown = merge_path_unread_error("b", "/r", std::nullopt, Error::PushRejected("refused"));
  EXPECT_EQ(unknown.message().rfind("b is on origin and the merge path could not be read: ", 0), 0u) << unknown.message();
}

TEST(CommitTimeMillis, CutsToWholeMilliseconds) {
  using namespace std::chrono;
  auto read = [](Result<std::optional<std::string>> answer) {
    return commit_time_millis([&] { return answer; });
  };
  const Moment base = sys_days(year(2024) / 3 / 9) + hours(12) + minutes(30) + seconds(15);
  EXPECT_EQ(read(std::optional<std::string>(" 2024-03-09T12:30:15.123456789Z\n")), base + milliseconds(123));
  EXPECT_EQ(read(std::optional<std::string>("2024-03-09T14:30:15.9+02:00")), base + milliseconds(900));
  EXPECT_EQ(read(std::optional<std::string>("2024-03-09T12:30:15Z")), base);
  EXPECT_EQ(read(std::optional<std::string>("2024-02-30T12:30:15Z")), std::nullopt);
  EXPECT_EQ(read(std::optional<std::string>("yesterday")), std::nullopt);
  EXPECT_EQ(read(std::optional<std::string>()), std::nullopt);
  EXPECT_EQ(read(Error::InvalidInput("gh failed")), std::nullopt);
}

}  // namespace
}  // namespace korvel::publish
