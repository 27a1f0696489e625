/*
 * Checks the small pieces that GitHub reads are built from: sending a GraphQL document through a
 * temporary file, parsing pull request numbers, splitting repository slugs and adding up query
 * costs. The GraphQL tests pass in a replacement for the gh runner, so they can see the words it
 * is given, and whether it is called at all.
 */
#include "host/review/github/gh_api.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/review/github/change_number.hpp"
#include "text/quote.hpp"
#include "support/github_graphql.hpp"
#include "support/scoped_env.hpp"

namespace korvel::host::review::github {
namespace {

namespace fs = std::filesystem;

TEST(RunGraphql, DocumentTravelsInAFileThatIsGoneAfterwards) {
  const std::string document(200 * 1024, 'q');  // more than one argument may hold
  // The file must be cleaned up on failure as well as on success, so both paths run.
  for (bool fails : {false, true}) {
    std::string seen_path;
    testing::ScriptedGraphql gh([&](const testing::GraphqlCall&) -> Result<Value> {
      if (fails) return Error::InvalidInput("gh api graphql failed: boom");
      return Value("answer");
    });
    GhJson inner = gh.fn();
    GhJson spy = [&](const std::vector<std::string>& words) {
      // Word 3 is "query=@" followed by the path, and that prefix is 7 characters long. The path
      // is noted while the call runs because the words recorded below show FILE in its place.
      seen_path = words.at(3).substr(7);
      return inner(words);
    };
    auto got = run_graphql(spy, document, {"-f", "owner=o"});
    ASSERT_EQ(gh.calls.size(), 1u);
    EXPECT_EQ(gh.calls[0].words, (std::vector<std::string>{"api", "graphql", "-F", "query=@FILE", "-f", "owner=o"}));
    EXPECT_EQ(gh.calls[0].document, document);
    EXPECT_EQ(got.ok(), !fails);
    EXPECT_FALSE(seen_path.empty());
    EXPECT_FALSE(fs::exists(seen_path));
    // The directory made for the file must go too, not only the file.
    EXPECT_FALSE(fs::exists(fs::path(seen_path).parent_path()));
  }
}

TEST(RunGraphql, UnwritableScratchPlaceFailsBeforeGhRuns) {
  // Points the temporary directory at a path that does not exist, so the document cannot be
  // written.
  test_support::ScopedEnv tmp("TMPDIR", "/nonexistent/korvel-scratch");
  bool ran = false;
  GhJson gh = [&](const std::vector<std::string>&) -> Result<Value> {
    ran = true;
    return Value();
  };
  auto got = run_graphql(gh, "query", {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::InvalidInput);
  EXPECT_NE(got.error().message().find("\"/nonexistent/korvel-scratch\""), std::string::npos) << got.error().message();
  EXPECT_FALSE(ran);
}

TEST(ChangeNumber, Texts) {
  // Leading zeros and 0 itself are accepted. The largest 64-bit value passes, and one more is
  // refused and does not wrap round to 0. Signs, spaces and non-ASCII bytes are refused, so only
  // plain digits count.
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"7", 7u}, {"007", 7u}, {"0", 0u}, {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt}, {"123456789012345678901", std::nullopt}, {"", std::nullopt},
      {"+7", std::nullopt}, {"-7", std::nullopt}, {" 7", std::nullopt}, {"7a", std::nullopt}, {"\xD9\xA3", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_change_number(c.text);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.text;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().message(), text::quoted(c.text) + " is not a pull request number");
    }
  }
}

TEST(Slugs, SplitAtTheFirstSlash) {
  // Only the first slash divides, so the rest, "demo/x", stays together as the name.
  auto two = split_slug("octo/demo/x");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->owner, "octo");
  EXPECT_EQ(two->name, "demo/x");
  auto none = split_slug("oc\"to");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "\"oc\\\"to\" does not name one repository");
}

TEST(Costs, Saturate) {
  EXPECT_EQ(saturating_add(1, 2), 3u);
  EXPECT_EQ(saturating_add(4294967295u, 1), 4294967295u);
  // The second number alone is larger than 32 bits can hold. It must be clamped and not cut down,
  // or the sum would come out too small.
  EXPECT_EQ(saturating_add(4294967200u, 5000000000ull), 4294967295u);
  auto cost = [](std::string_view text) {
    const Value v = testing::parse_json_or_fail(text);
    return cost_of(&v);
  };
  EXPECT_EQ(cost("5"), 5u);
  EXPECT_EQ(cost("0"), 0u);
  EXPECT_EQ(cost("5000000000"), 4294967295u);
  // A negative, fractional or quoted cost gives no value, which stays distinct from a real cost of
  // 0. A null pointer is allowed and gives the same.
  EXPECT_EQ(cost("-1"), std::nullopt);
  EXPECT_EQ(cost("1.5"), std::nullopt);
  EXPECT_EQ(cost("\"5\""), std::nullopt);
  EXPECT_EQ(cost_of(nullptr), std::nullopt);
}

}  // namespace
}  // namespace korvel::host::review::github
