/*
 * Tests how a pull request node's check rollup becomes a list of HostCheck values. node_with wraps
 * entries in the nested answer, and rollup_checks gets that node, a pull request number and a
 * commit id. Check runs and status contexts come out in one shape and in their original order. A
 * node without a rollup gives an empty list, but one entry lacking a needed field refuses the
 * whole list.
 */
#include "host/standings/github/rollup.hpp"

#include <string>

#include <gtest/gtest.h>

namespace korvel::host::standings::github {
namespace {

Value json(std::string_view text) {
  auto v = records::parse_json(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Value();
}

// Only for texts known to parse, since the result is dereferenced without a check.
std::optional<url::Url> u(const char* text) { return *url::parse(text); }

// The entries are spliced in as raw JSON, so several must be joined by commas. The id abc is also
// the one the calls pass and the results expect.
Value node_with(const std::string& entries) {
  return json(R"({"headRefOid":"abc","headRef":{"target":{"statusCheckRollup":{"contexts":{"nodes":[)" + entries + "]}}}}}");
}

TEST(RollupChecks, Entries) {
  struct Case {
    const char* entry;
    // Filled by position, so reordering the members of HostCheck breaks the table. Statuses and
    // conclusions come out in lower case; an empty conclusion, a start time in year 0001 and a
    // link that is not an absolute URL come out as absent. An entry without __typename is read
    // like a check run. For status contexts, success, failure and error count as completed, with
    // error turned into failure; the other states tried, even unknown or empty ones, are pending.
    HostCheck want;
  } cases[] = {
      {R"({"__typename":"CheckRun","name":"build","status":"IN_PROGRESS","conclusion":"","startedAt":"2026-01-01T00:00:00Z","completedAt":null,"detailsUrl":"https://ci/1","isRequired":true})",
       {"build", "in_progress", std::nullopt, "abc", u("https://ci/1"), "2026-01-01T00:00:00Z", std::nullopt, true}},
      {R"({"__typename":"CheckRun","name":"","status":"COMPLETED","conclusion":"TIMED_OUT","startedAt":"0001-01-01T00:00:00Z","completedAt":"2026-01-01T00:01:00Z","detailsUrl":"not a url","isRequired":false})",
       {"", "completed", "timed_out", "abc", std::nullopt, std::nullopt, "2026-01-01T00:01:00Z", false}},
      {R"({"name":"untyped","status":"queued","isRequired":false,"targetUrl":"https://t/1"})",
       {"untyped", "queued", std::nullopt, "abc", u("https://t/1"), std::nullopt, std::nullopt, false}},
      {R"({"__typename":"CheckRun","name":"x","status":"s","detailsUrl":"","targetUrl":"/relative","isRequired":false})",
       {"x", "s", std::nullopt, "abc", std::nullopt, std::nullopt, std::nullopt, false}},
      {R"({"__typename":"StatusContext","context":"ci/a","state":"success","targetUrl":"https://t/2","createdAt":"2026-01-01T00:00:00Z","isRequired":true})",
       {"ci/a", "completed", "success", "abc", u("https://t/2"), std::nullopt, std::nullopt, true}},
      {R"({"__typename":"StatusContext","context":"ci/b","state":"FAILURE","isRequired":false})",
       {"ci/b", "completed", "failure", "abc", std::nullopt, std::nullopt, std::nullopt, false}},
      {R"({"__typename":"StatusContext","context":"ci/c","state":"Error","isRequired":false})",
       {"ci/c", "completed", "failure", "abc", std::nullopt, std::nullopt, std::nullopt, false}},
      {R"({"__typename":"StatusContext","context":"ci/d","state":"EXPECTED","isRequired":false})",
       {"ci/d", "pending", std::nullopt, "abc", std::nullopt, std::nullopt, std::nullopt, false}},
      {R"({"__typename":"StatusContext","context":"ci/e","state":"","isRequired":false})",
       {"ci/e", "pending", std::nullopt, "abc", std::nullopt, std::nullopt, std::nullopt, false}},
      {R"({"__typename":"StatusContext","context":"ci/f","state":"weird","isRequired":false})",
       {"ci/f", "pending", std::nullopt, "abc", std::nullopt, std::nullopt, std::nullopt, false}},
  };
  for (const auto& c : cases) {
    auto got = rollup_checks(node_with(c.entry), 7, "abc");
    ASSERT_TRUE(got.ok()) << c.entry << ": " << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0], c.want) << c.entry;
  }
  // Order is kept.
  auto both = rollup_checks(node_with(std::string(cases[0].entry) + "," + cases[4].entry), 7, "abc");
  ASSERT_TRUE(both.ok());
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[1].name, "ci/a");
}

TEST(RollupChecks, NoRollupIsNoChecks) {
  // A step that is missing or null at the depths tried counts as no checks, and so does a nodes
  // value that is an object and not a list.
  for (const char* node : {R"({"headRef":null})", R"({})", R"({"headRef":{"target":{}}})",
                           R"({"headRef":{"target":{"statusCheckRollup":null}}})",
                           R"({"headRef":{"target":{"statusCheckRollup":{"contexts":{"nodes":{}}}}}})"}) {
    auto got = rollup_checks(json(node), 7, "abc");
    ASSERT_TRUE(got.ok()) << node;
    EXPECT_TRUE(got->empty()) << node;
  }
}

TEST(RollupChecks, Refusals) {
  struct Case {
    const char* entry;
    // The mark is tested first: a plain text entry lacks everything, and isRequired is what gets
    // reported. name and context do not stand in for each other; each type needs its own.
    const char* field;
  } cases[] = {
      {R"({"__typename":"CheckRun","name":"a","status":"s"})", "isRequired"},
      {R"({"__typename":"CheckRun","name":"a","status":"s","isRequired":null})", "isRequired"},
      {R"("a text")", "isRequired"},
      {R"({"__typename":"CheckRun","context":"a","status":"s","isRequired":true})", "name"},
      {R"({"__typename":"CheckRun","name":"a","status":5,"isRequired":true})", "status"},
      {R"({"__typename":"StatusContext","name":"a","state":"s","isRequired":true})", "context"},
      {R"({"__typename":"StatusContext","context":"a","isRequired":true})", "state"},
  };
  for (const auto& c : cases) {
    // A good entry before the bad one: no partial list.
    auto got = rollup_checks(node_with(std::string(R"({"name":"ok","status":"s","isRequired":true},)") + c.entry), 12, "abc");
    ASSERT_FALSE(got.ok()) << c.entry;
    EXPECT_EQ(got.error().message(), std::string("GitHub reported a check on pull request 12 without its ") + c.field + ": " +
                                         records::to_compact(json(c.entry)));
  }
}

}  // namespace
}  // namespace korvel::host::standings::github
