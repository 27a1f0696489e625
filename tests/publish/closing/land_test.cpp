/*
 * Runs the direct landing of a branch on real git repositories: the branch is squashed into one
 * commit and pushed to the origin's main. A test adds commits with feature, may move the origin,
 * calls land_local_direct, then looks at the origin, the publication checkout, the journal and
 * what remains on disk. The sync stage is replaced by a recorder, so a test can tell whether the
 * base was considered moved.
 */
#include "publish/closing/land.hpp"

#include <gtest/gtest.h>

#include "git/refs.hpp"
#include "merge_path/merge_path.hpp"
#include "publish/publication_world.hpp"

namespace korvel::publish::closing {
namespace {

namespace fs = std::filesystem;
using test_support::git;

class LocalDirectLandingRun : public ::testing::Test, protected test_support::PublicationWorld {
 protected:
  // One entry for each call of the sync stage, holding the landed commit it was given, if any.
  std::vector<std::optional<std::string>> synced;

  void SetUp() override {
    // The lambda captures this, so the request must not be used after the fixture is gone.
    request.stages.sync = [this](const publish::PublicationRequest&, stream::EventStream&, const std::string& base_ref,
                                 const std::optional<std::string>& landed) -> Result<void> {
      synced.push_back(landed);
      EXPECT_EQ(base_ref, "origin/main");
      return ok();
    };
  }
  // The argument is the base commit known at hand-off. An old commit makes the base look moved,
  // and nullopt means no base was seen.
  LocalDirectLanding landing(std::optional<std::string> base_commit) const {
    return LocalDirectLanding{request, "origin/main", std::move(base_commit), merge_path::comparison_env("main"),
                              "git:" + (publication / ".git").string()};
  }
  // Lists what a landing has left in the run root, recognised by its name prefix.
  std::vector<fs::path> scratch_entries() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(run_root))
      if (e.path().filename().string().starts_with("publish-")) out.push_back(e.path());
    return out;
  }
};

TEST_F(LocalDirectLandingRun, SquashCarriesClosingReferencesAndTheLandedCommit) {
  feature("a.txt", "a\n", "fix: the parser\n\nFixes #12, closes #12 and Resolves acme/tool#7.");
  const std::string tip = feature("b.txt", "b\n", "feat: the feature");
  auto outcome = land_local_direct(landing(rev(clone, "origin/main")), stream);
  ASSERT_TRUE(outcome.ok()) << outcome.error().fmt();
  const auto* landed = std::get_if<publish::Landed>(&*outcome);
  ASSERT_NE(landed, nullptr);
  EXPECT_EQ(rev(origin, "main"), landed->commit);
  EXPECT_EQ(rev(publication, "main"), landed->commit) << "the publication checkout follows";
  // The subject comes from the newest commit and the references from the older one. "closes #12"
  // repeats "Fixes #12" and is dropped. The last line names the branch tip, not the squash commit.
  // Git ends the printed body with an extra line break, hence two.
  EXPECT_EQ(git(origin, {"log", "-1", "--format=%B", "main"}),
            "feat: the feature\n\nFixes #12\nResolves acme/tool#7\n\nKorvel-Landed-Commit: " + tip + "\n\n");
  EXPECT_TRUE(synced.empty()) << "a base that did not move is not synced";
  EXPECT_TRUE(landing_checks.empty()) << "a landing that holds what was checked is not checked again";
  EXPECT_TRUE(scratch_entries().empty()) << "the scratch directory is removed";
  // Deleting the directory alone would leave its worktree registered in the clone, so the
  // registration is checked too.
  EXPECT_EQ(git(clone, {"worktree", "list", "--porcelain"}).find("publish-"), std::string::npos);
}

TEST_F(LocalDirectLandingRun, WithoutReferencesTheMessageIsSubjectAndDetailLines) {
  const std::string tip = feature("a.txt", "a\n", "feat: plain");
  auto outcome = land_local_direct(landing(rev(clone, "origin/main")), stream);
  ASSERT_TRUE(outcome.ok()) << outcome.error().fmt();
  EXPECT_EQ(git(origin, {"log", "-1", "--format=%B", "main"}), "feat: plain\n\nKorvel-Landed-Commit: " + tip + "\n\n");
  EXPECT_EQ(landing_message("feat: plain", {"feat: plain"}, {}), "feat: plain");
}

TEST_F(LocalDirectLandingRun, ABaseThatMovedOrAppearedIsSyncedFirst) {
  feature("a.txt", "a\n", "feat: a");
  const std::string before = rev(clone, "origin/main");
  // The origin moves after its old commit was read, so the landing starts from an outdated base.
  advance_origin("moved.txt");
  auto moved = land_local_direct(landing(before), stream);
  ASSERT_TRUE(moved.ok()) << moved.error().fmt();
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0], std::nullopt) << "no landed commit: only the base moved";
  // What lands now holds the base's new commit as well as the branch: it is checked again.
  EXPECT_EQ(landing_checks, (std::vector<std::string>{rev(origin, "main") + " | origin/main"}));

  feature("c.txt", "c\n", "feat: c");
  // Drops the first landing's entry, so the count below belongs to the second one alone.
  synced.clear();
  auto appeared = land_local_direct(landing(std::nullopt), stream);
  ASSERT_TRUE(appeared.ok()) << appeared.error().fmt();
  EXPECT_EQ(synced.size(), 1u) << "a base the hand-off did not see counts as moved";
}

TEST_F(LocalDirectLandingRun, ASquashThatChangesNothingPublishesNothing) {
  feature("README.md", "changed\n", "feat: change");
  // The second commit undoes the first: the branch has two commits, but its squash has no
  // difference from main.
  feature("README.md", "hello\n", "revert: back");
  const std::string before = rev(origin, "main");
  auto outcome = land_local_direct(landing(rev(clone, "origin/main")), stream);
  ASSERT_TRUE(outcome.ok()) << outcome.error().fmt();
  EXPECT_TRUE(std::holds_alternative<publish::NothingToPublish>(*outcome));
  EXPECT_EQ(rev(origin, "main"), before);
  EXPECT_TRUE(kinds().empty()) << "nothing is journaled";
  EXPECT_TRUE(scratch_entries().empty());
}

TEST_F(LocalDirectLandingRun, ARefusedPushFailsAndCleansUp) {
  feature("a.txt", "a\n", "feat: a");
  const fs::path hook = origin / "hooks" / "pre-receive";
  test_support::write_file(hook, "#!/bin/sh\necho 'refused by policy' >&2\nexit 1\n");
  // Git ignores a hook that is not executable, and the push would then succeed.
  fs::permissions(hook, fs::perms::owner_all);
  auto outcome = land_local_direct(landing(rev(clone, "origin/main")), stream);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().kind(), ErrorKind::PushRejected) << outcome.error().fmt();
  // The attempted push stays in the journal although it was refused, and no further record follows
  // it.
  EXPECT_EQ(kinds(), std::vector<std::string>{"push"});
  EXPECT_TRUE(scratch_entries().empty());
}

}  // namespace
}  // namespace korvel::publish::closing
