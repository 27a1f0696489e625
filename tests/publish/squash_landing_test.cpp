/*
 * Lands a feature branch on main of a real local origin through land_squashed and checks what
 * arrived. SetUp fills in the whole landing, and each test then changes one circumstance before
 * the call: a pre-push hook, the branch tip or the branch checked out. The result is a commit id,
 * an empty optional when there is nothing to squash, or an error. The journal tells how far the
 * landing got: "push" comes first, "gate-run" follows when a hook ran, and "merge-completed"
 * appears once the base has moved.
 */
#include "publish/squash_landing.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "merge_path/merge_path.hpp"
#include "publish/journal_lines.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace korvel::publish {
namespace {

namespace fs = std::filesystem;
using test_support::git;
using test_support::trimmed;
using test_support::journal_records;
using test_support::RepoFixture;
using test_support::ScopedEnv;
using test_support::TempDir;

// A clone of a local bare origin, on main, with a branch "feature" one commit ahead and a
// scratch worktree detached at origin/main.
class SquashLandingTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env;
  RepoFixture repo;
  SquashLanding landing;
  stream::EventStream stream;

  void SetUp() override {
    for (const auto& [k, v] : test_support::hermetic_git_env()) env.set(k, v);
    env.set("KORVEL_HOME", home.path().string());
    // Opened after KORVEL_HOME is set, so that the journal belongs to the temporary home.
    stream = *stream::open("s-land");
    git(repo.work, {"checkout", "-q", "-b", "feature"});
    repo.commit("feature.txt", "new\n", "feat: add the feature");
    // Back on main, since the landing fast-forwards the publication checkout only when the base is
    // checked out there.
    git(repo.work, {"checkout", "-q", "main"});
    landing.scratch = home.path() / "run" / "publish-1";
    landing.worktree = landing.scratch / "worktree";
    // Detached because main is already checked out in repo.work, and git does not check out one
    // branch in two worktrees.
    git(repo.work, {"worktree", "add", "-q", "--detach", landing.worktree.string(), "origin/main"});
    landing.branch = "feature";
    landing.base = "main";
    landing.run_root = home.path() / "run";
    landing.identity = "github.com/o/n";
    landing.message = "feat: add the feature\n\nKorvel-Landed-Commit: abc";
    landing.comparison_env = merge_path::comparison_env("main");
    landing.publication_checkout = repo.work;
    // This key, not landing.identity, is what the merge-completed record carries as its
    // "identity".
    landing.queue_key = "git:" + (repo.work / ".git").string();
  }
  // Keeps the newline git prints, so callers either append one to the id they compare or cut the
  // result to 40 characters.
  std::string origin_main() { return test_support::git(repo.origin, {"rev-parse", "main"}); }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& e : journal_records(stream.path)) out.push_back(e.kind);
    return out;
  }
  // Linked worktrees share the hooks of the main repository, so a push from the scratch worktree
  // runs this one too. Without the executable bit git would skip it.
  void pre_push_hook(const std::string& body) {
    const fs::path hook = repo.work / ".git" / "hooks" / "pre-push";
    test_support::write_file(hook, "#!/bin/sh\n" + body);
    ::chmod(hook.c_str(), 0755);
  }
};

