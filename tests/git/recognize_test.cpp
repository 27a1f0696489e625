/*
 * Checks two layers of answering git questions without starting git. The first turns an argument
 * list into a typed question, or into nothing when the shape is not an exact match; it works on
 * text alone, so made-up ids will do. The second asks real repositories through the ref and object
 * helpers inside a NativeScope, where the child counter must not move and the answers must match
 * those given outside a scope.
 */
#include "git/recognize.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "git/git_env.hpp"
#include "git/git_text.hpp"
#include "git/history.hpp"
#include "git/read_cache.hpp"
#include "git/refs.hpp"
#include "support/fixtures.hpp"

extern char** environ;

namespace korvel::git {
namespace {

using native_objects::QuestionKind;
// Well-formed 40-digit ids that need not exist. B is in upper case, so the accepted rows that use
// it also show that upper-case hex digits are recognized.
const std::string A(40, 'a'), B(40, 'B'), C(40, 'c');

// Reduces an answer to its kind so the table can compare it directly; nullopt means the argument
// list was not recognized.
std::optional<QuestionKind> kind(const std::vector<std::string>& args) {
  auto q = answer_natively(args);
  if (!q) return std::nullopt;
  return q->kind;
}

TEST(Recognize, Shapes) {
  struct Case { std::vector<std::string> args; std::optional<QuestionKind> want; };
  // Many rows pair an accepted form with a near miss. Matching goes by spelling, not by meaning:
  // log -1 with %B is recognized, while -n1, which means the same to git, is not. Likewise A..B
  // passes and A...B does not, and an id of 39 or 64 digits beside a 40-digit one is turned down.
  std::vector<Case> cases = {
      {{"merge-base", A, B}, QuestionKind::MergeBase},
      {{"merge-base", A, std::string(64, 'a')}, std::nullopt},
      {{"merge-base", A, std::string(39, 'a')}, std::nullopt},
      {{"merge-base", "--is-ancestor", A, B}, QuestionKind::IsAncestor},
      {{"rev-list", "--count", A, "--not", "--"}, std::nullopt},
      {{"rev-list", "--count", A, "--not", B, "--"}, QuestionKind::CountExcluding},
      {{"rev-list", "--count", A, "--not", B, "main", "--"}, std::nullopt},
      {{"rev-list", "--reverse", A + ".." + B, "--"}, QuestionKind::RangeIds},
      {{"rev-list", "--reverse", A + "..." + B, "--"}, std::nullopt},
      {{"log", "--reverse", "--format=%H%x00%B%x00%x1e", A + ".." + B, "--"}, QuestionKind::RangeMessages},
      {{"log", "--first-parent", "-n65", "--format=%H%x00%T", A, "--"}, QuestionKind::FirstParentTrees},
      {{"log", "-1", "--format=%ct", A, "--"}, QuestionKind::CommitTime},
      {{"log", "-1", "--format=%B", A, "--"}, QuestionKind::CommitMessage},
      {{"log", "-n1", "--format=%B", A, "--"}, std::nullopt},
      {{"log", "-1", "--format=%s", A, "--"}, std::nullopt},
      {{"rev-parse", "--verify", A}, std::nullopt},
      {{"rev-parse", "--verify", A + "^{tree}"}, QuestionKind::PeeledIds},
      {{"rev-parse", "--verify", A + "^1^{commit}"}, QuestionKind::PeeledIds},
      {{"rev-parse", A + "^{tree}", B + "^{tree}"}, QuestionKind::PeeledIds},
      {{"rev-parse", A + "^{tree}", B + "^{commit}"}, std::nullopt},
      {{"cat-file", "-e", A}, QuestionKind::ObjectExists},
      {{"cat-file", "-e", A + "^{commit}"}, QuestionKind::CommitExists},
      {{"diff", "--quiet", A, B, "--"}, QuestionKind::TreesDiffer},
      {{"diff", "--quiet", A, B, "--", ":(literal)a/b"}, QuestionKind::TreesDiffer},
      {{"diff", "--quiet", A, B, "--", "a/b"}, std::nullopt},
      {{"diff", "--name-only", "--no-renames", "-z", A, B, "--"}, QuestionKind::ChangedPaths},
      {{"diff", "--name-only", "--no-renames", "-z", A, B, "--", ":(literal)x", ":(literal)y"}, QuestionKind::ChangedPaths},
  };
  // Each path goes into a diff --quiet form that is accepted with :(literal)a/b, so the path alone
  // causes the refusal. Refused are an empty path, a leading or trailing slash, an empty, . or ..
  // component, a non-ASCII byte and a control character.
  for (const auto& bad : {":(literal)", ":(literal)/a", ":(literal)a/", ":(literal)a//b", ":(literal)a/./b",
                          ":(literal)../a", ":(literal)caf\xc3\xa9", ":(literal)a\tb"}) {
    cases.push_back({{"diff", "--quiet", A, B, "--", bad}, std::nullopt});
  }
  for (const auto& c : cases) EXPECT_EQ(kind(c.args), c.want) << testing::PrintToString(c.args);
  // Both revisions carry the same suffix, as the table's mixed tree and commit row is not
  // recognized. The specs keep argument order, so the second one must be C.
  auto pair = answer_natively({"rev-parse", A + "^{tree}", C + "^{tree}"});
  ASSERT_TRUE(pair);
  ASSERT_EQ(pair->specs.size(), 2u);
  EXPECT_EQ(pair->specs[1].id.hex(), C);
  // The id before --not lands in a, and those after it in hidden: A is counted from, B and C are
  // excluded.
  auto count = answer_natively({"rev-list", "--count", A, "--not", B, C, "--"});
  EXPECT_EQ(count->a.hex(), A);
  EXPECT_EQ(count->hidden.size(), 2u);
}

TEST(NativeScopeAnswers, AskedWithoutStartingGit) {
  git_test::hermetic_process_env();
  test_support::RepoFixture repo(false);
  std::string head = repo.head();
  // Any GIT_ variable in the environment switches the native readers off.
  git_test::WithoutGitVariables native_env;
  // Bound by reference, so each later read of started sees the current count, while s0 below is a
  // fixed copy.
  auto& started = read_cache_detail::children_started();
  NativeScope scope;
  std::uint64_t s0 = started;
  EXPECT_EQ(resolve_commit(repo.work, "main"), head);
  // s0 is never taken again, so each check covers all calls since the start. The first one to fail
  // names the helper that started git.
  EXPECT_EQ(started - s0, 0u) << "resolve_commit";
  EXPECT_TRUE(ref_exists(repo.work, "refs/heads/main"));
  EXPECT_EQ(started - s0, 0u) << "ref_exists";
  EXPECT_FALSE(ref_exists(repo.work, "refs/heads/absent"));
  EXPECT_EQ(started - s0, 0u) << "ref_exists of an absent reference";
  EXPECT_TRUE(object_exists(repo.work, head));
  EXPECT_EQ(started - s0, 0u) << "object_exists";
  EXPECT_TRUE(is_work_tree(repo.work));
  EXPECT_EQ(started - s0, 0u) << "is_work_tree";
  EXPECT_EQ(branch_tip_exact(repo.work, "main").text, head);
  EXPECT_EQ(started - s0, 0u) << "branch_tip_exact";
}

TEST(NativeScopeAnswers, ReferencesToObjectsThatAreNoCommitsExistAsGitSays) {
  git_test::hermetic_process_env();
  test_support::RepoFixture repo(false);
  // The -w flag stores the blob in the repository; without it hash-object would only print the id,
  // and update-ref would have no object to point at.
  std::string blob = trimmed_text(test_support::run({"git", "hash-object", "-w", "--stdin"}, repo.work,
                                                    test_support::hermetic_git_env(), "a blob\n")
                                      .out);
  std::string tree = trimmed_text(test_support::git(repo.work, {"rev-parse", "HEAD^{tree}"}));
  // These references live outside refs/heads because git refuses to point a branch at something
  // that is not a commit.
  test_support::git(repo.work, {"update-ref", "refs/korvel/a-blob", blob});
  test_support::git(repo.work, {"update-ref", "refs/korvel/a-tree", tree});
  git_test::WithoutGitVariables native_env;
  // The same expectations run first without a scope and then within one, so a difference between
  // the two ways of answering fails under its own trace.
  for (bool native : {false, true}) {
    SCOPED_TRACE(native ? "inside a native scope" : "outside any scope");
    // An optional lets the scope exist in the second round only, and its destructor closes it at
    // the end of that round.
    std::optional<NativeScope> scope;
    if (native) scope.emplace();
    EXPECT_TRUE(ref_exists(repo.work, "refs/korvel/a-blob"));
    EXPECT_TRUE(ref_exists(repo.work, "refs/korvel/a-tree"));
    EXPECT_FALSE(ref_exists(repo.work, "refs/korvel/none"));
    // Only full names (and HEAD) are references to show-ref.
    EXPECT_FALSE(ref_exists(repo.work, "main"));
    EXPECT_TRUE(ref_exists(repo.work, "refs/heads/main"));
    EXPECT_TRUE(ref_exists(repo.work, "HEAD"));
  }
}

}  // namespace
}  // namespace korvel::git
