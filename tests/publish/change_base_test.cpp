#include "publish/change_base.hpp"

#include <gtest/gtest.h>

#include <string>

#include "git/git_env.hpp"
#include "support/fixtures.hpp"

namespace korvel::publish {
namespace {

namespace fs = std::filesystem;
using test_support::git;

std::string line(const fs::path& dir, const std::vector<std::string>& args) {
  std::string s = git(dir, args);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// main on origin; feature-a (the change below) on origin; feature-b cut from feature-a's tip C.
class ChangeBases : public ::testing::Test {
 protected:
  void SetUp() override {
    git_test::hermetic_process_env();
    git(repo.work, {"push", "-q", "origin", "main"});
    git(repo.work, {"checkout", "-q", "-b", "feature-a"});
    below = repo.commit("a.txt", "a\n", "feat: a");
    git(repo.work, {"push", "-q", "origin", "feature-a"});
    git(repo.work, {"checkout", "-q", "-b", "feature-b"});
    repo.commit("b.txt", "b\n", "feat: b");
    git(repo.work, {"fetch", "-q", "origin"});
    git(repo.work, {"remote", "set-head", "origin", "main"});
    record.token = "s-0123456789ab";
    record.branch = "feature-b";
    record.base = "main";
    record.change_base = "feature-a";
    record.stack_tip = below;
    record.clone = repo.work;
    record.publication_checkout = repo.work;
  }
  test_support::RepoFixture repo;
  workspace::Record record;
  std::string below;
};

TEST_F(ChangeBases, StackedOnlyWhenTheRecordNamesATipAndTheTrunkDiffers) {
  auto stacked = session_change_base(record, repo.work);
  ASSERT_TRUE(stacked.ok()) << stacked.error().fmt();
  EXPECT_EQ(*stacked, (ChangeBase{ChangeBase::Stacked{"feature-a", "main", below}}));
  EXPECT_EQ(stacked->base_name(), "feature-a");

  git(repo.work, {"remote", "set-head", "origin", "feature-a"});
  EXPECT_EQ(*session_change_base(record, repo.work), ChangeBase::named("feature-a"));
}

TEST_F(ChangeBases, WithoutATipTheBaseIsNamedAndGitIsNotAsked) {
  record.stack_tip.reset();
  record.clone = "/nonexistent/clone";
  const fs::path nowhere = "/nonexistent/checkout";
  EXPECT_EQ(*session_change_base(record, nowhere), ChangeBase::named("feature-a"));
  record.change_base.reset();
  EXPECT_EQ(*session_change_base(record, nowhere), ChangeBase::named("main"));
}

TEST_F(ChangeBases, AnUnreadableDefaultBranchPublishesByName) {
  auto r = session_change_base(record, repo.dir.path() / "not-a-checkout");
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_EQ(*r, ChangeBase::named("feature-a"));
}

TEST_F(ChangeBases, ATipTheCloneLacksIsRefusedWithTheWayOut) {
  record.stack_tip = std::string(40, 'f');
  record.publication_checkout = "/places/with space";
  auto r = session_change_base(record, repo.work);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(r.error().message(),
            "the record for session s-0123456789ab names " + std::string(40, 'f') +
                " as the commit branch feature-b was cut from, and the clone at " + repo.work.string() +
                " does not have it, so nothing can tell which of that branch's commits belong to the change below "
                "it. The branch is whole — publish it by name with `korvel publish-branch feature-b --repo "
                "'/places/with space'`, which reads the stack off the branch instead");
}

TEST_F(ChangeBases, OnceTheChangeBelowLandsThePublicationGoesAgainstTheTrunk) {
  const ChangeBase stacked{ChangeBase::Stacked{"feature-a", "main", below}};
  auto before = publication_change_base(repo.work, "feature-b", stacked);
  ASSERT_TRUE(before.ok()) << before.error().fmt();
  EXPECT_EQ(*before, (PublicationBase{stacked, std::nullopt}));

  git(repo.work, {"push", "-q", "origin", "feature-a:main"});
  git(repo.work, {"fetch", "-q", "origin"});
  auto after = publication_change_base(repo.work, "feature-b", stacked);
  ASSERT_TRUE(after.ok()) << after.error().fmt();
  EXPECT_EQ(*after, (PublicationBase{ChangeBase::named("main"), below}));

  // A named base is kept; a question without an answer keeps the stack; its failure is the error.
  EXPECT_EQ(*publication_change_base(repo.work, "feature-b", ChangeBase::named("main")),
            (PublicationBase{ChangeBase::named("main"), std::nullopt}));
  auto unanswered = [](const fs::path&, const std::string&, const std::string&,
                       const std::string&) -> Result<std::optional<bool>> { return std::optional<bool>{}; };
  EXPECT_EQ(*publication_change_base(repo.work, "feature-b", stacked, unanswered),
            (PublicationBase{stacked, std::nullopt}));
  auto failing = [](const fs::path&, const std::string&, const std::string&,
                    const std::string&) -> Result<std::optional<bool>> { return Error::InvalidInput("no git"); };
  EXPECT_EQ(publication_change_base(repo.work, "feature-b", stacked, failing).error().message(), "no git");
}

TEST_F(ChangeBases, TheTrunkTestNeedsTheTrunkAndABranchStillOnTheCommit) {
  EXPECT_EQ(*trunk_has_commit(repo.work, "feature-b", "gone", below), std::nullopt);
  EXPECT_EQ(*trunk_has_commit(repo.work, "feature-b", "main", below), std::optional<bool>(false));
  git(repo.work, {"push", "-q", "origin", "feature-a:main"});
  git(repo.work, {"fetch", "-q", "origin"});
  EXPECT_EQ(*trunk_has_commit(repo.work, "feature-b", "main", below), std::optional<bool>(true));
  // A branch that no longer stands on the commit has nothing to move off it.
  EXPECT_EQ(*trunk_has_commit(repo.work, "main", "main", line(repo.work, {"rev-parse", "feature-b"})),
            std::optional<bool>(false));
}

}  // namespace
}  // namespace korvel::publish
