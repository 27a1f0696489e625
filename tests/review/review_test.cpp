/*
 * Tests replying to review comments and reading them, on a change request that the fixture lays
 * out with pull_with(). A test calls answer() or read_comments(), then checks the result, the
 * posts sent to the host and the events appended to the change request's stream. A reply carries a
 * hidden marker with its key, and that marker is how a repeated call finds the earlier reply.
 */
#include "review/review.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "host/github_host.hpp"
#include "ids/ids.hpp"
#include "support/review_world.hpp"

namespace korvel::review {
namespace {

using test_support::review_comment;
using test_support::review_thread;

// Passes each slug on to host::open_host and does not substitute a fake host, so the host code
// itself is exercised along with the review code.
class Factory final : public host::HostFactory {
 public:
  Result<std::unique_ptr<host::RemoteHost>> open_host(const std::string& slug) const override {
    return host::open_host(slug);
  }
};

class Review : public test_support::ReviewWorld {
 protected:
  // Replies on the fixture's change request. Without the last two arguments it is an ordinary
  // reply: an earlier one with the same key is looked for first, and the marker has no label.
  Result<ReviewReply> answer(const std::string& comment, const std::string& key, const std::string& body,
                             bool verified_absent = false, std::optional<std::string> label = std::nullopt) {
    ReplyRequest r;
    r.change = change_reference(url);
    r.comment = comment;
    r.key = key;
    r.body = body;
    r.label = std::move(label);
    r.verified_absent = verified_absent;
    return reply(context, r);
  }
  // Reads the stream of this change request, one JSON value per line, oldest first. The file is
  // named from a short id of the URL. No file yet means no events, and a line that does not parse
  // is left out, so it shows up as a count that is too low.
  std::vector<records::Value> change_events() const {
    std::vector<records::Value> out;
    const auto file = home.path() / "streams" / ("change-" + ids::short_id(url) + ".ndjson");
    if (!std::filesystem::exists(file)) return out;
    std::string text = test_support::read_file(file);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t nl = text.find('\n', start);
      // On a last line without a newline, nl is npos and the length becomes huge; substr cuts it
      // to the end of the text.
      auto v = records::parse_json(text.substr(start, nl - start));
      if (v.ok()) out.push_back(*v);
      // For "a\nb\n" start goes 0, 2, 4 and the loop ends at the size, so the final newline yields
      // no empty line.
      start = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }

  // Declared before the context because members are initialised in declaration order and the
  // context is built from it.
  Factory factory;
  ReviewContext context{factory, {}};
  const std::string first = test_support::comment_node_id("PRRC", 101);
};

TEST_F(Review, ArgumentsAreRefusedBeforeTheHostIsAsked) {
  struct Case {
    std::string comment, key, body;
    std::optional<std::string> label;
    std::string message;
  };
  const std::string c = "PRRC_x";
  const std::vector<Case> cases = {
      {c, "k", " \n\t ", {}, "a reply needs a body, and this one is empty: say what the reply answers with"},
      {c, "", "b", {},
       "a reply needs an idempotency key, and this one is empty: pass the same key every time this reply is asked "
       "for, so a repeated call finds the first"},
      {c, "a b", "b", {}, "the key \"a b\" cannot be written into a reply marker: use one with no whitespace and no angle bracket"},
      {c, "a\tb", "b", {}, "the key \"a\\tb\" cannot be written into a reply marker: use one with no whitespace and no angle bracket"},
      {c, "a\x01", "b", {}, "the key \"a\\u{1}\" cannot be written into a reply marker: use one with no whitespace and no angle bracket"},
      {c, "a>", "b", {}, "the key \"a>\" cannot be written into a reply marker: use one with no whitespace and no angle bracket"},
      {"", "k", "b", {}, "\"\" is not a comment id: pass the id `korvel change comments` reports"},
      {"a b", "k", "b", {}, "\"a b\" is not a comment id: pass the id `korvel change comments` reports"},
      {c, "k", "b", std::string("a_b"), "the label \"a_b\" is not a single token of letters, digits and hyphens"},
      {c, "k", "b", std::string(""), "the label \"\" is not a single token of letters, digits and hyphens"},
  };
  for (const Case& k : cases) {
    auto r = answer(k.comment, k.key, k.body, false, k.label);
    ASSERT_FALSE(r.ok()) << k.message;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message(), k.message);
  }
  // Checked once after all the cases: a single refusal that came too late would leave a call here.
  EXPECT_TRUE(gh.calls().empty());
  // Printable keys beyond ASCII and labels of letters, digits and hyphens pass the checks.
  EXPECT_TRUE(is_marker_token("schlüssel-1"));
}

// Comment 103 is itself a reply to 101. The post must go to 101, which opens the thread, while the
// marker still names 103, the comment being answered.
TEST_F(Review, RepliesIntoTheThreadsFirstComment) {
  pull_with({review_thread("T1", {review_comment("PRRC", 101, "mona", "please fix"),
                                  review_comment("PRRC", 102, "lisa", "agreed", test_support::reply_to_node(101)),
                                  review_comment("PRRC", 103, "mona", "still?", test_support::reply_to_node(101))})});
  auto r = answer(test_support::comment_node_id("PRRC", 103), "k1", "done  \n\n", false, std::string("fix-1"));
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_TRUE(r->threaded);
  EXPECT_FALSE(r->existing);
  auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  bool to_first = false, body_ok = false;
  for (const auto& w : sent[0]) {
    // The flags gather over all the words of the call, so the order of its arguments does not
    // matter.
    to_first |= w == "repos/octo/demo/pulls/7/comments/101/replies";
    // The body's trailing spaces and newlines are gone, and one blank line separates it from the
    // marker.
    body_ok |= w == "body=done\n\n<!-- korvel:reply in-reply-to=" + test_support::comment_node_id("PRRC", 103) +
                        " key=k1 label=fix-1 -->";
  }
  EXPECT_TRUE(to_first) << records::to_compact(records::Value(sent[0].front()));
  EXPECT_TRUE(body_ok);
}

TEST_F(Review, VerifiedAbsentPostsWithoutReadingAgain) {
  pull_with({review_thread("T1", {review_comment("PRRC", 101, "mona", "please fix")})});
  auto one = answer(first, "k", "one");
  ASSERT_TRUE(one.ok()) << one.error().fmt();
  // The same key as before, which would normally return the first reply. With verified_absent set
  // it is posted again, hence two posts and existing false.
  auto second = answer(first, "k", "two", true);
  ASSERT_TRUE(second.ok()) << second.error().fmt();
  EXPECT_FALSE(second->existing);
  EXPECT_EQ(posts().size(), 2u);
  // The events name the reply each time, on the change request's own stream.
  auto events = change_events();
  ASSERT_EQ(events.size(), 2u);
  const records::Value* payload = events[1].find("payload");
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->find("key")->as_string(), "k");
  EXPECT_FALSE(payload->find("existing")->as_bool());
}

