/*
 * Checks how JSON nodes from GitHub become comment, thread and review records, and which error
 * text a malformed node yields. Many cases start from one valid node and use comment_with or
 * thread_with to replace or remove a single member, so a failing case points at that member.
 * read_thread takes its comments as a separate page value, and read_review reads a comment plus a
 * state, so a broken comment makes either of them fail.
 */
#include "host/review/github/review_records.hpp"

#include <string>

#include <gtest/gtest.h>

namespace korvel::host::review::github {
namespace {

// A parse failure is recorded but does not stop the test, which goes on with a default Value.
Value json(std::string_view text) {
  auto v = records::parse_json(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Value();
}

// updatedAt has a fraction and an offset, so comparing it below shows that moments are kept as
// text and not normalised.
const char* kComment =
    R"({"id":"C1","databaseId":5,"author":{"login":"ann"},"body":"hi","url":"https://github.com/o/r/pull/1#c1",)"
    R"("createdAt":"2026-01-02T03:04:05Z","updatedAt":"2026-01-02T03:04:05.123+02:00","lastEditedAt":null,)"
    R"("replyTo":{"id":"C0","databaseId":4}})";

// kComment with one member replaced (or removed when the value is empty).
std::string comment_with(std::string_view key, std::string_view value) {
  // value is itself JSON text: a string needs its own quotes, and null sets the member to JSON
  // null, which is a different case from removing it.
  Value v = json(kComment);
  if (value.empty()) v.take(key);
  else v.set(key, json(value));
  return records::to_compact(v);
}

TEST(ReadComment, Reads) {
  auto c = read_comment(json(kComment));
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(*c, (ReviewComment{"C1", "ann", "hi", "https://github.com/o/r/pull/1#c1", "2026-01-02T03:04:05Z",
                               "2026-01-02T03:04:05.123+02:00", std::nullopt, std::string("C0")}));
  // An author that is null, absent or without a string login becomes ghost instead of an error.
  // Likewise a replyTo without a string id counts as no reply target.
  struct Case {
    std::string node;
    std::string author;
    std::optional<std::string> edited, reply_to;
  } cases[] = {
      {comment_with("author", "null"), "ghost", std::nullopt, "C0"},
      {comment_with("author", R"({"name":"x"})"), "ghost", std::nullopt, "C0"},
      {comment_with("author", R"({"login":7})"), "ghost", std::nullopt, "C0"},
      {comment_with("author", ""), "ghost", std::nullopt, "C0"},
      {comment_with("lastEditedAt", R"("2026-02-01T00:00:00-05:30")"), "ann", "2026-02-01T00:00:00-05:30", "C0"},
      {comment_with("lastEditedAt", ""), "ann", std::nullopt, "C0"},
      {comment_with("replyTo", "null"), "ann", std::nullopt, std::nullopt},
      {comment_with("replyTo", R"({"id":5})"), "ann", std::nullopt, std::nullopt},
  };
  for (const auto& k : cases) {
    auto got = read_comment(json(k.node));
    ASSERT_TRUE(got.ok()) << k.node << ": " << got.error().message();
    EXPECT_EQ(got->author, k.author) << k.node;
    EXPECT_EQ(got->last_edited_at, k.edited) << k.node;
    EXPECT_EQ(got->reply_to, k.reply_to) << k.node;
  }
}

// A node that is not an object gets the same text as one with an unusable id. lastEditedAt may be
// null or absent, but a string that is no moment and a value that is no string are refused with
// different texts, the latter showing the value as compact JSON.
TEST(ReadComment, Refusals) {
  struct Case {
    std::string node;
    std::string want;
  } cases[] = {
      {"\"C1\"", "GitHub reported a comment without its id"},
      {"null", "GitHub reported a comment without its id"},
      {comment_with("id", "5"), "GitHub reported a comment without its id"},
      {comment_with("body", ""), "GitHub reported a comment without its body"},
      {comment_with("url", "null"), "GitHub reported a comment without its url"},
      {comment_with("createdAt", ""), "GitHub reported a comment without its createdAt"},
      {comment_with("updatedAt", "1"), "GitHub reported a comment without its updatedAt"},
      {comment_with("createdAt", R"("2026-01-02")"),
       "GitHub reported a comment's createdAt as \"2026-01-02\", which is not an RFC 3339 moment"},
      {comment_with("updatedAt", R"("2026-01-02T03:04:05")"),
       "GitHub reported a comment's updatedAt as \"2026-01-02T03:04:05\", which is not an RFC 3339 moment"},
      {comment_with("lastEditedAt", R"("yesterday")"),
       "GitHub reported a comment's lastEditedAt as \"yesterday\", which is not an RFC 3339 moment"},
      {comment_with("lastEditedAt", "5"), "GitHub reported a comment's lastEditedAt as 5, not a moment"},
      {comment_with("lastEditedAt", R"({"a":[1]})"), "GitHub reported a comment's lastEditedAt as {\"a\":[1]}, not a moment"},
  };
  for (const auto& k : cases) {
    auto got = read_comment(json(k.node));
    ASSERT_FALSE(got.ok()) << k.node;
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(got.error().message(), k.want);
  }
}

TEST(Moments, Rfc3339Acceptance) {
  // Accepted edges: a leap day in a leap year, second 60 for a leap second, an offset of -00:00,
  // and lower-case t and z.
  for (const char* good : {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05.5+01:00", "2024-02-29T23:59:60-00:00",
                           "2026-01-02t03:04:05z"}) {
    EXPECT_TRUE(is_rfc3339_moment(good)) << good;
  }
  // Calendar and clock are checked as well as the shape: 2025 has no 29 February, and month 13 and
  // hour 24 do not exist. A zone is required, its offset needs a colon, a dot needs digits after
  // it, and a trailing space is refused.
  for (const char* bad : {"", "2026-01-02", "2026-01-02T03:04:05", "2026-01-02 03:04:05Z", "2026-13-02T03:04:05Z",
                          "2025-02-29T03:04:05Z", "2026-01-02T24:04:05Z", "2026-01-02T03:04:05.Z",
                          "2026-01-02T03:04:05+0100", "2026-01-02T03:04:05Z ", "26-01-02T03:04:05Z"}) {
    EXPECT_FALSE(is_rfc3339_moment(bad)) << bad;
  }
}

std::string thread_with(std::string_view key, std::string_view value) {
  // isResolved and isOutdated differ here, so a reader that mixed them up would fail the checks
  // below.
  Value v = json(R"({"id":"T1","isResolved":false,"isOutdated":true,"path":"src/a.cpp","line":12})");
  if (value.empty()) v.take(key);
  else v.set(key, json(value));
  return records::to_compact(v);
}

TEST(ReadThread, LinesAndMembers) {
  const Value comments = json(std::string(R"({"nodes":[)") + kComment + "," + comment_with("id", R"("C2")") + "]}");
  // A line must fit in 32 bits: 4294967295 is the largest value accepted, and 4294967296 is
  // refused further down. Zero passes, and null or absent means no line.
  struct Case {
    std::string node;
    std::optional<std::uint32_t> line;
  } good[] = {
      {thread_with("line", "12"), 12u},
      {thread_with("line", "0"), 0u},
      {thread_with("line", "4294967295"), 4294967295u},
      {thread_with("line", "null"), std::nullopt},
      {thread_with("line", ""), std::nullopt},
  };
  for (const auto& k : good) {
    auto t = read_thread(json(k.node), comments);
    ASSERT_TRUE(t.ok()) << k.node << ": " << t.error().message();
    EXPECT_EQ(t->line, k.line);
    EXPECT_EQ(t->id, "T1");
    EXPECT_EQ(t->path, "src/a.cpp");
    EXPECT_FALSE(t->resolved);
    EXPECT_TRUE(t->outdated);
    ASSERT_EQ(t->comments.size(), 2u);
    EXPECT_EQ(t->comments[1].id, "C2");
  }
  // Numbers that are negative, fractional or written as strings are refused, not rounded or
  // converted. In the last case two good comments precede one without a body, and the whole thread
  // is refused: no partial list is returned.
  struct Bad {
    std::string node;
    std::string comments;
    std::string want;
  } bad[] = {
      {thread_with("line", "4294967296"), "{\"nodes\":[]}",
       "GitHub reported a review thread on line 4294967296, which is not a line number"},
      {thread_with("line", "-1"), "{\"nodes\":[]}", "GitHub reported a review thread on line -1, which is not a line number"},
      {thread_with("line", "1.5"), "{\"nodes\":[]}", "GitHub reported a review thread on line 1.5, which is not a line number"},
      {thread_with("line", "\"12\""), "{\"nodes\":[]}",
       "GitHub reported a review thread on line \"12\", which is not a line number"},
      {thread_with("id", ""), "{\"nodes\":[]}", "GitHub reported a review thread without its id"},
      {thread_with("path", "3"), "{\"nodes\":[]}", "GitHub reported a review thread without its path"},
      {thread_with("isResolved", "\"no\""), "{\"nodes\":[]}", "GitHub reported a review thread without its isResolved"},
      {thread_with("isOutdated", ""), "{\"nodes\":[]}", "GitHub reported a review thread without its isOutdated"},
      {thread_with("line", "1"), "{\"nodes\":{}}", "GitHub answered a page of the review read without its nodes"},
      {thread_with("line", "1"), "{}", "GitHub answered a page of the review read without its nodes"},
      {thread_with("line", "1"),
       std::string("{\"nodes\":[") + kComment + "," + kComment + "," + comment_with("body", "") + "]}",
       "GitHub reported a comment without its body"},
  };
  for (const auto& k : bad) {
    auto t = read_thread(json(k.node), json(k.comments));
    ASSERT_FALSE(t.ok()) << k.node;
    EXPECT_EQ(t.error().message(), k.want);
  }
}

TEST(ReadReview, StateAndComment) {
  // Lowering is limited to ASCII letters: CHANGES becomes changes, while the É keeps its case.
  auto r = read_review(json(comment_with("state", R"("CHANGES_requested-É")")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->state, "changes_requested-É");
  EXPECT_EQ(r->comment.id, "C1");
  auto missing = read_review(json(kComment));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "GitHub reported a review thread without its state");
  // Characters 1 to 4 of the compact text are the key id with its quotes, so this renames it to
  // iX; that works while id is the first member written. The state stays valid, which leaves the
  // comment as the one cause of failure.
  auto bad_comment = read_review(json(comment_with("state", R"("APPROVED")").replace(1, 4, "\"iX\"")));
  ASSERT_FALSE(bad_comment.ok());
  EXPECT_EQ(bad_comment.error().message(), "GitHub reported a comment without its id");

  // An absent reviews member is an error, but a page with an empty nodes array is a valid answer.
  auto none = reviews_of(json(R"({"comments":{}})"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "GitHub answered the review read without its reviews");
  auto some = reviews_of(json(R"({"reviews":{"nodes":[]}})"));
  ASSERT_TRUE(some.ok());
}

}  // namespace
}  // namespace korvel::host::review::github
