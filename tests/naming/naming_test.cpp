#include "naming/naming.hpp"

#include <gtest/gtest.h>

#include "ids/ids.hpp"

namespace korvel::naming {
namespace {

TEST(PathSafeName, SlashesBecomeHyphensOtherwiseTheShortId) {
  EXPECT_EQ(path_safe_name("feature/login"), "feature-login");
  EXPECT_EQ(path_safe_name("github.com/acme/tool"), "github.com-acme-tool");
  EXPECT_EQ(path_safe_name("a_b.c-d"), "a_b.c-d");
  EXPECT_EQ(path_safe_name(""), "");
  // The short id is of the name before its slashes were replaced.
  const std::string accented = "feature/caf\xC3\xA9";
  EXPECT_EQ(path_safe_name(accented), ids::short_id(accented));
  EXPECT_NE(path_safe_name(accented), ids::short_id("feature-caf\xC3\xA9"));
  EXPECT_EQ(path_safe_name("has space"), ids::short_id("has space"));
  EXPECT_EQ(path_safe_name("a\\b"), ids::short_id("a\\b"));
}

}  // namespace
}  // namespace korvel::naming
