/*
 * Pins which record speaks for a session and which base branch its work is compared with. Picking
 * runs over in-memory records, and one case makes the publishing state fail to show what the
 * record alone can answer. The remaining tests ask a real clone from SessionFixture, changing its
 * refs and the record step by step, so their expectations depend on the order of those steps.
 */
#include <gtest/gtest.h>

#include "vcs/vcs.hpp"
#include "vcs_fixture.hpp"
#include "workspace/session_base.hpp"
#include "workspace/session_base_state.hpp"

namespace korvel::vcs {
namespace {

using vcs_test::git;
using vcs_test::SessionFixture;
using workspace::Record;
using workspace::SessionBaseStateOverride;
using workspace::SessionState;

Record rec(std::string token, std::string identity, std::string branch, SessionState state,
           std::optional<std::string> retried_by = {}, std::string base = "main") {
  Record r;
  r.token = std::move(token);
  r.identity = std::move(identity);
  r.branch = std::move(branch);
  r.state = state;
  r.retried_by = std::move(retried_by);
  r.base = std::move(base);
  return r;
}

TEST(PickSessionRecord, Table) {
  using S = SessionState;
  struct Case {
    const char* name;
    std::vector<Record> records;
    std::optional<std::string> picked;
  };
  // The rows fix the order of the rules: exact identity and branch first, then records without
  // retried_by, then open over closed, then the greater token. In the second row "s-z" is the
  // greater token and open, yet "s-a" wins because "s-z" was retried.
  const Case cases[] = {
      {"none matches", {rec("s-a", "id", "other", S::Open), rec("s-b", "other", "b", S::Open)}, std::nullopt},
      {"the one not retried wins whatever the tokens",
       {rec("s-z", "id", "b", S::Open, "s-a"), rec("s-a", "id", "b", S::Open)}, "s-a"},
      {"every one retried: all are candidates",
       {rec("s-a", "id", "b", S::Open, "s-x"), rec("s-b", "id", "b", S::Closed, "s-y")}, "s-a"},
      {"open beats a closed greater token", {rec("s-z", "id", "b", S::Closed), rec("s-a", "id", "b", S::Open)}, "s-a"},
      {"greater token among open ones", {rec("s-b", "id", "b", S::Open), rec("s-c", "id", "b", S::Open)}, "s-c"},
      {"a prefix is the smaller token", {rec("s-ab", "id", "b", S::Closed), rec("s-a", "id", "b", S::Closed)}, "s-ab"},
      {"exact identity and branch text", {rec("s-a", "ID", "b", S::Open), rec("s-b", "id", "b/", S::Open)},
       std::nullopt},
  };
  for (const auto& c : cases) {
    const Record* p = pick_session_record(c.records, "id", "b");
    if (!c.picked) {
      EXPECT_EQ(p, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(p->token, *c.picked) << c.name;
  }
  // Equal tokens: the later record in the list.
  std::vector<Record> twins = {rec("s-a", "id", "b", S::Open, {}, "first"), rec("s-a", "id", "b", S::Open, {}, "second")};
  // Both twins carry the same token, so only the address tells which one was chosen; the result
  // points into the caller's list.
  EXPECT_EQ(pick_session_record(twins, "id", "b"), &twins[1]);
}

TEST(SessionBase, FallsBackToTheRecordWhenPublishingCannotSay) {
  // With the state lookup failing, session_base still answers from the record, change_base before
  // base, while session_comparison_base passes the failure on.
  SessionBaseStateOverride failing([](const Record&) -> Result<std::string> { return Error::InvalidInput("no"); });
  Record r = rec("s-a", "id", "b", SessionState::Open);
  EXPECT_EQ(session_base(r), "main");
  r.change_base = "feature/a";
  EXPECT_EQ(session_base(r), "feature/a");
  EXPECT_FALSE(session_comparison_base(r).ok());
  std::vector<Record> records = {r};
  EXPECT_EQ(session_base_for_branch(records, "id", "b"), std::optional<std::string>("feature/a"));
  EXPECT_EQ(session_base_for_branch(records, "id", "other"), std::nullopt);
}

TEST(SessionBase, AnswersOfTheRecordAndItsClone) {
  SessionFixture s;
  EXPECT_EQ(session_base(s.record), "main");
  auto cmp = session_comparison_base(s.record);
  ASSERT_TRUE(cmp.ok()) << cmp.error().fmt();
  EXPECT_EQ(*cmp, "refs/remotes/origin/main");
  // A base the clone knows only as a local branch is compared as that branch.
  git(s.clone, {"branch", "feature/a", "main"});
  s.record.change_base = "feature/a";
  EXPECT_EQ(*session_comparison_base(s.record), "refs/heads/feature/a");
  // A cut-from commit the clone lacks is refused; the base itself still answers.
  s.record.stack_tip = std::string(40, '1');
  auto refused = session_comparison_base(s.record);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("does not have it"), std::string::npos);
  EXPECT_EQ(session_base(s.record), "feature/a");
  // The change below has landed once the default branch holds the cut-from commit.
  s.record.stack_tip = SessionFixture::rev(s.clone, "main");
  EXPECT_EQ(session_base(s.record), "main");
  // The new commit sits on the session branch, above main. Moving feature/a onto it with -f works
  // because the clone has another branch checked out, and since main lacks the commit, feature/a
  // is the base again.
  std::string above = s.commit_in_clone("f.txt", "f\n", "feat: below");
  git(s.clone, {"branch", "-f", "feature/a", above});
  s.record.stack_tip = above;
  EXPECT_EQ(session_base(s.record), "feature/a");
}

TEST(BranchRefExists, RemoteTrackingFirstThenLocal) {
  SessionFixture s;
  EXPECT_TRUE(*branch_ref_exists(s.clone, "main"));
  EXPECT_TRUE(*branch_ref_exists(s.clone, "feature/x"));
  // Origin never received feature/x, so renaming the local branch removes the only ref of that
  // name.
  git(s.clone, {"branch", "-m", "feature/x", "renamed"});
  EXPECT_FALSE(*branch_ref_exists(s.clone, "feature/x"));
  git(s.clone, {"update-ref", "refs/remotes/origin/only-there", "HEAD"});
  EXPECT_TRUE(*branch_ref_exists(s.clone, "only-there"));
  // A name git would read as an option is an error, not a plain "no".
  EXPECT_FALSE(branch_ref_exists(s.clone, "--all").ok());
}

}  // namespace
}  // namespace korvel::vcs
