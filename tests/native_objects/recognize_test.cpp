/*
 * Matches git command lines, given as words without the leading "git", against a fixed set of
 * shapes and turns them into typed questions. A table pairs each command with the kind it should
 * get, or with nothing when it must go unrecognized. The checks after it look at the ids picked
 * out of the words.
 */
#include <gtest/gtest.h>

#include "native_objects/question.hpp"

namespace korvel::native_objects {
namespace {
// Both are full ids of 40 hex digits. The table cuts or lengthens them to get ids of the wrong
// size.
const std::string A = "0123456789abcdef0123456789abcdef01234567";
const std::string B = "89abcdef0123456789abcdef0123456789abcdef";

TEST(Recognize, ShapesWordForWord) {
  using K = QuestionKind;
  // Near misses sit beside accepted forms. An id of 40 digits is taken in either case of letters,
  // while 39 or 64 digits are not. "-1" is accepted but the equivalent "-n1" is not, and two
  // rev-parse names must be peeled to the same type. Paths need the literal prefix and no empty
  // component, so "a//b" is refused.
  struct Case {
    std::vector<std::string> words;
    std::optional<K> kind;
  } cases[] = {
      {{"merge-base", A, B}, K::MergeBase},
      {{"merge-base", A + A.substr(0, 24), B}, std::nullopt},
      {{"merge-base", A.substr(1), B}, std::nullopt},
      {{"merge-base", "0123456789ABCDEF0123456789ABCDEF01234567", B}, K::MergeBase},
      {{"merge-base", "--is-ancestor", A, B}, K::IsAncestor},
      {{"rev-list", "--count", A, "--not", "--"}, std::nullopt},
      {{"rev-list", "--count", A, "--not", B, "--"}, K::CountExcluding},
      {{"rev-list", "--count", A, "--not", B, "main", "--"}, std::nullopt},
      {{"rev-list", "--reverse", A + ".." + B, "--"}, K::RangeIds},
      {{"rev-list", "--reverse", A + "..." + B, "--"}, std::nullopt},
      {{"log", "--reverse", "--format=%H%x00%B%x00%x1e", A + ".." + B, "--"}, K::RangeMessages},
      {{"log", "--first-parent", "-n65", "--format=%H%x00%T", A, "--"}, K::FirstParentTrees},
      {{"log", "-1", "--format=%ct", A, "--"}, K::CommitTime},
      {{"log", "-1", "--format=%B", A, "--"}, K::CommitMessage},
      {{"log", "-n1", "--format=%B", A, "--"}, std::nullopt},
      {{"log", "-1", "--format=%H", A, "--"}, std::nullopt},
      {{"rev-parse", "--verify", A}, std::nullopt},
      {{"rev-parse", "--verify", A + "^{tree}"}, K::PeeledIds},
      {{"rev-parse", "--verify", A + "^1^{commit}"}, K::PeeledIds},
      {{"rev-parse", A + "^{tree}", B + "^{tree}"}, K::PeeledIds},
      {{"rev-parse", A + "^{tree}", B + "^{commit}"}, std::nullopt},
      {{"cat-file", "-e", A}, K::ObjectExists},
      {{"cat-file", "-e", A + "^{commit}"}, K::CommitExists},
      {{"diff", "--name-only", "--no-renames", "-z", A, B, "--"}, K::ChangedPaths},
      {{"diff", "--name-only", "--no-renames", "-z", A, B, "--", ":(literal)a/b"}, K::ChangedPaths},
      {{"diff", "--quiet", A, B, "--"}, K::TreesDiffer},
      {{"diff", "--quiet", A, B, "--", ":(literal)x"}, K::TreesDiffer},
      {{"diff", "--quiet", A, B, "--", "x"}, std::nullopt},
      {{"diff", "--quiet", A, B, "--", ":(literal)a//b"}, std::nullopt},
      {{}, std::nullopt},
      {{"status"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto q = recognize_question(c.words);
    std::string words;
    for (const auto& w : c.words) words += w + " ";
    // An ASSERT, because going on after a mismatch would read a kind that the row does not have.
    ASSERT_EQ(q.has_value(), c.kind.has_value()) << words;
    if (q) {
      EXPECT_EQ(q->kind, *c.kind) << words;
    }
  }
  auto two = recognize_question({"rev-parse", A + "^{tree}", B + "^{tree}"});
  ASSERT_EQ(two->specs.size(), 2u);
  // The specs keep the order of the words, so the second one is B.
  EXPECT_EQ(two->specs[1].id.hex(), B);
  // The commit being counted may also be among the excluded ones. A is listed on both sides, and
  // the hidden list still keeps both of its entries.
  auto count = recognize_question({"rev-list", "--count", A, "--not", B, A, "--"});
  EXPECT_EQ(count->a.hex(), A);
  EXPECT_EQ(count->hidden.size(), 2u);
}

}  // namespace
}  // namespace korvel::native_objects
