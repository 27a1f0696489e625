#include <gtest/gtest.h>

#include "records/debug_render.hpp"

namespace korvel::records {
namespace {

TEST(Render, FormsAndDigest) {
  EXPECT_EQ(render_text("a\"b\nc"), "\"a\\\"b\\nc\"");
  EXPECT_EQ(render_text("feature/x"), "\"feature/x\"");
  EXPECT_EQ(render_record("Recorded", {{"token", render_text("s-1")}, {"proofs", render_map({})},
                                       {"draft", render_option(std::nullopt)}, {"retired", render_option(std::nullopt)}}),
            "Recorded { token: \"s-1\", proofs: {}, draft: None, retired: None }");
  EXPECT_EQ(render_wrapper("AwaitingChecks", "AwaitingChecks"), "AwaitingChecks(AwaitingChecks)");
  EXPECT_EQ(render_list({}), "[]");
  EXPECT_EQ(render_list({"1", "2"}), "[1, 2]");
  EXPECT_EQ(render_text_map({{"b", "2"}, {"a", "1"}}), "{\"a\": \"1\", \"b\": \"2\"}");
  EXPECT_NE(render_text_map({{"a", "1"}}), render_text_map({{"a", "2"}}));
  EXPECT_EQ(sha256_hex_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace korvel::records
