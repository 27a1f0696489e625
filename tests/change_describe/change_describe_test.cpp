#include "change_describe/change_describe.hpp"

#include <gtest/gtest.h>

#include "../git/git_env.hpp"
#include "git/merge.hpp"
#include "git/refs.hpp"
#include "support/fixtures.hpp"

namespace korvel::change_describe {
namespace {

using test_support::git;
using test_support::RepoFixture;

change_url::ChangeUrl url42() { return *change_url::parse("https://github.com/owner/name/pull/42"); }

TEST(FindLandingCommit, Subjects) {
  auto m = markers_for(url42(), "feature");
  auto rec = [](std::string msg) { return git::LoggedCommit{"id", std::move(msg)}; };
  EXPECT_TRUE(find_landing_commit({rec("Add thing (#42)")}, m));
  EXPECT_FALSE(find_landing_commit({rec("Add thing (#42) and more")}, m));
  EXPECT_FALSE(find_landing_commit({rec("see https://github.com/other/repo/pull/42, (#42)")}, m));
  EXPECT_TRUE(find_landing_commit({rec("see https://github.com/OWNER/Name/pull/42. (#42)")}, m));
  EXPECT_TRUE(find_landing_commit({rec("Merge pull request #42 from owner/feature")}, m));
  EXPECT_FALSE(find_landing_commit({rec(" Merge pull request #42 from owner/feature")}, m));
  EXPECT_FALSE(find_landing_commit({rec("first line\nMerge pull request #42 from owner/feature")}, m));
}

class Describe : public ::testing::Test {
 protected:
  void SetUp() override {
    git_test::hermetic_process_env();
    base0 = repo.head();
    git(repo.work, {"checkout", "-q", "-b", "feature"});
    repo.commit("f.txt", "f", "feat: the feature");
    git(repo.work, {"checkout", "-q", "main"});
  }
  RepoFixture repo{false};
  std::string base0;
  trailers::TrailerKeys keys = trailers::TrailerKeys::defaults();
};

TEST_F(Describe, UnlandedThenLandedBySquash) {
  LandingFacts facts{std::nullopt, url42()};
  auto s = describe_change(repo.work, "main", std::nullopt, "feature", facts, keys);
  ASSERT_TRUE(s.ok()) << s.error().fmt();
  EXPECT_TRUE(std::holds_alternative<Unlanded>(*s));
  ASSERT_TRUE(git::squash_merge_commit(repo.work, "feature", "feat: the feature (#42)")->has_value());
  s = describe_change(repo.work, "main", std::nullopt, "feature", facts, keys);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(std::holds_alternative<Landed>(*s));
  EXPECT_TRUE(std::holds_alternative<ChangeRequestInBase>(std::get<Landed>(*s).evidence));
  git(repo.work, {"checkout", "-q", "feature"});
  repo.commit("g.txt", "g");
  repo.commit("h.txt", "h");
  git(repo.work, {"checkout", "-q", "main"});
  s = describe_change(repo.work, "main", std::nullopt, "feature", facts, keys);
  ASSERT_TRUE(std::holds_alternative<LandedInPart>(*s));
  EXPECT_EQ(std::get<LandedInPart>(*s).unlanded, 2u);
}

TEST_F(Describe, SameContentWithoutRecordIsUndecided) {
  git(repo.work, {"checkout", "-q", "feature", "--", "f.txt"});
  git(repo.work, {"commit", "-q", "-m", "copied by hand"});
  auto s = describe_change(repo.work, "main", std::nullopt, "feature", {}, keys);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(std::holds_alternative<Undecided>(*s));
  EXPECT_EQ(trailer_commit_ids(" Korvel-Landed-Commit: " + base0 + "\nKorvel-Landed-Commit: short", keys.landed_commit_key),
            (std::vector<std::string>{base0}));
}

}  // namespace
}  // namespace korvel::change_describe
