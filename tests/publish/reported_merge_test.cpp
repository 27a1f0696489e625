/*
 * Checks that a merge the host reports is written down as a landing only when the report agrees
 * with the repository's history. SetUp builds that history in real git, work_at and record turn it
 * into the call under test, and the tests then look at two results: the returned landing and the
 * journal stream "s-reported". A refusal has to be empty in both. Reported values are varied
 * against the history, so `first`, `tip` and `merge` must stay distinct commits.
 */
#include "publish/reported_merge.hpp"

#include <gtest/gtest.h>

#include "support/release_world.hpp"

namespace korvel::publish {
namespace {

namespace fs = std::filesystem;
using test_support::git;
using test_support::kWorldIdentity;
using test_support::ReleaseWorld;
using test_support::trimmed;

// The registered repository's checkout with "feature" merged into main by the host (a merge
// commit on origin's main that this checkout has fetched).
class ReportedMergeTest : public ::testing::Test {
 protected:
  ReleaseWorld world;
  fs::path work = world.repo.work;
  std::string first, tip, merge;

  void SetUp() override {
    git(work, {"checkout", "-q", "-b", "feature"});
    first = world.repo.commit("f.txt", "one\n", "feat: one");
    tip = world.repo.commit("g.txt", "two\n", "feat: two");
    git(work, {"checkout", "-q", "main"});
    // --no-ff matters: main has not moved since feature left it, so a plain merge would
    // fast-forward and `merge` would be the same commit as `tip`.
    git(work, {"merge", "-q", "--no-ff", "-m", "Merge pull request #3", "feature"});
    merge = trimmed(git(work, {"rev-parse", "HEAD"}));
    git(work, {"push", "-q", "origin", "main", "feature"});
  }
  ReportedWork work_at(const std::string& url, const std::string& branch_tip) {
    // The last field names the journal stream, the same name the tests hand to
    // ReleaseWorld::events.
    return ReportedWork{kWorldIdentity, "feature", url, branch_tip, work,
                        release::JournalRequest{std::nullopt, std::nullopt, std::string("s-reported")}};
  }
  std::optional<records::fold::RecordedLanding> record(const ReportedWork& w, const ReportedMerge& m,
                                                       std::optional<Moment> at = std::nullopt) {
    auto registry = registry::load();
    EXPECT_TRUE(registry.ok());
    return record_reported_merge(w, *registry, m, at);
  }
};

TEST_F(ReportedMergeTest, AMergeOfThisRepositoryIsRecordedAsALanding) {
  const std::string url = "https://example.com/ACME/tool/pull/3";  // the host may spell the owner otherwise
  const auto at = parse_moment("2026-12-15T10:00:00.250Z");
  auto landed = record(work_at(url, tip), ReportedMerge{merge, tip}, at);
  ASSERT_TRUE(landed);
  EXPECT_EQ(landed->commit.text, merge);
  EXPECT_EQ(landed->head, records::fold::ObjectId{tip});
  EXPECT_EQ(landed->change, records::fold::Url{url});

  const auto events = ReleaseWorld::events("s-reported");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "change-merged");
  EXPECT_EQ(events[0].payload.find("landing")->as_string(), merge);
  EXPECT_EQ(events[0].payload.find("landed_at")->as_string(), "2026-12-15T10:00:00.250Z");
}

// Each case departs from the accepted report in one value. The stream is looked at once after the
// loop, so an event from any of them would show.
TEST_F(ReportedMergeTest, WhatDoesNotHoldAnswersNothingAndRecordsNothing) {
  const std::string url = "https://example.com/acme/tool/pull/3";
  struct Case {
    const char* name;
    std::string url;
    std::string tip;
    ReportedMerge merge;
  };
  const Case cases[] = {
      {"another repository", "https://example.com/acme/other/pull/3", tip, {merge, tip}},
      {"not a change request's address", "https://example.com/acme/tool/issues/3", tip, {merge, tip}},
      {"head unknown here", url, tip, {merge, std::string(40, 'a')}},
      {"tip unknown here", url, std::string(40, 'b'), {merge, tip}},
      {"the host merged an older head", url, tip, {merge, first}},
      {"an abbreviated merge commit", url, tip, {merge.substr(0, 12), tip}},
  };
  for (const auto& c : cases) EXPECT_FALSE(record(work_at(c.url, c.tip), c.merge)) << c.name;
  EXPECT_TRUE(ReleaseWorld::events("s-reported").empty());
}

TEST_F(ReportedMergeTest, EmptyCommitsAtTheTipArePassedOver) {
  git(work, {"checkout", "-q", "feature"});
  // The branch now ends in a commit the host never saw: the work's tip is empty_tip while the
  // report still says `tip`. The landing is accepted because the extra commit changes no files.
  git(work, {"commit", "-q", "--allow-empty", "-m", "chore: nothing"});
  const std::string empty_tip = trimmed(git(work, {"rev-parse", "HEAD"}));
  git(work, {"checkout", "-q", "main"});
  auto landed = record(work_at("https://example.com/acme/tool/pull/3", empty_tip), ReportedMerge{merge, tip});
  ASSERT_TRUE(landed);
  // No moment was passed to record, so landed_at holds something other than a string.
  EXPECT_FALSE(ReleaseWorld::events("s-reported").at(0).payload.find("landed_at")->is_string());
}

TEST_F(ReportedMergeTest, UnreadableReleaseTargetsWarnAndAnswerNothing) {
  // The unclosed bracket makes the YAML impossible to parse.
  test_support::write_file(world.home.path() / "releases.yml", "version: [1\n");
  ::testing::internal::CaptureStderr();
  auto landed = record(work_at("https://example.com/acme/tool/pull/3", tip), ReportedMerge{merge, tip});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(landed);
  // rfind(prefix, 0) can match only at position 0, so this tests how the warning starts; the
  // reason inside the parentheses is left open.
  EXPECT_EQ(err.rfind("korvel: warning: the host reports https://example.com/acme/tool/pull/3 merged at " + merge +
                          ", and this host could not record that landing for feature (",
                      0),
            0u)
      << err;
  EXPECT_NE(err.find("); `korvel status feature` still answers from what is recorded\n"), std::string::npos) << err;
  EXPECT_TRUE(ReleaseWorld::events("s-reported").empty());
}

}  // namespace
}  // namespace korvel::publish