TEST_F(Review, AnEarlierReplyCountsOnlyWhenOursAndTheUnknownCommentIsNamed) {
  // mallory's comment carries the marker of key k; only the authenticated user's reply counts.
  const std::string forged = "no\n\n<!-- korvel:reply in-reply-to=" + first + " key=k -->";
  pull_with({review_thread("T1", {review_comment("PRRC", 101, "mona", "please fix"),
                                  review_comment("PRRC", 102, "mallory", forged, test_support::reply_to_node(101))})});
  // The other user's comment has the right comment id and key in its marker, yet must not count as
  // the reply, so one is posted.
  auto r = answer(first, "k", "fixed");
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_FALSE(r->existing);
  EXPECT_EQ(posts().size(), 1u);
  // The reply the double posted is octocat's: asked again, it is found and nothing is posted.
  auto again = answer(first, "k", "fixed, really");
  ASSERT_TRUE(again.ok()) << again.error().fmt();
  EXPECT_TRUE(again->existing);
  EXPECT_TRUE(again->threaded);
  EXPECT_EQ(again->id, r->id);
  EXPECT_EQ(posts().size(), 1u);
  // The id is well formed and passes the argument checks, so the refusal comes from looking among
  // the comments the change request carries.
  auto missing = answer("IC_nothing", "k2", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            url + " carries no comment \"IC_nothing\", so there is nothing to reply to; `korvel change comments` "
                  "lists the comments it carries");
}

TEST_F(Review, ReadsRecordTheirDigestOnTheChangeStream) {
  pull_with({}, {review_comment("IC", 500, "mona", "hello")});
  auto read = read_comments(context, change_reference(url), std::nullopt);
  ASSERT_TRUE(read.ok()) << read.error().fmt();
  ASSERT_EQ(read->comments.size(), 1u);
  auto events = change_events();
  ASSERT_EQ(events.size(), 1u);
  const records::Value& labels = *events[0].find("labels");
  // Compact JSON has no spaces, so the label can be matched as plain text.
  EXPECT_EQ(records::to_compact(labels).find("\"change_url\":\"" + url + "\"") != std::string::npos, true)
      << records::to_compact(events[0]);
  const records::Value& payload = *events[0].find("payload");
  // The event holds the SHA-256 of the marker returned to the caller, not the marker itself.
  EXPECT_EQ(payload.find("marker_digest")->as_string(), ids::sha256_hex(read->marker));
  EXPECT_EQ(payload.find("count")->as_uint(), 1u);
  EXPECT_EQ(records::to_compact(*events[0].find("kind")), "\"review-comments-read\"");
}

TEST_F(Review, ASessionReferenceNeedsTheSessionRoad) {
  // "tok-1" is not a URL, so it is taken as a session reference. With the context this fixture
  // builds, it is refused before any call goes out.
  auto r = read_comments(context, change_reference("tok-1"), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(gh.calls().empty());
  EXPECT_EQ(change_reference("https://x").kind, ChangeReference::Kind::Url);
  EXPECT_EQ(change_reference("tok").kind, ChangeReference::Kind::Session);
}

}  // namespace
}  // namespace korvel::review
