#include "app/frame.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace korvel::app {
namespace {

using test_support::TempDir;
using test_support::write_file;

const std::vector<std::string> kReply = {"korvel", "change", "reply", "https://github.com/a/b/pull/1"};

TEST(FrameBody, EmptyBodiesArePresentNotAbsent) {
  TempDir dir;
  write_file(dir / "empty", "");
  auto typed = read_body_option(kReply, std::string(), std::nullopt);
  ASSERT_TRUE(typed.ok());
  EXPECT_EQ(*typed, std::optional<std::string>(""));
  auto file = read_body_option(kReply, std::nullopt, dir / "empty");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(*file, std::optional<std::string>(""));
  auto none = read_body_option(kReply, std::nullopt, std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(FrameBody, UnreadableBodyFilesNameTheOperationAndPath) {
  TempDir dir;
  write_file(dir / "latin1", "caf\xe9");
  auto bad = read_body_option(kReply, std::nullopt, dir / "latin1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "cannot read the change request's body from " + (dir / "latin1").string() +
                                       ": stream did not contain valid UTF-8");
  auto missing = read_body_option(kReply, std::nullopt, dir / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("cannot read the change request's body from " + (dir / "nope").string() +
                                                ": No such file or directory",
                                            0),
            0u);
}

TEST(FrameBody, BothOptionsAreRefusedBeforeTheFileIsOpenedAndQuoteThePath) {
  auto r = read_body_option(kReply, std::string("x"), std::filesystem::path("/no such/body.md"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().fmt(),
            "invalid input: --body and --body-file both name the body of the change request, and it is opened with "
            "one body. Keep the one that holds it: `korvel change reply https://github.com/a/b/pull/1 --body-file "
            "'/no such/body.md'` for the body in /no such/body.md, or `korvel change reply "
            "https://github.com/a/b/pull/1 --body TEXT` for the text as typed");
}

TEST(FrameBody, MissingReplyBodyNamesBothCommands) {
  EXPECT_EQ(reply_body_missing(kReply).message(),
            "a reply needs a body, and neither --body nor --body-file names one. Hand it over as a file — `korvel "
            "change reply https://github.com/a/b/pull/1 --body-file PATH` — or as text: `korvel change reply "
            "https://github.com/a/b/pull/1 --body TEXT`");
}

TEST(FrameChangeUrl, RepoOptionWinsOverTheUrlsRepository) {
  auto u = read_change_request_url("https://github.com/acme/web/pull/7");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(*change_url_argument(std::string("github.com/other/repo"), *u), "github.com/other/repo");
  EXPECT_EQ(*change_url_argument(std::nullopt, *u), "github.com/acme/web");
}

TEST(FrameChangeUrl, RefusalNeverEchoesCredentials) {
  auto r = read_change_request_url("https://user:s3cret@");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().find("s3cret"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("is not a change request's URL ("), std::string::npos);
  EXPECT_NE(r.error().message().find("); a URL names one as https://<host>/<owner>/<name>/pull/<number>"),
            std::string::npos);
}

TEST(FrameJsonInput, OneDocumentWithTrailingBlankLinesOnly) {
  TempDir dir;
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"{\"a\": 1}\n\n\n", true},
      {"", false},
      {"{} {}", false},
      {"[1,", false},
  };
  for (const auto& c : cases) {
    write_file(dir / "in.json", c.text);
    auto r = read_json_input(dir / "in.json");
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message().rfind("the boundary input is not JSON: ", 0), 0u) << c.text;
    }
  }
}

TEST(FrameJsonResult, SerializationFailureText) {
  EXPECT_EQ(json_result_error(std::string_view("path is not valid UTF-8")).fmt(),
            "invalid input: cannot serialize the result: path is not valid UTF-8");
}

}  // namespace
}  // namespace korvel::app
