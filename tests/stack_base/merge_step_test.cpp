// The merge step meeting a merge that nobody concluded: it changes nothing and keeps the session.

#include <gtest/gtest.h>

#include "stack_base/stack_base.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace korvel::stack_base {
namespace {

using test_support::git;
using test_support::git_result;
using test_support::read_file;
using test_support::write_file;

// A checkout whose origin has p1 and p2, both changing shared.txt, with their merge stopped.
struct StoppedMerge {
  // Builds the stopped merge with real git commands. The environment is set first, so that the git
  // runs below already see the hermetic settings.
  StoppedMerge() {
    for (const auto& [name, value] : test_support::hermetic_git_env()) env.set(name, value);
    env.set("KORVEL_HOME", home.path().string());
    for (const char* name : {"p1", "p2"}) {
      git(repo.work, {"checkout", "-q", "-b", name, "main"});
      repo.commit("shared.txt", std::string(name) + "\n", name);
      git(repo.work, {"push", "-q", "origin", name});
    }
    // The branch starts at p1 and so already holds p1's text in shared.txt. p2 left main with a
    // different text in the same file, which makes the next merge conflict.
    git(repo.work, {"checkout", "-q", "-b", "agent/stack-base/a/b", "p1"});
    // This merge is meant to fail, so its result is dropped. Git leaves MERGE_HEAD and the
    // unmerged index entries behind, and these are what the merge step has to notice.
    git_result(repo.work, {"merge", "--no-edit", "p2"});
    session.record.token = "s-000000000001";
    // One directory plays worktree, clone and execution checkout, so the stopped merge is there
    // whichever of the three paths is looked at.
    session.record.worktree = repo.work;
    session.record.clone = repo.work;
    session.record.execution_checkout = repo.work;
  }
  StackBaseRequest request() const { return {"tool", "agent/stack-base/a/b", "main", {"p1", "p2"}, {}}; }
  test_support::TempDir home{"korvel-home"};
  test_support::RepoFixture repo;
  workspace::OpenedSession session;
  // Declared last and therefore destroyed first, while the temporary directories above still
  // exist.
  test_support::ScopedEnv env;
};

// Every call of this opener fails with InvalidInput, so a SyncConflict from the merge step cannot
// have come from a host.
registry::HostOpener no_host() {
  return [](std::string_view) -> Result<std::unique_ptr<registry::RemoteHost>> {
    return Error::InvalidInput("no host in this test");
  };
}

TEST(StackBaseMergeStep, UnmergedPathsAreNamedAndThePartialResolutionStays) {
  StoppedMerge world;
  // Rewriting the file without `git add` leaves the index entries unmerged, although the text has
  // no conflict markers left.
  write_file(world.repo.work / "shared.txt", "half resolved\n");
  registry::ResolvedRepository repo;
  repo.identity = "example.com/acme/tool";
  auto step = merge_parents(no_host(), world.request(), repo, "Korvel-Stack-Base:", world.session);
  auto* failure = std::get_if<MergeStepFailure>(&step);
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(failure->keep_session);
  EXPECT_FALSE(failure->put_back);
  EXPECT_EQ(failure->error.kind(), ErrorKind::SyncConflict);
  EXPECT_NE(failure->error.message().find("stopped on, and shared.txt is still unmerged; nothing was changed"),
            std::string::npos)
      << failure->error.message();
  // Aborting or restarting the merge would have overwritten this text.
  EXPECT_EQ(read_file(world.repo.work / "shared.txt"), "half resolved\n");
}

TEST(StackBaseMergeStep, EveryConflictStagedAsksOnlyForTheCommit) {
  StoppedMerge world;
  write_file(world.repo.work / "shared.txt", "both\n");
  // Staging clears the unmerged entries but leaves MERGE_HEAD in place, so a commit is the one
  // step left.
  git(world.repo.work, {"add", "shared.txt"});
  registry::ResolvedRepository repo;
  repo.identity = "example.com/acme/tool";
  auto step = merge_parents(no_host(), world.request(), repo, "Korvel-Stack-Base:", world.session);
  auto* failure = std::get_if<MergeStepFailure>(&step);
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(failure->keep_session);
  EXPECT_NE(failure->error.message().find("with every conflict staged and nothing committed. Conclude it with `git -C " +
                                          world.repo.work.string() + " commit --no-edit`"),
            std::string::npos)
      << failure->error.message();
}

}  // namespace
}  // namespace korvel::stack_base
