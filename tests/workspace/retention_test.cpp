/*
 * Pins the sentences that explain why a workspace is kept, and the quoting of the branch names
 * inside them. retention_reason_text turns one reason and its data into text, and branch_list_text
 * renders lists of names; both are compared in full because people read the result as it stands.
 */
#include "workspace/retention.hpp"

#include <gtest/gtest.h>

namespace korvel::workspace {
namespace {

TEST(RetentionReasonText, EachSentence) {
  struct Case {
    RetentionReason reason;
    std::string text;
  };
  // Durations are given in seconds and rounded down to minutes: 90 becomes "1 minute(s)", and 3 *
  // 3600 + 5 * 60 = 11100 becomes "3 hour(s) 5 minute(s)". Parts that are zero are left out, so
  // 86400 reads "24 hour(s)" and 1800 reads "30 minute(s)".
  const std::vector<Case> cases = {
      {Unproven::NotADirectory, "its owner cannot be proven: it is not a directory, and every run root is one"},
      {Unproven::ForeignName,
       "its owner cannot be proven: its name is not one this program composes for a run root"},
      {Unproven::NoRunClone, "its owner cannot be proven: it holds no run clone this program would have cut"},
      {Unproven::NoLender,
       "its owner cannot be proven: the repository under it borrows no lender's objects, whereas every run clone "
       "this program cuts is a shared clone that does"},
      {NoGateVerdict{},
       "its gate has recorded no verdict under gate-logs, so nothing here can say the publication finished"},
      {InsideAgeFloor{90, 86400},
       "it was written 1 minute(s) ago, inside the 24 hour(s) the age floor leaves alone"},
      {InsideAgeFloor{3 * 3600 + 5 * 60, 30 * 60},
       "it was written 3 hour(s) 5 minute(s) ago, inside the 30 minute(s) the age floor leaves alone"},
      {RecentUnpublished{{"work/one"}},
       "its clone holds work no origin has on \"work/one\", and it is one of the 3 most recently written workspaces "
       "of this family that do"},
      {LeaseHeld{}, "a live session holds its occupancy lease; nothing was removed and nothing was terminated"},
      {NotWritable{},
       "this host cannot show it may remove it: something it holds, or the directory it sits in, did not answer that "
       "this user may write into it \u2014 so removing it belongs to whoever can, and nothing under it was touched"},
      {CloneUnreadable{},
       "nothing here could ask its clone which of its branches the origin already has, and a workspace that may hold "
       "the only copy of somebody's work is kept"},
      {OnlyCopy{{"a", "b/c"}, "/src/tool"},
       "its clone holds work on \"a\", \"b/c\" that no origin has and that /src/tool, the checkout the branch was "
       "read out of, does not carry \u2014 so it may be the only copy, and nothing under it was removed"},
      {ProcessesInside{{12, 34}},
       "2 process(es) (12, 34) it left running are working inside it still, after being asked to stop and then "
       "ended, and unlinking files a process holds open frees none of them \u2014 so nothing under it was removed"},
  };
  for (const auto& c : cases) EXPECT_EQ(retention_reason_text(c.reason), c.text);
}

TEST(BranchListText, QuotesAndEscapes) {
  EXPECT_EQ(branch_list_text({}), "");
  EXPECT_EQ(branch_list_text({"plain"}), "\"plain\"");
  // Quotes, backslashes and tabs are escaped, so a name cannot end its own quotes or break the
  // line.
  EXPECT_EQ(branch_list_text({"a\"b", "c\\d", "e\tf"}), "\"a\\\"b\", \"c\\\\d\", \"e\\tf\"");
  // The explicit length 5 is needed because a string built from the literal alone would end at the
  // NUL. A control character without a short escape is written as its hex code in braces.
  EXPECT_EQ(branch_list_text({std::string("n\0l\r\n", 5), "\x01"}), "\"n\\0l\\r\\n\", \"\\u{1}\"");
}

}  // namespace
}  // namespace korvel::workspace
