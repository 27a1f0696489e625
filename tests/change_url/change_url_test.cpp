#include "change_url/change_url.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace korvel::change_url {
namespace {

const std::string kTail =
    " is neither a session token nor a change request's URL; a URL names one as "
    "https://<host>/<owner>/<name>/pull/<number>";

TEST(ChangeUrlParse, SplitsAnAddressIntoItsParts) {
  const struct {
    std::string in, host, owner, name, number;
  } cases[] = {
      {"https://github.com/acme/tool/pull/42", "github.com", "acme", "tool", "42"},
      {"  https://github.com/acme/tool/pull/42\t\n", "github.com", "acme", "tool", "42"},
      {"\xC2\xA0https://github.com/acme/tool/pull/42\xE2\x80\x83", "github.com", "acme", "tool", "42"},
      {"HTTPS://GitHub.Example.COM/Acme/Tool/pull/42", "github.example.com", "Acme", "Tool", "42"},
      {"https://github.com/acme/tool/pull/42/files", "github.com", "acme", "tool", "42"},
      {"https://github.com/acme/tool/pull/42/", "github.com", "acme", "tool", "42"},
      {"https://github.com/acme/tool/pull/42?w=1#discussion_r1", "github.com", "acme", "tool", "42"},
      {"https://github.com/acme/tool/pull/007", "github.com", "acme", "tool", "007"},
      {"https://github.com:8443/acme/tool/pull/1", "github.com", "acme", "tool", "1"},
      {"https://bot:token@github.com/acme/tool/pull/1", "github.com", "acme", "tool", "1"},
      {"https://github.com/x/../acme/./tool.js/pull/5", "github.com", "acme", "tool.js", "5"},
      {"https://github.com/a_b/c-d.e/pull/9", "github.com", "a_b", "c-d.e", "9"},
  };
  for (const auto& c : cases) {
    const auto r = parse(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().fmt();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->owner, c.owner);
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->number, c.number);
    EXPECT_EQ(r->repository_key, c.host + "/" + c.owner + "/" + c.name);
    // The canonical form writes the number as a number: 007 is 7.
    const std::string plain = c.number.substr(std::min(c.number.find_first_not_of('0'), c.number.size() - 1));
    EXPECT_EQ(r->canonical(), "https://" + c.host + "/" + c.owner + "/" + c.name + "/pull/" + plain);
  }
}

TEST(ChangeUrlParse, RefusesEverythingElseWithOneMessage) {
  const char* cases[] = {
      "http://github.com/acme/tool/pull/42",
      "ftp://github.com/acme/tool/pull/42",
      "https://github.com/acme/tool/pulls/42",
      "https://github.com/acme/tool/issues/42",
      "https://github.com/acme/tool/PULL/42",
      "https://github.com/acme/tool/pull/",
      "https://github.com/acme/tool/pull",
      "https://github.com/acme/tool/pull/4a2",
      "https://github.com/acme/tool/pull/-1",
      "https://github.com/acme/tool",
      "https://github.com/-acme/tool/pull/42",
      "https://github.com/acme/-tool/pull/42",
      "https://github.com//tool/pull/42",
      "https://github.com/ac%20me/tool/pull/42",
      "https://github.com/acme/t%C3%B6ol/pull/42",
      "https://github.com/acme/t\xC3\xB6ol/pull/42",
      "https://github.com:99999/acme/tool/pull/42",
      "s-0123456789ab",
      "not a url",
      "",
      "mailto:acme/tool/pull/42",
  };
  for (const char* in : cases) {
    const auto r = parse(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message(), "\"" + std::string(in) + "\"" + kTail) << in;
  }
}

TEST(ChangeUrlParse, RefusalQuotesTheUntrimmedTextWithEscapes) {
  const auto r = parse("  http://github.com/a/b/pull/1\t");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().fmt(), "invalid input: \"  http://github.com/a/b/pull/1\\t\"" + kTail);
  const auto q = parse("say \"hi\"\\");
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().message(), "\"say \\\"hi\\\"\\\\\"" + kTail);
}

// A refused address never shows a credential it carries.
TEST(ChangeUrlParse, RefusalLeavesOutUserInformation) {
  const struct {
    const char* in;
    const char* echo;
  } cases[] = {
      {"http://bot:ghp_secret@github.com/acme/tool/pull/42", "\"http://github.com/acme/tool/pull/42\""},
      {" https://ghp_secret@github.com/acme/tool/issues/1 ", "\" https://github.com/acme/tool/issues/1 \""},
      {"https://u:p@ss@github.com/acme/tool/pull/x", "\"https://github.com/acme/tool/pull/x\""},
      {"https:bot:ghp_secret@github.com/acme/tool", "\"https:github.com/acme/tool\""},
      {"https://bot:ghp_secret@github.com:99999/a/b/pull/1", "\"https://github.com:99999/a/b/pull/1\""},
      {"ssh://git:ghp_secret@github.com/acme/tool.git", "\"ssh://github.com/acme/tool.git\""},
  };
  for (const auto& c : cases) {
    const auto r = parse(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.echo + kTail);
    EXPECT_EQ(r.error().message().find("secret"), std::string::npos);
  }
}

TEST(WithoutUserInfo, TouchesOnlyAnAuthoritysUserInformation) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://a:b@h/x@y", "https://h/x@y"},
      {"https://h/x@y", "https://h/x@y"},
      {"https://h?q=a@b", "https://h?q=a@b"},
      {"mailto:me@example.com", "mailto:me@example.com"},
      {"me@example.com", "me@example.com"},
      {"foo://u@h/p", "foo://h/p"},
      {"foo:u@h/p", "foo:u@h/p"},
      {"HTTPS:\\\\u:p@h\\x", "HTTPS:\\\\h\\x"},
      {"", ""},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_user_info(c.in), c.out) << c.in;
}

TEST(IsSegment, FollowsTheSegmentRule) {
  for (const char* ok : {"acme", "Tool", "a.b", "a_b", "a-b", "9", "_x", ".github"}) EXPECT_TRUE(is_segment(ok)) << ok;
  for (const char* bad : {"", "-x", "a b", "a%20b", "a/b", "caf\xC3\xA9", "a+b"}) EXPECT_FALSE(is_segment(bad)) << bad;
}

}  // namespace
}  // namespace korvel::change_url
