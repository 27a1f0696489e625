/*
 * Turns branch and repository names into single path components of at most 200 bytes. Slashes
 * become hyphens, a name with other unsuitable characters is replaced by its short id, and an
 * overlong one is cut and given its short id as a suffix.
 */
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
  // Only the forward slash is replaced; a backslash makes the whole name fall back to the short
  // id.
  EXPECT_EQ(path_safe_name("a\\b"), ids::short_id("a\\b"));
}

TEST(PathSafeName, ALongNameKeepsAReadablePrefixAndTheShortIdOfTheWholeName) {
  const std::string a(200, 'a'), b(200, 'b');
  // 200 bytes pass unchanged, and 201 are cut to 187 plus a hyphen and the id. That leaves the id
  // at most 12 bytes within the limit.
  struct Case {
    std::string name;
    std::string safe;
  } cases[] = {
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(201, 'x'), std::string(187, 'x') + "-" + ids::short_id(std::string(201, 'x'))},
      {a + "/" + b, a.substr(0, 187) + "-" + ids::short_id(a + "/" + b)},
      // Two names alike for their first 187 bytes stay apart.
      {a + "/" + a, a.substr(0, 187) + "-" + ids::short_id(a + "/" + a)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_safe_name(c.name), c.safe) << c.name.size();
    EXPECT_LE(path_safe_name(c.name).size(), 200u);
  }
  EXPECT_NE(path_safe_name(a + "/" + b), path_safe_name(a + "/" + a));
}

}  // namespace
}  // namespace korvel::naming
