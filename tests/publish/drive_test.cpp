#include "publish/drive.hpp"

#include <gtest/gtest.h>

#include "publish/publication_world.hpp"

namespace korvel::publish {
namespace {

using test_support::git;
using records::MergePolicy;

class PublicationDrive : public ::testing::Test, protected test_support::PublicationWorld {
 protected:
  struct Pushed {
    std::string subject;
    std::optional<std::string> expected;
    std::string base;
  };
  std::vector<Pushed> pushes;
  std::vector<std::optional<std::string>> synced;

  void SetUp() override {
    request.stages.push = [this](const PublicationRequest& r, stream::EventStream&, const subject::Subject& s,
                                 const git::EnvPairs& env, const std::optional<std::string>& expected)
        -> Result<std::string> {
      pushes.push_back({s.text(), expected, r.change_base.base_name()});
      EXPECT_EQ(env, (git::EnvPairs{{"KORVEL_COMPARISON_REMOTE", "origin"}, {"KORVEL_COMPARISON_BASE", r.change_base.base_name()}}));
      return Error::PushRejected("stopped here by the test");
    };
  }
  void record_syncs() {
    request.stages.sync = [this](const PublicationRequest&, stream::EventStream&, const std::string&,
                                 const std::optional<std::string>& landed) -> Result<void> {
      synced.push_back(landed);
      return ok();
    };
  }
};

TEST_F(PublicationDrive, AHeldDraftUnderLocalDirectIsRefusedBeforeAnythingIsFetched) {
  feature("a.txt", "a\n", "feat: a");
  const std::string seen = rev(clone, "origin/main");
  advance_origin("moved.txt");
  request.draft_reason = host::HeldDraft{"still working"};
  auto refused = drive_publication(request, stream);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().fmt(),
            "invalid input: feature was asked to publish as a draft held by the session that opened it (still "
            "working), and this identity publishes with local-direct, which squashes the branch onto main and opens no "
            "change request at all — so there is nothing to draft and the work would land while the session is still "
            "making it. Publish it under a change-* policy, or publish it without a draft");
  EXPECT_EQ(rev(clone, "origin/main"), seen) << "nothing was fetched";
  EXPECT_TRUE(kinds().empty());

  request.draft_reason = host::AwaitingReleaseDraft{"example.com/acme/lib", "crate", "v2", "pinned"};
  auto awaiting = drive_publication(request, stream);
  ASSERT_FALSE(awaiting.ok());
  EXPECT_NE(awaiting.error().fmt().find("as a draft awaiting example.com/acme/lib crate, and this identity"),
            std::string::npos);
  EXPECT_NE(awaiting.error().fmt().find("the work would land with the very pin the draft exists to hold back"),
            std::string::npos);

  request.draft_reason = host::HeldDraft{"still working"};
  request.mode = MergePolicy::ChangeOpen;
  auto change = drive_publication(request, stream);
  ASSERT_FALSE(change.ok());
  EXPECT_EQ(change.error().fmt(), "push rejected: stopped here by the test") << "a change-* policy goes on";
  EXPECT_NE(rev(clone, "origin/main"), seen);
}

TEST_F(PublicationDrive, AnUnsoundDraftReasonIsRefusedUnderEveryPolicy) {
  feature("a.txt", "a\n", "feat: a");
  request.draft_reason = host::HeldDraft{""};
  const auto expected = host::validate_draft_reason(*request.draft_reason);
  ASSERT_FALSE(expected.ok());
  for (auto mode : {MergePolicy::LocalDirect, MergePolicy::ChangeOpen, MergePolicy::ChangeAuto, MergePolicy::ChangeDirect}) {
    request.mode = mode;
    auto refused = drive_publication(request, stream);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), expected.error());
  }
  EXPECT_TRUE(pushes.empty());
}

TEST_F(PublicationDrive, FetchesAndRecordsItThenGoesToThePolicysPath) {
  // The lease is the remote tip the branch's own history holds.
  const std::string held = feature("a.txt", "a\n", "fix: a");
  feature("b.txt", "b\n", "feat: b");
  request.mode = MergePolicy::ChangeAuto;
  request.expected_remote = held;
  auto driven = drive_publication(request, stream);
  ASSERT_FALSE(driven.ok());
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].subject, "feat: b");
  EXPECT_EQ(pushes[0].expected, request.expected_remote);
  EXPECT_EQ(boundary_calls, std::vector<std::string>{"refs/remotes/origin/main | feat: b"});
  const auto fetches = test_support::records_of_kind(stream.path, "fetch");
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].payload.find("remote")->as_string(), "origin");
  EXPECT_EQ(fetches[0].payload.find("checkout")->as_string(), clone.string());
}

