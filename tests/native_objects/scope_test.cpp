/*
 * Checks the nesting, bypass and budget state of ReadCacheScope, the component-wise path
 * comparison and the parsers that turn git words into typed questions. The scope tests share
 * static state (depth, the native flag, the budget, the emptier callback), so each one closes its
 * scopes and puts back what it set. The parser tests work on plain strings and need no repository.
 */
#include "native_objects/read_scope.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "native_objects/path_key.hpp"
#include "native_objects/question.hpp"
#include "recovery_cache/recovery_cache.hpp"

namespace korvel::native_objects {
namespace {

// Depth counts the scopes while the flag is a plain yes or no: closing the inner scope takes depth
// from 2 to 1 and must not clear the flag, which falls with the last native scope.
TEST(ReadCacheScope, NestedNativeScopesKeepTheFlagUntilTheOutermostCloses) {
  EXPECT_FALSE(ReadCacheScope::native_open());
  {
    auto outer = ReadCacheScope::open_native();
    {
      auto inner = ReadCacheScope::open_native();
      EXPECT_EQ(ReadCacheScope::depth(), 2u);
    }
    EXPECT_TRUE(ReadCacheScope::native_open());
    EXPECT_EQ(ReadCacheScope::depth(), 1u);
  }
  EXPECT_FALSE(ReadCacheScope::native_open());
  EXPECT_EQ(ReadCacheScope::depth(), 0u);
}

TEST(ReadCacheScope, AnswersOnlyScopeRaisesDepthWithoutOpeningNativeReaders) {
  auto s = ReadCacheScope::open_answers();
  EXPECT_EQ(ReadCacheScope::depth(), 1u);
  EXPECT_FALSE(ReadCacheScope::native_open());
  // Permission for native answers follows the native flag, not the depth, which is already 1 here.
  EXPECT_FALSE(recovery_cache::native_answers_allowed());
  {
    auto n = ReadCacheScope::open_native();
    EXPECT_TRUE(recovery_cache::native_answers_allowed());
  }
  // The answers scope is still alive at this point, so the flag must fall although depth has not
  // reached 0.
  EXPECT_FALSE(ReadCacheScope::native_open());
}

// At namespace scope, so the counting lambda needs no capture.
int g_emptied = 0;
TEST(ReadCacheScope, LeavingTheOutermostScopeEmptiesTheGitReadCache) {
  g_emptied = 0;
  ReadCacheScope::set_read_cache_emptier([] { ++g_emptied; });
  {
    auto a = ReadCacheScope::open_answers();
    { auto b = ReadCacheScope::open_native(); }
    EXPECT_EQ(g_emptied, 0);
  }
  EXPECT_EQ(g_emptied, 1);
  // Later scopes in the same process would otherwise still bump this test's counter.
  ReadCacheScope::set_read_cache_emptier(nullptr);
}

TEST(ReadCacheScope, ReadFreshRestoresTheBypassFlagAlsoWhenTheReadFails) {
  EXPECT_FALSE(ReadCacheScope::bypass());
  int v = ReadCacheScope::read_fresh([] {
    EXPECT_TRUE(ReadCacheScope::bypass());
    return 7;
  });
  EXPECT_EQ(v, 7);
  EXPECT_FALSE(ReadCacheScope::bypass());
  // The spelled-out int return type matters: a lambda that only throws would be deduced to return
  // void.
  EXPECT_THROW(ReadCacheScope::read_fresh([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_FALSE(ReadCacheScope::bypass());
}

TEST(ReadCacheScope, BudgetIsTakenOneByOneAndStopsAtZero) {
  ReadCacheScope::set_fresh_read_budget(2);
  EXPECT_TRUE(ReadCacheScope::take_fresh_read());
  EXPECT_TRUE(ReadCacheScope::take_fresh_read());
  EXPECT_FALSE(ReadCacheScope::take_fresh_read());
  EXPECT_EQ(ReadCacheScope::fresh_read_budget(), 0u);
  // The unlimited value is not counted down when a read is taken, and setting it lifts the budget
  // for the tests that follow.
  ReadCacheScope::set_fresh_read_budget(ReadCacheScope::kUnlimited);
  EXPECT_TRUE(ReadCacheScope::take_fresh_read());
  EXPECT_EQ(ReadCacheScope::fresh_read_budget(), ReadCacheScope::kUnlimited);
}

TEST(PathKey, ComparesComponentByComponent) {
  EXPECT_TRUE(same_path("/a/b/", "/a//b"));
  EXPECT_TRUE(same_path("/a/./b", "/a/b"));
  EXPECT_FALSE(same_path("/a/B", "/a/b"));
  // A ".." is compared as a component and not resolved, because what it leads to depends on
  // whether b is a link.
  EXPECT_FALSE(same_path("/a/b/..", "/a"));
}

const std::string kId = "0123456789abcdef0123456789abcdef01234567";

TEST(WordParsers, ObjectIdsPeelsRangesAndPaths) {
  EXPECT_TRUE(parse_oid(kId));
  EXPECT_TRUE(parse_oid("0123456789ABCDEF0123456789ABCDEF01234567"));
  EXPECT_FALSE(parse_oid(kId.substr(1)));
  EXPECT_FALSE(parse_oid(kId + "0"));
  EXPECT_FALSE(parse_oid(kId + kId.substr(0, 24)));  // 64 digits
  EXPECT_EQ(parse_oid(kId)->hex(), kId);

  EXPECT_EQ(parse_peeled(kId + "^{tree}")->kind, PeelKind::Tree);
  EXPECT_EQ(parse_peeled(kId + "^{commit}")->kind, PeelKind::Commit);
  EXPECT_EQ(parse_peeled(kId + "^1^{commit}")->kind, PeelKind::FirstParent);
  EXPECT_FALSE(parse_peeled(kId));
  EXPECT_FALSE(parse_peeled(kId + "^2^{commit}"));

  EXPECT_TRUE(parse_range(kId + ".." + kId));
  EXPECT_FALSE(parse_range(kId + "..." + kId));

  EXPECT_EQ(*pathspec_literal(":(literal)a/b.txt"), "a/b.txt");
  for (const char* bad : {":(literal)", ":(literal)/a", ":(literal)a/", ":(literal)a//b", ":(literal)a/./b",
                          ":(literal)../a", ":(literal)a\tb", "a/b", ":(literal)\xc3\xa9"})
    EXPECT_FALSE(pathspec_literal(bad)) << bad;
  // An empty list is a valid answer that holds nothing, which differs from the refusal below,
  // where one bad word rejects the whole list.
  EXPECT_TRUE(literal_pathspecs({})->empty());
  EXPECT_FALSE(literal_pathspecs({":(literal)a", "b"}));
}

}  // namespace
}  // namespace korvel::native_objects
