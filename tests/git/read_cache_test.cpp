// The per-thread read cache of git answers: what is kept, what a command that writes forgets,
// what survives, and nesting. Counted by the children the runner starts.
#include <gtest/gtest.h>

#include "git/git_env.hpp"
#include "git/git_text.hpp"
#include "git/read_cache.hpp"
#include "git/runner.hpp"
#include "support/fixtures.hpp"

namespace korvel::git {
namespace {

using test_support::git;
using test_support::RepoFixture;

// Tests put questions to run_git and count the children it starts: 0 means the answer came from
// the cache, 1 means git ran. Since starts takes a difference, children started during setup don't
// disturb the numbers.
class ReadCache : public ::testing::Test {
 protected:
  void SetUp() override {
    git_test::hermetic_process_env();
    git(repo.work, {"push", "-q", "origin", "main"});
    head = repo.head();
  }
  // How many children `run` started.
  template <class F>
  static std::uint64_t starts(F&& run) {
    // This must be a copy, because children_started gives a reference to the running counter; a
    // reference kept here would make the difference 0 every time.
    std::uint64_t before = read_cache_detail::children_started();
    run();
    return read_cache_detail::children_started() - before;
  }
  // The result is dropped, so a git command that fails does not fail the test by itself; the tests
  // look at the count.
  void ask(const std::vector<std::string>& args, const EnvPairs& env = {}) { (void)run_git(args, repo.work, env); }

  RepoFixture repo;
  std::string head;
};

TEST_F(ReadCache, TheSameQuestionIsAskedOnceWhereverItIsTheSame) {
  ReadScope scope;
  EXPECT_EQ(starts([&] { ask({"rev-parse", "HEAD"}); }), 1u);
  EXPECT_EQ(starts([&] { ask({"rev-parse", "HEAD"}); }), 0u);
  EXPECT_EQ(starts([&] { (void)run_git({"rev-parse", "HEAD"}, repo.origin); }), 1u) << "another directory";
  EXPECT_EQ(starts([&] { ask({"rev-parse", "HEAD"}, {{"GIT_NOTHING", "1"}}); }), 1u) << "another environment";
  // A failed answer is an answer too.
  EXPECT_EQ(starts([&] { ask({"rev-parse", "--verify", "-q", "nope"}); }), 1u);
  EXPECT_EQ(starts([&] { ask({"rev-parse", "--verify", "-q", "nope"}); }), 0u);
}

TEST_F(ReadCache, WritingCommandsForgetAnswersButNotSettledOnes) {
  ReadScope scope;
  // Forty nines form a well-shaped full id that names no object in the repository, so cat-file -e
  // fails for it.
  std::string missing(40, '9');
  ask({"rev-parse", "HEAD"});
  ask({"merge-base", "--is-ancestor", head, head});
  ask({"cat-file", "-e", head});
  ask({"cat-file", "-e", missing});
  // This creates another branch and leaves HEAD alone, yet the HEAD answer goes too: forgetting
  // follows the command that ran, not what it changed.
  ask({"update-ref", "refs/heads/moved", "HEAD"});
  // Asking again also puts the HEAD answer back, and the status check further down depends on
  // that: with nothing kept, its count of 1 would prove nothing.
  EXPECT_EQ(starts([&] { ask({"rev-parse", "HEAD"}); }), 1u);
  // Ancestry between two full commit ids cannot change, so this answer outlives the write.
  EXPECT_EQ(starts([&] { ask({"merge-base", "--is-ancestor", head, head}); }), 0u);
  EXPECT_EQ(starts([&] { ask({"cat-file", "-e", head}); }), 0u);
  EXPECT_EQ(starts([&] { ask({"cat-file", "-e", missing}); }), 1u) << "an absent object may arrive";

  // status forgets the answers too; ls-remote and merge-tree forget nothing.
  ask({"status"});
  EXPECT_EQ(starts([&] { ask({"rev-parse", "HEAD"}); }), 1u);
  ask({"ls-remote", "origin"});
  ask({"merge-tree", "--write-tree", "main", "main"});
  EXPECT_EQ(starts([&] { ask({"rev-parse", "HEAD"}); }), 0u);
}

TEST_F(ReadCache, ReadingAndWritingFormsOfOneVerb) {
  ReadScope scope;
  ask({"rev-parse", "HEAD"});
  // The two argument lists are separate questions, hence 2 children. Neither forgets anything, as
  // the HEAD answer from before them still costs 0 afterwards.
  EXPECT_EQ(starts([&] { ask({"symbolic-ref", "HEAD"}); ask({"symbolic-ref", "--short", "HEAD"}); }), 2u);
  EXPECT_EQ(starts([&] { ask({"symbolic-ref", "HEAD"}); ask({"symbolic-ref", "--short", "HEAD"}); }), 0u);
  EXPECT_EQ(starts([&] { ask({"rev-parse", "HEAD"}); }), 0u);
  ask({"symbolic-ref", "HEAD", "refs/heads/main"});  // the writing form forgets
  EXPECT_EQ(starts([&] { ask({"rev-parse", "HEAD"}); }), 1u);
  EXPECT_EQ(starts([&] { ask({"config", "--null", "--list", "--show-origin"}); }), 1u);
  EXPECT_EQ(starts([&] { ask({"config", "--null", "--list", "--show-origin"}); }), 0u);
  EXPECT_EQ(starts([&] { ask({"config", "--list"}); }), 1u);
  EXPECT_EQ(starts([&] { ask({"config", "--null", "--list", "--show-origin"}); }), 1u) << "config --list forgot it";
}

TEST_F(ReadCache, NestedScopesKeepAnswersUntilTheOutermostCloses) {
  {
    ReadScope outer;
    {
      ReadScope inner;
      ask({"rev-parse", "HEAD"});
    }
    // The inner scope has closed, but the outer one is still open and holds the answer that was
    // asked for inside it.
    EXPECT_EQ(starts([&] { ask({"rev-parse", "HEAD"}); }), 0u);
  }
  EXPECT_EQ(read_cache_depth(), 0u);
  EXPECT_EQ(starts([&] { ask({"rev-parse", "HEAD"}); }), 1u);
  // Outside a scope nothing is kept.
  EXPECT_EQ(starts([&] { ask({"rev-parse", "HEAD"}); }), 1u);
  ReadScope again;
  EXPECT_EQ(starts([&] { ask({"rev-parse", "HEAD"}); }), 1u) << "a new scope starts empty";
}

}  // namespace
}  // namespace korvel::git
