// The operations' reading of a session's state: the record's summary and whether its branch
// carries an incomplete step since its base.

#include <gtest/gtest.h>

#include "app/handler_context.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"
#include "workspace/session_store.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::git;

struct StateHost {
  test_support::TempDir home{"korvel-home"};
  test_support::ScopedEnv env{"KORVEL_HOME", home.path().string()};
  test_support::RepoFixture repo;
  workspace::Record record;
  StateHost() {
    for (const auto& [k, v] : test_support::hermetic_git_env()) vars.set(k, v);
    git(repo.work, {"fetch", "-q", "origin"});
    git(repo.work, {"checkout", "-q", "-b", "feature"});
    record.token = "s-0123456789ab";
    record.identity = "example.com/acme/tool";
    record.alias = "work";
    record.branch = "feature";
    record.base = "main";
    record.worktree = fs::canonical(repo.work);
    record.clone = record.worktree;
    record.run_root = record.worktree.parent_path();
    record.execution_checkout = record.worktree;
    record.publication_checkout = record.worktree;
    record.retried_by = std::nullopt;
    record.owner_pid = 1;
    EXPECT_TRUE(workspace::store_session_record(record).ok());
  }
  test_support::ScopedEnv vars;
};

TEST(SessionState, SummarisesTheRecordAndTellsAnIncompleteStepApart) {
  StateHost host;
  host.repo.commit("a.txt", "a\n", "feat: plain work");
  ProgramOperations ops;
  auto view = ops.session_state(host.record.token);
  ASSERT_TRUE(view.ok()) << view.error().fmt();
  EXPECT_EQ(view->session, (SessionAnswer{host.record.token, host.record.worktree, "feature", "main", {}}));
  EXPECT_EQ(view->identity, "example.com/acme/tool");
  EXPECT_EQ(view->state, SessionState::Open);
  EXPECT_FALSE(view->carries_incomplete_step);

  host.repo.commit("b.txt", "b\n", "chore: preserve work on feature (incomplete step)");
  view = ops.session_state(host.record.token);
  ASSERT_TRUE(view.ok()) << view.error().fmt();
  EXPECT_TRUE(view->carries_incomplete_step);
}

TEST(SessionState, AnUnknownSessionIsTheRecordsReadError) {
  StateHost host;
  ProgramOperations ops;
  auto view = ops.session_state("s-ffffffffffff");
  ASSERT_FALSE(view.ok());
  EXPECT_EQ(view.error().message(), "no session \"s-ffffffffffff\" is open; `korvel session open` prints a token");
}

}  // namespace
}  // namespace korvel::app
