#include "publish/hand_off.hpp"

#include <gtest/gtest.h>

#include "git/refs.hpp"
#include "merge_path/merge_path.hpp"
#include "publish/publication_world.hpp"

namespace korvel::publish {
namespace {

namespace fs = std::filesystem;
using test_support::git;

class LocalDirectHandOff : public ::testing::Test, protected test_support::PublicationWorld {
 protected:
  Result<PublicationOutcome> hand_off() {
    return hand_off_local_direct(request, stream, "origin/main", merge_path::comparison_env("main"));
  }
  std::string key_of(const fs::path& checkout) const {
    return "git:" + fs::canonical(checkout / ".git").string();
  }
};

TEST_F(LocalDirectHandOff, RefusesAPublicationCheckoutThatIsNotFitBeforeAnyWait) {
  feature("a.txt", "a\n", "feat: a");
  git(publication, {"checkout", "-q", "-b", "elsewhere"});
  auto other = hand_off();
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().fmt(), "invalid input: the publication checkout " + publication.string() +
                                     " has elsewhere checked out, not the base main; it is never worked in and only "
                                     "ever fast-forwarded, so publishing is refused until it is back on main: put it "
                                     "back with `git -C " + publication.string() +
                                     " switch main` (branch elsewhere stays as it is), then publish again");
  git(publication, {"checkout", "-q", "main"});
  test_support::write_file(publication / "stray.txt", "untracked\n");
  auto dirty = hand_off();
  ASSERT_FALSE(dirty.ok());
  EXPECT_EQ(dirty.error().fmt(),
            "invalid input: the publication checkout " + publication.string() +
                " is dirty; it is never worked in, so publishing is refused until it is clean: see what it holds with "
                "`git -C " + publication.string() + " status --short`, carry that elsewhere (a branch of its own, or "
                "`git stash`), then publish again");
  EXPECT_TRUE(kinds().empty()) << "nothing is recorded before the queue";
  EXPECT_EQ(rev(origin, "main"), rev(seed, "main"));
}

TEST_F(LocalDirectHandOff, RecordsTheQueueThenLands) {
  feature("a.txt", "a\n", "feat: a");
  auto outcome = hand_off();
  ASSERT_TRUE(outcome.ok()) << outcome.error().fmt();
  ASSERT_TRUE(std::holds_alternative<Landed>(*outcome));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"lock-wait", "lock-acquired", "merge-queued", "push", "merge-completed"}));
  const auto events = test_support::journal_records(stream.path);
  const std::string key = "git:" + git::git_common_dir(publication)->string();
  for (int i : {0, 1, 2, 4}) EXPECT_EQ(events[i].payload.find("identity")->as_string(), key) << i;
  const auto* elapsed = events[0].payload.find("elapsed");
  ASSERT_NE(elapsed, nullptr);
  EXPECT_TRUE(elapsed->is_number());
  EXPECT_LT(elapsed->is_float() ? elapsed->as_float() : 0.0, 5.0);
  EXPECT_NE(events[0].payload.find("queue_position"), nullptr);
  EXPECT_NE(events[2].payload.find("queue_position"), nullptr);
}

TEST_F(LocalDirectHandOff, WorktreesOfOneRepositoryShareOneQueue) {
  feature("a.txt", "a\n", "feat: a");
  const fs::path linked = dir.path() / "linked";
  git(publication, {"worktree", "add", "-q", "--detach", linked.string()});
  git(publication, {"checkout", "-q", "--detach"});
  git(linked, {"checkout", "-q", "main"});
  request.checkouts.publication = linked;
  auto outcome = hand_off();
  ASSERT_TRUE(outcome.ok()) << outcome.error().fmt();
  const auto events = test_support::journal_records(stream.path);
  EXPECT_EQ(events[0].payload.find("identity")->as_string(), "git:" + git::git_common_dir(publication)->string());
}

}  // namespace
}  // namespace korvel::publish