TEST_F(SquashLandingTest, AnAcceptedPushLandsAndJournalsInOrder) {
  // The hook passes only if the comparison base reaches its environment, so an accepted push also
  // proves that comparison_env was handed on.
  pre_push_hook("test \"$KORVEL_COMPARISON_BASE\" = main\n");
  auto landed = land_squashed(landing, stream);
  ASSERT_TRUE(landed.ok()) << landed.error().fmt();
  ASSERT_TRUE(landed->has_value());
  EXPECT_EQ(origin_main(), **landed + "\n");
  EXPECT_EQ(git(repo.work, {"rev-parse", "main"}), **landed + "\n") << "the publication checkout is fast-forwarded";
  // One newline ends the stored message and git log adds the other.
  EXPECT_EQ(git(repo.work, {"log", "-1", "--format=%B", **landed}), landing.message + "\n\n");
  EXPECT_EQ(git(repo.origin, {"branch", "--list", "feature"}), "") << "only the base is pushed";

  EXPECT_EQ(kinds(), (std::vector<std::string>{"push", "gate-run", "merge-completed"}));
  auto events = journal_records(stream.path);
  EXPECT_EQ(events[1].payload.find("verdict")->as_string(), "passed");
  const auto& merged = events[2].payload;
  EXPECT_EQ(merged.find("identity")->as_string(), landing.queue_key);
  EXPECT_EQ(merged.find("sha")->as_string(), **landed);
  EXPECT_EQ(merged.find("base")->as_string(), "main");
  EXPECT_EQ(merged.find("landing")->as_string(), **landed);
  EXPECT_EQ(merged.find("landed_at")->as_string().size(), 24u);
  EXPECT_TRUE(fs::exists(*landing.run_root / "gate-logs" / "feature" / "gate-0001.log"));
}

TEST_F(SquashLandingTest, NothingToSquashIsNothingToPublish) {
  // Moves feature onto main so that the two do not differ. Forcing the branch works because SetUp
  // left main checked out; git refuses to move a checked-out branch.
  git(repo.work, {"branch", "-f", "feature", "main"});
  const std::string before = origin_main();
  auto landed = land_squashed(landing, stream);
  ASSERT_TRUE(landed.ok()) << landed.error().fmt();
  EXPECT_FALSE(landed->has_value());
  EXPECT_EQ(origin_main(), before);
  EXPECT_TRUE(kinds().empty());
}

TEST_F(SquashLandingTest, ARefusedPushIsTheFailureWithItsLogKept) {
  // Printing the working directory puts the scratch path into the output, which lets the test
  // check that the message replaces it.
  pre_push_hook("echo \"checked in $(pwd).\" >&2\necho 'policy says no' >&2\nexit 1\n");
  const std::string before = origin_main();
  auto landed = land_squashed(landing, stream);
  ASSERT_FALSE(landed.ok());
  EXPECT_EQ(landed.error().kind(), ErrorKind::PushRejected);
  const std::string& message = landed.error().message();
  // Finding the text at position 0 makes this a starts-with test.
  EXPECT_EQ(message.rfind("the publishing push of feature was rejected by the merge path: ", 0), 0u) << message;
  EXPECT_NE(message.find(" Its whole output is artifact "), std::string::npos) << message;
  EXPECT_NE(message.find("policy says no"), std::string::npos);
  // The scratch worktree goes with the run, so the message does not send anyone there.
  EXPECT_NE(message.find("checked in (gone with the publication worktree this ran in)."), std::string::npos) << message;
  EXPECT_EQ(message.find(landing.worktree.string()), std::string::npos) << message;
  EXPECT_EQ(origin_main(), before);
  // The push and the failed gate are journaled, but no merge-completed follows because the origin
  // did not move.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"push", "gate-run"}));
  EXPECT_EQ(journal_records(stream.path)[1].payload.find("verdict")->as_string(), "failed");
}

TEST_F(SquashLandingTest, ACheckoutOnAnotherBranchIsLeftAsItIsAndTheLandingStands) {
  git(repo.work, {"checkout", "-q", "feature"});
  const std::string before = trimmed(git(repo.work, {"rev-parse", "HEAD"}));
  auto landed = land_squashed(landing, stream);
  ASSERT_TRUE(landed.ok()) << landed.error().message();
  ASSERT_TRUE(landed->has_value());
  EXPECT_EQ(**landed, origin_main().substr(0, 40));
  EXPECT_EQ(trimmed(git(repo.work, {"rev-parse", "HEAD"})), before);
  // No hook is installed here, so there is no gate-run between the two records.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"push", "merge-completed"}));
}

}  // namespace
}  // namespace korvel::publish
