#include "workspace/branch_names.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvel::workspace {
namespace {

std::vector<std::string> components(std::string_view name) {
  std::vector<std::string> out;
  auto it = clean_branch_components(name);
  while (auto c = it.next()) out.push_back(*c);
  return out;
}

TEST(BranchComponents, CleansEachComponent) {
  const struct {
    const char* in;
    std::vector<std::string> out;
  } cases[] = {
      {"--x--..y.lock", {"x-.y"}},
      {"a.lock.lock", {"a"}},
      {"x-.lock", {"x"}},
      {".lock", {"lock"}},
      {"a--b", {"a-b"}},
      {"a.-b", {"a.-b"}},
      {"--x--", {"x"}},
      {"//a..b//c.lock/", {"a.b", "c"}},
      {"refs/x", {"refs", "x"}},
      {"...", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(components(c.in), c.out) << c.in;
}

TEST(SessionToken, OnlySafeSingleComponentsPass) {
  EXPECT_TRUE(check_session_token("s-0123456789ab").ok());
  for (const char* bad : {"a/b", "..", ".", "", "s 1"}) {
    auto r = check_session_token(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "\"" + std::string(bad) + "\" is not a session token");
  }
}

}  // namespace
}  // namespace korvel::workspace
