/*
 * Exercises the incremental read: summarize turns a raw read into a list of comments plus a marker
 * token, and given that token with a later read it lists just what differs. sample() is the common
 * starting read, and summarized() unwraps the result where success is expected. The later tests
 * take the token apart, checking the form marker_token writes, the forms read_marker accepts, and
 * the error texts for tokens that are malformed or belong to another pull request.
 */
#include "host/review/github/read_marker.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base64/base64.hpp"
#include "base64/encode.hpp"

namespace korvel::host::review::github {
namespace {

constexpr const char* kUrl = "https://github.com/octo/demo/pull/12";

// The defaults make two calls with the same id give equal comments, so a test can compute the
// fingerprint it expects for one in sample().
ReviewComment comment(std::string id, std::string body = "text", std::string updated = "2026-01-01T00:00:00Z") {
  return ReviewComment{std::move(id), "ann", std::move(body), "https://x/" + std::string("c"), "2026-01-01T00:00:00Z",
                       std::move(updated), std::nullopt, std::nullopt};
}

RawReview sample() {
  RawReview raw;
  raw.url = kUrl;
  raw.threads.push_back(ReviewThread{"T1", "a.cpp", 3u, false, false, {comment("A1"), comment("A2")}});
  raw.threads.push_back(ReviewThread{"T2", "b.cpp", std::nullopt, false, true, {comment("B1")}});
  raw.conversation.push_back(comment("C1", "Done.\n\n<!-- korvel:reply in-reply-to=A1 key=k1 -->"));
  raw.reviews.push_back(HostReview{comment("R1", ""), "approved"});
  // The body is blank although not empty: a space, a newline and the UTF-8 bytes of an em space.
  // With state commented it is left out, whereas R1 is kept for its approval despite an empty
  // body.
  raw.reviews.push_back(HostReview{comment("R2", " \n\xE2\x80\x83"), "commented"});
  raw.reviews.push_back(HostReview{comment("R3", "see above"), "commented"});
  raw.graphql_points = 7;
  return raw;
}

std::vector<std::string> ids(const ChangeComments& c) {
  std::vector<std::string> out;
  for (const auto& x : c.comments) out.push_back(x.id);
  return out;
}

ChangeComments summarized(const RawReview& raw, const std::optional<std::string>& marker) {
  auto got = summarize(raw, marker, "pull request 12 of octo/demo");
  // EXPECT and not ASSERT, since ASSERT's bare return does not compile in a function that returns
  // a value. After a failure the caller goes on with an empty ChangeComments.
  EXPECT_TRUE(got.ok()) << got.error().message();
  return got.ok() ? *got : ChangeComments{};
}

TEST(Summarize, FirstReadReportsEverythingButBlankCommentedReviews) {
  const ChangeComments first = summarized(sample(), std::nullopt);
  EXPECT_EQ(first.change_url, kUrl);
  // Order counts in this comparison: threads first, then the conversation, then reviews. Indices 3
  // and 4 below are therefore C1 and R1.
  EXPECT_EQ(ids(first), (std::vector<std::string>{"A1", "A2", "B1", "C1", "R1", "R3"}));
  EXPECT_FALSE(first.unchanged);
  EXPECT_EQ(first.cost, (ReadCost{7, 0}));
  EXPECT_EQ(comment_kind_word(first.comments[0].kind), "review-thread");
  EXPECT_EQ(std::get<ThreadFeedback>(first.comments[0].kind), (ThreadFeedback{"T1", "a.cpp", 3u, false, false}));
  EXPECT_EQ(comment_kind_word(first.comments[3].kind), "conversation");
  EXPECT_EQ(std::get<ReviewFeedback>(first.comments[4].kind).state, "approved");
  EXPECT_TRUE(first.comments[3].ours);
  EXPECT_EQ(first.comments[3].reply_marker, (ReplyMarker{"A1", "k1", std::nullopt}));
  EXPECT_FALSE(first.comments[0].ours);

  // The marker records everything read, and the blank commented review not at all.
  auto seen = read_marker(first.marker, kUrl);
  ASSERT_TRUE(seen.ok()) << seen.error().message();
  EXPECT_EQ(seen->c.size(), 6u);
  EXPECT_EQ(seen->c.count("R2"), 0u);
  EXPECT_EQ(seen->c.at("A1"), comment_fingerprint(comment("A1")));
  // The first digit stands for resolved and the second for outdated: T2 is unresolved but
  // outdated, hence 01.
  EXPECT_EQ(seen->t, (std::map<std::string, std::string>{{"T1", "00"}, {"T2", "01"}}));
}

// Thread state counts as a change to the comments in it, so resolving T1 reports both A1 and A2
// though neither was edited. A blank commented review added later still leaves the read unchanged.
TEST(Summarize, WhatChangedSince) {
  const std::string marker = summarized(sample(), std::nullopt).marker;
  struct Case {
    const char* what;
    void (*change)(RawReview&);
    std::vector<std::string> want;
  } cases[] = {
      {"nothing changed", [](RawReview&) {}, {}},
      {"a comment edited", [](RawReview& r) { r.threads[0].comments[1].last_edited_at = "2026-01-03T00:00:00Z"; }, {"A2"}},
      {"a comment updated", [](RawReview& r) { r.conversation[0].updated_at = "2026-01-03T00:00:00Z"; }, {"C1"}},
      {"a thread resolved", [](RawReview& r) { r.threads[0].resolved = true; }, {"A1", "A2"}},
      {"a thread no longer outdated", [](RawReview& r) { r.threads[1].outdated = false; }, {"B1"}},
      {"a new thread with a new comment",
       [](RawReview& r) { r.threads.push_back(ReviewThread{"T3", "c.cpp", 1u, true, true, {comment("D1")}}); },
       {"D1"}},
      {"a new review", [](RawReview& r) { r.reviews.push_back(HostReview{comment("R4", ""), "changes_requested"}); }, {"R4"}},
      {"a blank commented review stays out", [](RawReview& r) { r.reviews.push_back(HostReview{comment("R5", ""), "commented"}); }, {}},
  };
  for (const auto& c : cases) {
    // A fresh sample per case keeps one case's change out of the next.
    RawReview raw = sample();
    c.change(raw);
    const ChangeComments again = summarized(raw, marker);
    EXPECT_EQ(ids(again), c.want) << c.what;
    EXPECT_EQ(again.unchanged, c.want.empty()) << c.what;
  }
}

TEST(Summarize, MarkerWithAForeignFingerprintReportsThatComment) {
  Seen seen;
  seen.u = kUrl;
  // These comments have the default body, while C1, R1 and R3 in sample() have others. The test
  // still expects them to match, so the fingerprint must not depend on the body.
  for (const char* id : {"A1", "A2", "B1", "C1", "R1", "R3"}) seen.c[id] = comment_fingerprint(comment(id));
  // An unfamiliar fingerprint merely fails to match; the token as a whole is still accepted.
  seen.c["A2"] = "nonsense";
  seen.t = {{"T1", "00"}, {"T2", "01"}};
  EXPECT_EQ(ids(summarized(sample(), marker_token(seen))), (std::vector<std::string>{"A2"}));
}

TEST(ReadMarker, TokenForm) {
  Seen seen;
  seen.u = "https://github.com/o/r/pull/1";
  // Inserted as b, a but expected below as a, b: the token's text must not depend on insertion
  // order.
  seen.c = {{"b", "0123456789"}, {"a", "abcdefabcd"}};
  seen.t = {{"T", "10"}};
  const std::string token = marker_token(seen);
  ASSERT_EQ(token.substr(0, 4), "gh1.");
  EXPECT_EQ(token.find('='), std::string::npos);
  EXPECT_EQ(base64::decode_lenient(token.substr(4)),
            std::string(R"({"u":"https://github.com/o/r/pull/1","c":{"a":"abcdefabcd","b":"0123456789"},"t":{"T":"10"}})"));
}

TEST(ReadMarker, AcceptedForms) {
  const std::string url = "https://github.com/o/r/pull/1";
  // Members in another order, an unknown member x and a trailing space must be tolerated.
  const std::string object = R"({"t":{"T":"10"},"x":5,"c":{"a":"abcdefabcd"},"u":"https://github.com/o/r/pull/1"} )";
  const std::string array = R"(["https://github.com/o/r/pull/1",{"a":"abcdefabcd"},{"T":"10"}])";
  // Standard alphabet with padding, as another writer might produce.
  auto standard = [](std::string s) {
    std::string t = base64::encode_url_unpadded(s);
    // The two characters in which the alphabets differ are swapped, then = fills the length up to
    // a multiple of four.
    for (char& ch : t) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
    while (t.size() % 4) t += '=';
    return t;
  };
  const Seen want{url, {{"a", "abcdefabcd"}}, {{"T", "10"}}};
  for (const std::string& marker : {"gh1." + base64::encode_url_unpadded(object), "gh1." + base64::encode_url_unpadded(array),
                                    "gh1." + standard(object)}) {
    auto got = read_marker(marker, url);
    ASSERT_TRUE(got.ok()) << marker << ": " << got.error().message();
    EXPECT_EQ(*got, want);
  }
}

TEST(ReadMarker, Refusals) {
  const std::string url = kUrl;
  auto refused = [&](const std::string& m) {
    return "\"" + m + "\" is not a read marker this build's GitHub reads write; pass the marker an earlier `korvel change "
                      "comments` of " + url + " answered, or none";
  };
  // Several of these name the URL x, not kUrl, yet the malformed-marker text is expected, so the
  // form is judged before the URL is compared. A bad marker is an error, not a silent first read.
  const std::vector<std::string> bad = {
      "",
      "gh1.",
      "gh2." + base64::encode_url_unpadded(R"({"u":"x","c":{},"t":{}})"),
      base64::encode_url_unpadded(R"({"u":"x","c":{},"t":{}})"),
      "gh1.@@@@",
      "gh1." + base64::encode_url_unpadded("not json"),
      "gh1." + base64::encode_url_unpadded(R"({"u":"x","c":{},"t":{}} trailing)"),
      "gh1." + base64::encode_url_unpadded(R"({"u":"x","c":{}})"),
      "gh1." + base64::encode_url_unpadded(R"({"u":5,"c":{},"t":{}})"),
      "gh1." + base64::encode_url_unpadded(R"({"u":"x","c":{"a":1},"t":{}})"),
      "gh1." + base64::encode_url_unpadded(R"({"u":"x","c":[],"t":{}})"),
      "gh1." + base64::encode_url_unpadded(R"(["x",{}])"),
  };
  for (const auto& m : bad) {
    auto got = summarize(sample(), m, "pull request 12 of octo/demo");
    ASSERT_FALSE(got.ok()) << m;
    EXPECT_EQ(got.error().message(), refused(m)) << m;
  }
  RawReview other = sample();
  other.url = "https://github.com/octo/demo/pull/13";
  auto foreign = summarize(other, summarized(sample(), std::nullopt).marker, "pull request 13 of octo/demo");
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().message(),
            "that read marker was read from https://github.com/octo/demo/pull/12, not from "
            "https://github.com/octo/demo/pull/13; pass the marker an earlier read of this change request answered, or none");

  RawReview no_url = sample();
  // Without a URL the message has to name the pull request by the caller's label. No marker is
  // passed, so the failure cannot come from one.
  no_url.url.reset();
  auto missing = summarize(no_url, std::nullopt, "pull request 12 of octo/demo");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "GitHub answered about pull request 12 of octo/demo without its URL");
}

}  // namespace
}  // namespace korvel::host::review::github
