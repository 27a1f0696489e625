/*
 * Checks that a run root family's name is the key's file-safe form, a dash and the short id of the
 * raw key, and that its directory lies in `workspaces` under the directory KORVEL_HOME names.
 */
#include "workspace/run_roots.hpp"

#include <gtest/gtest.h>

#include "ids/ids.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace korvel::workspace {
namespace {

TEST(RunRootFamily, SafeKeyThenShortIdOfTheKeyAsWritten) {
  const struct {
    const char* key;
    const char* safe;
  } cases[] = {
      {"github.com/acme/tool", "github.com-acme-tool"},
      {"Host/Own--er/Na_me.x", "Host-Own--er-Na_me.x"},
      {"h/\xC3\xA9t\xC3\xA9/\xF0\x9F\x98\x80", "h--t---"},  // one "-" per character, not per byte
      {"a b/c:d", "a-b-c-d"},
  };
  // The id is taken from the key, not from the safe form: "a/b" and "a:b" both turn into "a-b", so
  // only the id can tell them apart.
  for (const auto& c : cases) {
    EXPECT_EQ(run_root_family_name(c.key), std::string(c.safe) + "-" + ids::short_id(c.key)) << c.key;
  }
  // Keys whose safe forms coincide stay apart.
  EXPECT_NE(run_root_family_name("a/b"), run_root_family_name("a:b"));
}

TEST(RunRootFamily, LivesUnderHomeWorkspaces) {
  test_support::TempDir home;
  test_support::ScopedEnv env("KORVEL_HOME", home.path().string());
  auto dir = run_root_family_dir("github.com/acme/tool");
  ASSERT_TRUE(dir.ok()) << dir.error().fmt();
  EXPECT_EQ(dir.value(), home.path() / "workspaces" / run_root_family_name("github.com/acme/tool"));
}

}  // namespace
}  // namespace korvel::workspace
