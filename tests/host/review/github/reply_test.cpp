/*
 * Follows a reply from its marker to the posted comment. The first tests check the hidden marker
 * line that ends a reply body and how it is found again; the next decode comment node ids into a
 * kind and a database number; the last check post_review_reply, which uses that kind to choose
 * between a reply in the thread and a plain conversation comment. FakeGh records the gh command
 * words and hands back a preset answer, so nothing is run or sent.
 */
#include "host/review/github/reply.hpp"
#include "host/gh.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base64/encode.hpp"

namespace korvel::host::review::github {
namespace {

TEST(ReplyMarker, WrittenFormIsRecognised) {
  const std::string line = reply_marker_line("PRRC_kwDOAbc", "fix-1", std::nullopt);
  EXPECT_EQ(line, "<!-- korvel:reply in-reply-to=PRRC_kwDOAbc key=fix-1 -->");
  EXPECT_EQ(reply_marker_line("IC_x", "k", std::string("ci-2")), "<!-- korvel:reply in-reply-to=IC_x key=k label=ci-2 -->");
  // reply_text puts a blank line between text and marker, which leaves the marker alone on the
  // last line, where find_reply_marker looks for it.
  const std::string posted = reply_text("Done, thanks.", reply_marker_line("IC_x", "k", std::string("ci-2")));
  EXPECT_EQ(posted, "Done, thanks.\n\n<!-- korvel:reply in-reply-to=IC_x key=k label=ci-2 -->");
  EXPECT_EQ(find_reply_marker(posted), (ReplyMarker{"IC_x", "k", std::string("ci-2")}));
}

TEST(ReplyMarker, Recognition) {
  // The marker counts when it is the last line that is not blank, so later text hides it. It needs
  // in-reply-to and a single key. An unknown name=value token is skipped, but a token without = or
  // an empty key spoils the marker. Tokens split at the first =, so key=a=b gives a=b.
  struct Case {
    const char* what;
    std::string body;
    std::optional<ReplyMarker> want;
  } cases[] = {
      {"trailing blank lines skipped", "Fixed.\n\n<!-- korvel:reply in-reply-to=C1 key=K1 -->\n\n",
       ReplyMarker{"C1", "K1", std::nullopt}},
      {"carriage returns and indentation", "Fixed.\r\n  <!-- korvel:reply in-reply-to=C1 key=K1 -->  \r\n",
       ReplyMarker{"C1", "K1", std::nullopt}},
      {"no space before the close", "<!-- korvel:reply in-reply-to=C1 key=K1-->", ReplyMarker{"C1", "K1", std::nullopt}},
      {"unknown token ignored", "<!-- korvel:reply in-reply-to=C1 via=bot key=K1 -->", ReplyMarker{"C1", "K1", std::nullopt}},
      {"white space runs", "<!-- korvel:reply \t in-reply-to=C1 \xC2\xA0 key=K1 -->", ReplyMarker{"C1", "K1", std::nullopt}},
      {"marker in the middle", "<!-- korvel:reply in-reply-to=C1 key=K1 -->\nmore text", std::nullopt},
      {"token without =", "<!-- korvel:reply in-reply-to=C1 key=K1 stray -->", std::nullopt},
      {"empty value", "<!-- korvel:reply in-reply-to=C1 key= -->", std::nullopt},
      {"key twice", "<!-- korvel:reply in-reply-to=C1 key=K1 key=K2 -->", std::nullopt},
      {"label with _", "<!-- korvel:reply in-reply-to=C1 key=K1 label=a_b -->", std::nullopt},
      {"no key", "<!-- korvel:reply in-reply-to=C1 -->", std::nullopt},
      {"no in-reply-to", "<!-- korvel:reply key=K1 -->", std::nullopt},
      {"not closed", "<!-- korvel:reply in-reply-to=C1 key=K1", std::nullopt},
      {"too short", "<!-- korvel:reply -->", std::nullopt},
      {"names are case-sensitive", "<!-- korvel:reply In-Reply-To=C1 key=K1 -->", std::nullopt},
      {"empty body", "", std::nullopt},
      {"blank body", " \n\t\n", std::nullopt},
      {"value keeps later =", "<!-- korvel:reply in-reply-to=C1 key=a=b -->", ReplyMarker{"C1", "a=b", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_reply_marker(c.body), c.want) << c.what;
}

TEST(ReplyMarker, KeysAndLabels) {
  EXPECT_TRUE(is_reply_key("ci-fix/2026.12"));
  // The last literal is in two pieces because a hex escape takes in the hex digits that follow it,
  // and b is one. White space, including the no-break space, and angle brackets are refused; a >
  // could help end the HTML comment that holds the key.
  for (const char* bad : {"", "a b", "a<b", "a>b", "a\tb", "a\xC2\xA0" "b"}) EXPECT_FALSE(is_reply_key(bad)) << bad;
  EXPECT_TRUE(is_reply_label("Ci-2"));
  for (const char* bad : {"", "a_b", "a b", "a.b"}) EXPECT_FALSE(is_reply_label(bad)) << bad;
}

// GitHub's current id form: a prefix, "_", and base64url of the MessagePack array [0, repository, database id].
std::string current_id(const char* prefix, const std::string& packed) {
  return std::string(prefix) + "_" + base64::encode_url_unpadded(packed);
}

TEST(CommentIds, Forms) {
  // The length is given because the bytes include zeros, which would otherwise end the string
  // early. 93 opens an array of three, 00 is the number 0, CE takes four bytes and CD two: 04 D2
  // is 4 * 256 + 210 = 1234.
  const std::string db_1234 = std::string("\x93\x00\xCE\x00\x01\x02\x03\xCD\x04\xD2", 10);  // [0, 66051, 1234]
  // The database id comes in several widths, from the single byte 7F (127) to the eight bytes
  // after CF, whose 4294967296 no longer fits in 32 bits. The older ids are base64 of digits, a
  // colon, a type name and the number. Those digits are not matched against the name's length: 07
  // is accepted before names of 17 and 24 letters. The number must run to the end and fit, so 42x
  // and the long row of nines are refused.
  struct Case {
    std::string id;
    std::optional<CommentId> want;
  } cases[] = {
      {current_id("PRRC", db_1234), CommentId{CommentIdKind::ReviewComment, 1234}},
      {current_id("IC", db_1234), CommentId{CommentIdKind::ConversationComment, 1234}},
      {current_id("PRR", db_1234), CommentId{CommentIdKind::Review, 1234}},
      {current_id("PRR", std::string("\x93\x00\x05\xCF\x00\x00\x00\x01\x00\x00\x00\x00", 12)),
       CommentId{CommentIdKind::Review, 4294967296ull}},
      {current_id("PRR", std::string("\x93\x00\x05\x7F", 4)), CommentId{CommentIdKind::Review, 127}},
      {current_id("PRR", std::string("\x93\x00\x05\xCC\xFF", 5)), CommentId{CommentIdKind::Review, 255}},
      {current_id("PR", db_1234), std::nullopt},                                  // unknown prefix
      {current_id("PRRC", std::string("\x93\x01\x05\x06", 4)), std::nullopt},     // first integer not 0
      {current_id("PRRC", db_1234 + std::string(1, '\0')), std::nullopt},                        // bytes after the third
      {current_id("PRRC", std::string("\x92\x00\x05", 3)), std::nullopt},         // two elements
      {current_id("PRRC", std::string("\x93\x00\x05\xCE\x00", 5)), std::nullopt}, // cut short
      {current_id("PRRC", std::string("\x93\x00\x05\xD0\x05", 5)), std::nullopt}, // signed integer
      {"PRRC_!!!", std::nullopt},
      {base64::encode_url_unpadded("12:IssueComment42"), CommentId{CommentIdKind::ConversationComment, 42}},
      {base64::encode_url_unpadded("07:PullRequestReviewComment9"), CommentId{CommentIdKind::ReviewComment, 9}},
      {base64::encode_url_unpadded("07:PullRequestReview77"), CommentId{CommentIdKind::Review, 77}},
      {base64::encode_url_unpadded("07:PullRequestReview"), std::nullopt},
      {base64::encode_url_unpadded("07:IssueComment42x"), std::nullopt},
      {base64::encode_url_unpadded("IssueComment42"), std::nullopt},
      {base64::encode_url_unpadded("07:IssueComment99999999999999999999999"), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(node_database_id(c.id), c.want) << c.id;
}

// Takes the place of the gh runner. The same answer is given on each call, so a test sets it
// before posting.
struct FakeGh {
  std::vector<std::vector<std::string>> calls;
  Result<Value> answer = Value();
  GhJson fn() {
    // The function captures this, so the FakeGh must outlive it and stay where it is.
    return [this](const std::vector<std::string>& words) -> Result<Value> {
      calls.push_back(words);
      return answer;
    };
  }
};

Value posted_answer() {
  Value v = Value::object();
  v.set("node_id", "IC_new");
  v.set("html_url", "https://github.com/octo/demo/pull/7#issuecomment-99");
  return v;
}

TEST(PostReviewReply, ThreadedOrConversationByIdKind) {
  // 2A is 42, small enough to be its own MessagePack byte, so no width byte precedes it.
  const std::string review_comment = current_id("PRRC", std::string("\x93\x00\x05\x2A", 4));  // database id 42
  const std::string review = current_id("PRR", std::string("\x93\x00\x05\x2B", 4));          // 43
  const std::string legacy = base64::encode_url_unpadded("12:IssueComment42");
  // The review comment goes to the replies endpoint with its body unchanged. The other two kinds
  // become conversation comments, which sit in no thread, so the body starts with Re: and the
  // target's URL, whose anchor follows the kind: issuecomment-42 or pullrequestreview-43.
  struct Case {
    std::string id;
    std::vector<std::string> words;
    bool threaded;
  } cases[] = {
      {review_comment,
       {"api", "repos/octo/demo/pulls/7/comments/42/replies", "--method", "POST", "-f", "body=Done\n\nM"},
       true},
      {legacy,
       {"api", "repos/octo/demo/issues/7/comments", "--method", "POST", "-f",
        "body=Re: https://github.com/octo/demo/pull/7#issuecomment-42\n\nDone\n\nM"},
       false},
      {review,
       {"api", "repos/octo/demo/issues/7/comments", "--method", "POST", "-f",
        "body=Re: https://github.com/octo/demo/pull/7#pullrequestreview-43\n\nDone\n\nM"},
       false},
  };
  for (const auto& c : cases) {
    FakeGh gh;
    gh.answer = posted_answer();
    // The number 007 must come out as 7 in the endpoints and URLs above.
    auto got = post_review_reply(gh.fn(), "octo/demo", "007", c.id, "Done\n\nM");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, (PostedReply{"IC_new", "https://github.com/octo/demo/pull/7#issuecomment-99", c.threaded, false}));
    ASSERT_EQ(gh.calls.size(), 1u);
    EXPECT_EQ(gh.calls[0], c.words);
  }
}

TEST(PostReviewReply, Refusals) {
  const std::string review_comment = current_id("PRRC", std::string("\x93\x00\x05\x2A", 4));
  const std::string conversation = current_id("IC", std::string("\x93\x00\x05\x2A", 4));
  const std::vector<std::string> threaded_words = {"api", "repos/octo/demo/pulls/7/comments/42/replies", "--method",
                                                   "POST", "-f", "body=x"};
  const std::vector<std::string> plain_words = {"api", "repos/octo/demo/issues/7/comments", "--method", "POST", "-f",
                                                "body=Re: https://github.com/octo/demo/pull/7#issuecomment-42\n\nx"};
  // The error the gh runner gives for a run that printed this and exited 1.
  auto run_error = [](const std::vector<std::string>& words, std::string failure) {
    return host::gh_command_text(words, host::GhOutput{"", std::move(failure), 1});
  };
  Value no_url = Value::object();
  no_url.set("node_id", "X");
  Value no_node = Value::object();
  no_node.set("html_url", "https://x");
  // runs tells whether gh is reached: a bad number or id is refused before any call. The advice
  // about a thread's first comment is for a threaded post that fails with the missing-parent text;
  // another failure, or the same text on a conversation post, keeps the runner's message. An
  // answer lacking node_id or html_url is an error even though GitHub accepted the reply.
  struct Case {
    const char* what;
    std::string number;
    std::string id;
    Result<Value> answer;
    std::string want;
    bool runs;
  } cases[] = {
      {"bad number", "7a", review_comment, Value(), "\"7a\" is not a pull request number", false},
      {"bad id", "7", "IC_\"x", Value(),
       "\"IC_\\\"x\" is not the id of a GitHub comment; pass the id `korvel change comments` reports", false},
      {"parent not found", "7", review_comment, run_error(threaded_words, "gh: Parent comment not found (HTTP 404)"),
       review_comment +
           " is a reply inside a review thread, and GitHub answers only a thread's first comment: address that comment "
           "\xE2\x80\x94 the one in the thread `korvel change comments` reports with no in_reply_to \xE2\x80\x94 or drop "
           "--verified-absent so the thread is read first. Nothing was posted",
       true},
      {"other failure", "7", review_comment, run_error(threaded_words, "gh: Validation Failed (HTTP 422)"),
       run_error(threaded_words, "gh: Validation Failed (HTTP 422)").message(), true},
      {"parent text on a conversation post", "7", conversation,
       run_error(plain_words, "gh: Parent comment not found (HTTP 404)"),
       run_error(plain_words, "gh: Parent comment not found (HTTP 404)").message(), true},
      {"no node_id", "7", review_comment, no_node, "GitHub accepted the reply to " + review_comment + " without saying its node_id", true},
      {"no html_url", "7", review_comment, no_url, "GitHub accepted the reply to " + review_comment + " without saying its html_url", true},
  };
  for (auto& c : cases) {
    FakeGh gh;
    gh.answer = c.answer;
    auto got = post_review_reply(gh.fn(), "octo/demo", c.number, c.id, "x");
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidInput) << c.what;
    EXPECT_EQ(got.error().message(), c.want) << c.what;
    // One call even after a failure: a retry could post the reply twice.
    EXPECT_EQ(gh.calls.size(), c.runs ? 1u : 0u) << c.what;
  }
  // A body that itself speaks of a missing parent does not turn another failure into the thread text.
  FakeGh gh;
  // The body repeats GitHub's phrase word for word while the failure is a 500, so a missing parent
  // has to be recognised from what gh reported and not from the command's own words.
  const std::vector<std::string> words = {"api", "repos/octo/demo/pulls/7/comments/42/replies", "--method", "POST", "-f",
                                          "body=Parent comment not found"};
  gh.answer = run_error(words, "gh: Server Error (HTTP 500)");
  auto got = post_review_reply(gh.fn(), "octo/demo", "7", review_comment, "Parent comment not found");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), run_error(words, "gh: Server Error (HTTP 500)").message());
}

}  // namespace
}  // namespace korvel::host::review::github