TEST_F(PublicationDrive, ARemoteTipTheBranchNeverHeldIsNoLease) {
  feature("a.txt", "a\n", "feat: a");
  const std::string elsewhere = advance_origin("elsewhere.txt");
  for (const std::string& seen : {elsewhere, std::string("0123456789abcdef0123456789abcdef01234567")}) {
    SCOPED_TRACE(seen);
    pushes.clear();
    request.mode = MergePolicy::ChangeOpen;
    request.expected_remote = seen;
    ASSERT_FALSE(drive_publication(request, stream).ok());
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].expected, std::nullopt);
  }
}

TEST_F(PublicationDrive, NothingToPublishNeverReachesTheBoundary) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> commits;  // README.md contents and subjects
  };
  const std::vector<Case> cases = {
      {"no commits above the base", {}},
      {"a change and its revert", {{"changed\n", "feat: change"}, {"hello\n", "revert: change"}}},
  };
  for (const auto& c : cases) {
    git(worktree, {"reset", "-q", "--hard", "origin/main"});
    for (const auto& [content, message] : c.commits) feature("README.md", content, message);
    for (auto mode : {MergePolicy::LocalDirect, MergePolicy::ChangeOpen}) {
      request.mode = mode;
      auto driven = drive_publication(request, stream);
      ASSERT_TRUE(driven.ok()) << c.name << ": " << driven.error().fmt();
      EXPECT_TRUE(std::holds_alternative<NothingToPublish>(driven->outcome)) << c.name;
      EXPECT_EQ(driven->change_base, request.change_base) << c.name;
    }
  }
  EXPECT_TRUE(boundary_calls.empty());
  EXPECT_TRUE(pushes.empty());
}

TEST_F(PublicationDrive, WithoutAnOriginNothingIsFetchedAndTheBaseIsTheLocalBranch) {
  git(clone, {"remote", "remove", "origin"});
  feature("a.txt", "a\n", "feat: a");
  request.mode = MergePolicy::ChangeOpen;
  auto driven = drive_publication(request, stream);
  ASSERT_FALSE(driven.ok());
  EXPECT_EQ(boundary_calls, std::vector<std::string>{"refs/heads/main | feat: a"});
  EXPECT_TRUE(test_support::records_of_kind(stream.path, "fetch").empty());
}

TEST_F(PublicationDrive, AStackedBranchWhoseChangeBelowLandedIsPublishedAgainstTheTrunk) {
  record_syncs();
  // "lower" is cut from main and pushed; the session's branch is cut from lower's tip.
  git(worktree, {"checkout", "-q", "-b", "lower"});
  const std::string cut = feature("lower.txt", "lower\n", "feat: lower");
  git(worktree, {"push", "-q", "origin", "lower"});
  git(worktree, {"checkout", "-q", "feature"});
  git(worktree, {"reset", "-q", "--hard", cut});
  const std::string tip = feature("upper.txt", "upper\n", "feat: upper");
  git(worktree, {"push", "-q", "origin", "feature"});
  // The change below lands on main (merged as it is).
  git(seed, {"pull", "-q", "--ff-only", "origin", "main"});
  git(seed, {"fetch", "-q", "origin", "lower"});
  git(seed, {"merge", "-q", "--ff-only", "FETCH_HEAD"});
  git(seed, {"push", "-q", "origin", "main"});
  request.change_base = ChangeBase{ChangeBase::Stacked{"lower", "main", cut}};
  request.mode = MergePolicy::ChangeOpen;

  auto driven = drive_publication(request, stream);
  ASSERT_FALSE(driven.ok());
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0], cut) << "the sync moves the branch off the old change-base commit";
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].base, "main");
  EXPECT_EQ(pushes[0].expected, tip) << "the lease is the remote tip seen before the fetch";
  EXPECT_EQ(boundary_calls, std::vector<std::string>{"refs/remotes/origin/main | feat: upper"});
}

}  // namespace
}  // namespace korvel::publish
