#include "publish/publication_output.hpp"

#include <gtest/gtest.h>

namespace korvel::publish {
namespace {

const std::string kOmitted = "[…earlier output omitted; N…]\n";

TEST(OutputExcerpt, WholeUpTo2048BytesAfterTrailingWhiteSpaceIsGone) {
  const std::string exact(2048, 'x');
  // U+3000 and U+2028 are white space too and go with the rest of the tail.
  EXPECT_EQ(output_excerpt(exact + " \t\n\xe3\x80\x80\xe2\x80\xa8", "N"), exact);
  EXPECT_EQ(output_excerpt("", "N"), "");
}

TEST(OutputExcerpt, LongerOutputsKeepTheirTailFromALineStart) {
  // 2049 bytes with a line feed inside the last 2048: the excerpt starts after it.
  const std::string lined = std::string(1000, 'a') + "\n" + std::string(1048, 'b');
  ASSERT_EQ(lined.size(), 2049u);
  EXPECT_EQ(output_excerpt(lined, "N"), kOmitted + std::string(1048, 'b'));

  // Without a line feed the last 2048 bytes come whole.
  const std::string flat(3000, 'z');
  EXPECT_EQ(output_excerpt(flat, "N"), kOmitted + std::string(2048, 'z'));

  // A cut inside a two-byte character moves forward past it.
  std::string wide = "x";
  for (int i = 0; i < 1500; ++i) wide += "\xc3\xa9";
  const std::string excerpt = output_excerpt(wide, "N");
  ASSERT_EQ(excerpt.rfind(kOmitted, 0), 0u);
  const std::string tail = excerpt.substr(kOmitted.size());
  EXPECT_EQ(tail.size(), 2048u);
  EXPECT_EQ(tail.substr(0, 2), "\xc3\xa9");
}

TEST(DraftOverOpenChange, NamesTheChangeTheDraftAndTheBranch) {
  struct Case {
    host::DraftReason reason;
    std::string words;
  };
  const Case cases[] = {
      {host::HeldDraft{"still sketching"}, "a draft held by the session that opened it (still sketching)"},
      {host::AwaitingReleaseDraft{"github.com/o/lib", "npm", "v2", "needs the new API"}, "a draft awaiting github.com/o/lib npm"},
  };
  for (const auto& c : cases) {
    const Error e = draft_over_open_change_error("feature/x", "https://github.com/o/r/pull/7", c.reason);
    EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(e.message(),
              "https://github.com/o/r/pull/7 is open for review on the host, and this publication asked for " + c.words +
                  ". A change that is open can land, so reporting it as a draft would say the work is held back when "
                  "nothing is holding it. Lift nothing and publish feature/x without a draft, or close that change "
                  "request and publish again");
  }
}

}  // namespace
}  // namespace korvel::publish
