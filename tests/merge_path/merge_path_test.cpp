/*
 * Runs decide_base_merge against a real git repository while a lambda stands in for the host's
 * answer, so no host is contacted. The state of the two branches is settled first: a base the
 * branch already carries is skipped under either policy. Only when main has moved and merges
 * cleanly under OnConflict does the host's answer count. The tests compare the decision and the
 * wording of its reason, and count how often the host was asked.
 */
#include "merge_path/merge_path.hpp"

#include <gtest/gtest.h>

#include "base_merge/base_merge.hpp"
#include "../git/git_env.hpp"
#include "support/fixtures.hpp"

namespace korvel::merge_path {
namespace {

using test_support::git;
using test_support::RepoFixture;
using Decision = BaseMergeDecision::Decision;

// The work branch leaves main at its tip and adds w.txt, then main is checked out again. A later
// repo.commit therefore lands on main, and until one is made main has nothing that work lacks.
struct Fixture {
  RepoFixture repo{false};
  Fixture() {
    git(repo.work, {"checkout", "-q", "-b", "work"});
    repo.commit("w.txt", "w");
    git(repo.work, {"checkout", "-q", "main"});
  }
  BaseMergeRequest request(HostQuestion hosts, const std::string& base = "main") {
    return {repo.work, base, "main", "work", "github.com/o/n", std::move(hosts)};
  }
};

// The result is copied into the lambda, but the counter is only pointed to, so it must outlive the
// returned question.
HostQuestion answer(Result<HostUpToDate> r, int* asked = nullptr) {
  return [r, asked](const std::string&, const std::string&) -> Result<HostUpToDate> {
    if (asked) ++*asked;
    return r;
  };
}

TEST(DecideBaseMerge, AlreadyCarriedIsSkippedUnderBothPolicies) {
  git_test::hermetic_process_env();
  Fixture f;
  int asked = 0;
  for (auto policy : {BaseMerge::Always, BaseMerge::OnConflict}) {
    auto d = decide_base_merge(policy, f.request(answer(HostUpToDate::Required, &asked)));
    ASSERT_TRUE(d.ok()) << d.error().fmt();
    EXPECT_EQ(d->decision, Decision::Skipped);
    EXPECT_EQ(d->because, "the branch already carries main");
  }
  // One count covers both policies, so zero shows the host is not asked by either once the branch
  // carries main.
  EXPECT_EQ(asked, 0);
}

TEST(DecideBaseMerge, PolicyAndHostAnswers) {
  git_test::hermetic_process_env();
  Fixture f;
  f.repo.commit("m.txt", "m");  // main moved, merges cleanly with work
  int asked = 0;
  auto always = decide_base_merge(BaseMerge::Always, f.request(answer(HostUpToDate::NotRequired, &asked)));
  EXPECT_EQ(always->decision, Decision::Merged);
  EXPECT_EQ(always->because, "base_merge is always, so main is merged whenever it moved");
  EXPECT_EQ(asked, 0);
  auto clean = decide_base_merge(BaseMerge::OnConflict, f.request(answer(HostUpToDate::NotRequired)));
  EXPECT_EQ(clean->decision, Decision::Skipped);
  auto nohost = decide_base_merge(BaseMerge::OnConflict, f.request(answer(HostUpToDate::NoHost)));
  EXPECT_EQ(nohost->because,
            "main merges cleanly and this identity has no host to require an up-to-date branch, so the branch stays at its tip");
  auto required = decide_base_merge(BaseMerge::OnConflict, f.request(answer(HostUpToDate::Required)));
  EXPECT_EQ(required->decision, Decision::Merged);
  EXPECT_EQ(required->because, "the host requires a branch to be up to date with main before it merges");
  // An error from the host leads to a merge, not a failure. The reason ends with the error's own
  // text, so only its beginning is compared: rfind with position 0 matches at the start or not at
  // all.
  auto unreadable = decide_base_merge(BaseMerge::OnConflict, f.request(answer(Error::NotImplemented("x"))));
  EXPECT_EQ(unreadable->decision, Decision::Merged);
  EXPECT_EQ(unreadable->because.rfind("whether the host requires an up-to-date branch could not be read, so main is merged as it always was: ", 0), 0u);
}

TEST(DecideBaseMerge, ConflictMergesWithoutAskingTheHost) {
  git_test::hermetic_process_env();
  Fixture f;
  // Both branches now write w.txt with different content, which makes the merge conflict.
  f.repo.commit("w.txt", "main's own");
  int asked = 0;
  auto d = decide_base_merge(BaseMerge::OnConflict, f.request(answer(HostUpToDate::NotRequired, &asked)));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->decision, Decision::Merged);
  EXPECT_EQ(d->because, "main conflicts with the branch, so the conflict is resolved before anything is published");
  EXPECT_EQ(asked, 0);
  // A base that names no branch gives an error instead of a decision.
  EXPECT_FALSE(decide_base_merge(BaseMerge::OnConflict, f.request(answer(HostUpToDate::NoHost), "nope")).ok());
}

TEST(BaseMergePayload, KeyOrder) {
  auto v = base_merge::decision_payload({Decision::Merged, "why"});
  EXPECT_EQ(v.find("decision")->as_string(), "merged");
  EXPECT_EQ(v.find("because")->as_string(), "why");
  auto env = comparison_env("origin/main");
  ASSERT_EQ(env.size(), 2u);
  // The remote is the part before the slash, while the base keeps the whole name.
  EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"KORVEL_COMPARISON_REMOTE", "origin"}));
  EXPECT_EQ(env[1], (std::pair<std::string, std::string>{"KORVEL_COMPARISON_BASE", "origin/main"}));
}

}  // namespace
}  // namespace korvel::merge_path
