/*
 * Pins which Base64 texts the lenient decoder turns into bytes and which it answers with nullopt.
 */
#include "base64/base64.hpp"

#include <gtest/gtest.h>

namespace korvel::base64 {
namespace {

TEST(DecodeLenient, PaddingOptionalAndBothAlphabets) {
  EXPECT_EQ(decode_lenient("aGVsbG8="), "hello");
  EXPECT_EQ(decode_lenient("aGVsbG8"), "hello");
  EXPECT_EQ(decode_lenient("aGVsbA=="), "hell");
  EXPECT_EQ(decode_lenient("aGVsbA"), "hell");
  EXPECT_EQ(decode_lenient(""), "");
  EXPECT_EQ(decode_lenient("+/+/"), decode_lenient("-_-_"));
  // The characters stand for 62, 63, 62, 63; their 24 bits regroup as FB FF BF, even with both
  // alphabets mixed.
  EXPECT_EQ(decode_lenient("+/-_"), "\xfb\xff\xbf");
  EXPECT_EQ(decode_lenient("+/-_"), decode_lenient("+/+/"));
}

TEST(DecodeLenient, RefusesWhatCannotBeBytes) {
  // One character holds 6 bits, too few for a byte.
  EXPECT_EQ(decode_lenient("a"), std::nullopt);
  EXPECT_EQ(decode_lenient("aGVsb"), std::nullopt);  // one character over
  EXPECT_EQ(decode_lenient("aG=Vs"), std::nullopt);  // "=" inside
  EXPECT_EQ(decode_lenient("aGV sbG8"), std::nullopt);
  EXPECT_EQ(decode_lenient("aGVs\nbG8"), std::nullopt);
}

}  // namespace
}  // namespace korvel::base64
