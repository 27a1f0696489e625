#include "sweep/retention.hpp"

#include <gtest/gtest.h>

namespace korvel::sweep {
namespace {

TEST(RetentionReasonText, EachSentence) {
  struct Case {
    RetentionReason reason;
    std::string text;
  };
  const std::vector<Case> cases = {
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
  EXPECT_EQ(branch_list_text({"a\"b", "c\\d", "e\tf"}), "\"a\\\"b\", \"c\\\\d\", \"e\\tf\"");
}

}  // namespace
}  // namespace korvel::sweep
