#include "app/pool_answers.hpp"

#include <gtest/gtest.h>

namespace korvel::app::pool_answers {
namespace {

TEST(PoolAnswers, SizesInPowersOfAThousand) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 bytes"},          {999, "999 bytes"},        {1000, "1.0 kB"},         {1049, "1.0 kB"},
      {1050, "1.1 kB"},        {999949, "999.9 kB"},      {1000000, "1.0 MB"},      {999999999, "1000.0 MB"},
      {1000000000, "1.0 GB"},  {18446744073709551615ull, "18446744073.7 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

TEST(PoolAnswers, CommandWordsAsOneJsonArray) {
  EXPECT_EQ(command_words_json({"make", {"warm", "a \"b\""}}), "[\"make\",\"warm\",\"a \\\"b\\\"\"]");
}

}  // namespace
}  // namespace korvel::app::pool_answers
