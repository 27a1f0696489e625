/*
 * Checks the wording train_outcome_text gives for merged, already merged and skipped members of a
 * train.
 */
#include "publish/train_outcome.hpp"

#include <gtest/gtest.h>

namespace korvel::publish {
namespace {

using integrate::MemberKind;
using integrate::TrainMemberOutcome;

TEST(TrainOutcome, EachOutcomeHasItsWord) {
  // A skipped member shows its reason in brackets, and the brackets stay when the reason is empty,
  // giving "skipped ()".
  struct Case {
    TrainMemberOutcome outcome;
    const char* text;
  } cases[] = {
      {{MemberKind::Merged, ""}, "merged"},
      {{MemberKind::AlreadyMerged, ""}, "already-merged"},
      {{MemberKind::Skipped, "conflict with the current base in a.txt"},
       "skipped (conflict with the current base in a.txt)"},
      {{MemberKind::Skipped, ""}, "skipped ()"},
  };
  for (const auto& c : cases) EXPECT_EQ(train_outcome_text(c.outcome), c.text);
}

}  // namespace
}  // namespace korvel::publish
