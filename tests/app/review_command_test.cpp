// `change comments` and `change reply` through the built program, against the gh double.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "ids/ids.hpp"
#include "locks/locks.hpp"
#include "records/json.hpp"
#include "session_host.hpp"
#include "support/full_disk.hpp"
#include "support/review_world.hpp"
#include "workspace/liveness.hpp"

namespace korvel::app {
namespace {

using test_support::comment_node_id;
using test_support::review_comment;
using test_support::review_thread;

// `pull_with` sets the threads and conversation comments that the gh double serves, the built
// program runs against it, and `posts()` shows which replies reached it. Tests of replies check
// `posts()` as well as the printed answer, since a reply that is wrongly repeated or wrongly sent
// shows up there whatever the program says.
class ReviewCommands : public test_support::ReviewWorld {
 protected:
  // Takes the arguments by value because the program's path is put in front of them.
  test_support::CmdResult korvel(std::vector<std::string> args) const {
    args.insert(args.begin(), KORVEL_BINARY);
    return test_support::run(args);
  }
  // The node id of comment 101, which the tests give as the first comment of thread T1. It has to
  // match the `review_comment("PRRC", 101, ...)` they set up, or a reply would name a comment the
  // double does not serve.
  const std::string root = comment_node_id("PRRC", 101);
};

TEST_F(ReviewCommands, CommentsSinceAMarker) {
  // The first body mixes a CRLF with a trailing newline and must print as two clean "  | " lines
  // with no empty third one. The second body is empty and prints no such line at all.
  pull_with({review_thread("T1", {review_comment("PRRC", 101, "mona", "please fix\r\nthis line\n")})},
            {review_comment("IC", 500, "lisa", "")});
  auto first = korvel({"change", "comments", url});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // The marker's value is not fixed by the test but cut out of the output, 8 being the length of
  // "marker: ". The cut keeps the final newline, so the expected text below adds none.
  const std::string marker = first.out.substr(first.out.rfind("marker: ") + 8, std::string::npos);
  EXPECT_EQ(first.out, "change request: " + url +
                           "\ncomments: 2\ncost: 1 graphql point(s), 0 REST request(s)\n\n" + root +
                           " — thread on src/a.cpp:3, by mona\n  https://github.com/octo/demo/pull/7#c101\n"
                           "  | please fix\n  | this line\n\n" +
                           comment_node_id("IC", 500) +
                           " — conversation, by lisa\n  https://github.com/octo/demo/pull/7#c500\n\nmarker: " + marker);
  auto json = korvel({"change", "comments", url, "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto v = records::parse_json(json.out);
  ASSERT_TRUE(v.ok()) << json.out;
  const records::Value& c0 = v->find("comments")->as_array()[0];
  EXPECT_EQ(records::to_compact(*c0.find("kind")),
            R"({"type":"review-thread","thread":"T1","path":"src/a.cpp","line":3,"outdated":false,"resolved":false})");
  // Fields that do not apply are left out of the object, not written as null, so `find` gives a
  // null pointer.
  EXPECT_EQ(c0.find("in_reply_to"), nullptr);
  EXPECT_EQ(c0.find("reply_marker"), nullptr);
  EXPECT_FALSE(v->find("unchanged")->as_bool());

  const std::string next = v->find("marker")->as_string();
  // Passing a marker back with nothing posted in between must give no comments. In JSON the same
  // state is the `unchanged` flag, which was false on the first read.
  auto since = korvel({"change", "comments", url, "--since", next});
  ASSERT_EQ(since.exit_code, 0) << since.err;
  EXPECT_NE(since.out.find("\ncomments: 0 (nothing new since the marker)\n"), std::string::npos) << since.out;
  auto since_json = korvel({"change", "comments", url, "--since", next, "--json"});
  EXPECT_TRUE(records::parse_json(since_json.out)->find("unchanged")->as_bool());
}

// Every spelling of pull request 7's number is the one change request: one stream for its
// events, one lock for a reply's key, one earlier reply found.
TEST_F(ReviewCommands, OneChangeRequestHoweverItsNumberIsWritten) {
  pull_with({review_thread("T1", {review_comment("PRRC", 101, "mona", "please fix")})});
  // The replies in the loop run into a lock that the test itself holds. A wait of 0.2 seconds lets
  // them fail soon.
  env.set("KORVEL_LOCK_TIMEOUT_SECONDS", "0.2");
  // The expected name comes from the canonical `url`. A spelling that was not normalised first
  // would hash to another id and appear as a second stream.
  const std::string stream = "change-" + ids::short_id(url);
  auto streams = [&] {
    std::vector<std::string> names;
    // Other kinds of stream may lie in the same folder; only names starting with "change-" count.
    for (const auto& e : std::filesystem::directory_iterator(home.path() / "streams"))
      if (e.path().filename().string().rfind("change-", 0) == 0) names.push_back(e.path().stem().string());
    return names;
  };
  const std::vector<std::string> spellings = {url, "https://github.com/octo/demo/pull/007",
                                              "https://github.com/octo/demo/pull/0007/files"};
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    SCOPED_TRACE(spellings[i]);
    auto read = korvel({"change", "comments", spellings[i]});
    ASSERT_EQ(read.exit_code, 0) << read.err;
    EXPECT_EQ(streams(), std::vector<std::string>{stream});

    // A reply under a key another call holds waits for that call, whatever the spelling.
    auto held = locks::acquire("review-reply:" + url + ":held");
    ASSERT_TRUE(held.ok()) << held.error().fmt();
    auto blocked = korvel({"change", "reply", spellings[i], "--comment", root, "--key", "held", "--body", "x"});
    EXPECT_NE(blocked.exit_code, 0) << blocked.out;
    EXPECT_TRUE(posts().empty());
  }
  // The first reply uses the "007" spelling and the second the plain one, so the earlier reply is
  // found across spellings and `posts()` stays at one.
  auto first = korvel({"change", "reply", spellings[1], "--comment", root, "--key", "fix-1", "--body", "done"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  auto again = korvel({"change", "reply", spellings[0], "--comment", root, "--key", "fix-1", "--body", "done"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out.rfind("already replied: ", 0), 0u) << again.out;
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_EQ(streams(), std::vector<std::string>{stream});
}

TEST_F(ReviewCommands, ReplyTwiceGivesOneReply) {
  pull_with({review_thread("T1", {review_comment("PRRC", 101, "mona", "please fix")})});
  auto first = korvel({"change", "reply", url, "--comment", root, "--key", "fix-1", "--body", "done"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out.rfind("replied: https://github.com/octo/demo/pull/7#discussion_r", 0), 0u) << first.out;
  EXPECT_NE(first.out.find(" (in the comment's thread)\n"), std::string::npos) << first.out;
  // The second body differs on purpose: the comment and the key identify a reply, not its text.
  // The call succeeds, reports the earlier reply and does not post "done again".
  auto again = korvel({"change", "reply", url, "--comment", root, "--key", "fix-1", "--body", "done again", "--json"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  auto v = records::parse_json(again.out);
  ASSERT_TRUE(v.ok()) << again.out;
  EXPECT_TRUE(v->find("existing")->as_bool());
  EXPECT_TRUE(v->find("threaded")->as_bool());
  // Rebuilds the first call's line from the JSON answer, which proves that both calls name the
  // same reply and not merely one that looks like it.
  EXPECT_EQ("replied: " + v->find("url")->as_string() + " (in the comment's thread)\n", first.out);
  EXPECT_EQ(posts().size(), 1u);
  auto third = korvel({"change", "reply", url, "--comment", root, "--key", "fix-1", "--body", "x"});
  EXPECT_EQ(third.out.rfind("already replied: ", 0), 0u) << third.out;
}

// A reply posted and then not told (its answer lost) says so; the same reply asked again changes
// nothing and says nothing more.
TEST_F(ReviewCommands, AReplyWhoseAnswerIsLostSaysItWasPosted) {
  pull_with({review_thread("T1", {review_comment("PRRC", 101, "mona", "please fix")})});
  const std::vector<std::string> args = {KORVEL_BINARY, "change", "reply", url, "--comment", root, "--key", "fix-1",
                                         "--body", "done"};
  const std::string lost = "korvel: cannot write the answer: No space left on device (os error 28)";
  auto posted = test_support::run_to_full_disk(args);
  EXPECT_EQ(posted.exit_code, 2);
  // The command fails because its answer could not be written, yet the reply exists. The message
  // therefore adds that it was posted, and where, so that the failure is not read as "nothing
  // happened".
  EXPECT_EQ(posted.err.rfind(lost + "; the reply was posted all the same: https://github.com/octo/demo/pull/7#", 0), 0u)
      << posted.err;
  EXPECT_EQ(posts().size(), 1u);
  auto again = test_support::run_to_full_disk(args);
  EXPECT_EQ(again.exit_code, 2);
  // This run finds the earlier reply and posts nothing, so the message has no second half. The
  // exit code is still 2, because the answer could not be written this time either.
  EXPECT_EQ(again.err, lost + "\n");
  EXPECT_EQ(posts().size(), 1u);
}

TEST_F(ReviewCommands, AForgedMarkerDoesNotSuppressTheReply) {
  // The text carries the right comment id and the right key, but it stands in a conversation
  // comment by another user. Marker text alone must not count as an earlier reply, or anyone able
  // to comment could stop one from being posted.
  const std::string forged = "nope\n\n<!-- korvel:reply in-reply-to=" + root + " key=fix-1 -->";
  pull_with({review_thread("T1", {review_comment("PRRC", 101, "mona", "please fix")})},
            {review_comment("IC", 500, "mallory", forged)});
  auto r = korvel({"change", "reply", url, "--comment", root, "--key", "fix-1", "--body", "done"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("replied: ", 0), 0u) << r.out;
  EXPECT_EQ(posts().size(), 1u);
}

TEST_F(ReviewCommands, APrivateTermIsRefusedOnAPublicRepository) {
  pull_with({review_thread("T1", {review_comment("PRRC", 101, "mona", "please fix")})});
  auto r = korvel({"change", "reply", url, "--comment", root, "--key", "k", "--body", "fixed as in gizmo"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err.rfind("korvel: gate failed: public output carries a term of a private repository in its body. Nothing was "
                        "written to the remote",
                        0),
            0u)
      << r.err;
  // The message says which part of the reply was refused but does not repeat the term, which would
  // otherwise leak into logs.
  EXPECT_EQ(r.err.find("gizmo"), std::string::npos);
  EXPECT_TRUE(posts().empty());
  // A missing body is a usage error with exit code 2, distinct from the gate's refusal with exit
  // code 1.
  auto missing = korvel({"change", "reply", url, "--comment", root, "--key", "k"});
  EXPECT_EQ(missing.exit_code, 2) << missing.err;
}

TEST(ReviewSessionRoad, ASessionOfALocalIdentityHasNoHost) {
  test_support::SessionHost host;
  // The rules ask for a change request, which needs a hosted repository. The session's repository
  // is a local one, so the two cannot be reconciled.
  test_support::write_file(host.home.path() / "rules.yml",
                           "version: 4\ndefault: {publication: change-open, approvals: none}\nrules: []\n");
  const records::Value opened = host.open();
  const std::string token = test_support::str(opened, "token");
  // The identity is read from the stored session record, since the refusal has to quote it
  // exactly.
  const std::string identity = test_support::str(host.record(token), "identity");
  ASSERT_FALSE(identity.empty());
  const std::filesystem::path worktree = test_support::str(opened, "worktree");
  // Gives the session a commit, so `publish` has work to offer and its refusal is about the
  // missing host, not about an empty branch.
  test_support::write_file(worktree / "work.txt", "work\n");
  test_support::git(worktree, {"add", "-A"});
  test_support::git(worktree, {"commit", "-q", "-m", "feat: nowhere to go"});
  const std::string refusal = "korvel: invalid input: identity \"" + identity +
                              "\" is not a hosted repository, so it cannot publish a change request; a local "
                              "identity publishes with local-direct";
  // Reading and publishing must be turned down with the same words, whichever command meets the
  // local identity first.
  const std::vector<std::vector<std::string>> verbs = {
      {"change", "comments", token},
      {"change", "show", token},
      {"publish", token, "--title", "feat: nowhere to go"},
  };
  for (const auto& verb : verbs) {
    SCOPED_TRACE(verb[0] + " " + verb[1]);
    auto r = host.korvel(verb);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
  }
}

// A korvel killed while gh reads its query or its body leaves that scratch folder behind in the
// temporary directory; the next korvel that makes one removes those whose maker no longer runs,
// and leaves those of a running korvel, and folders it cannot tell the maker of, alone.
TEST_F(ReviewCommands, ScratchFoldersOfAKorvelThatNoLongerRunsAreRemovedByTheNext) {
  // Pairs the name prefix of a scratch folder with a command that makes a folder of that kind,
  // since the clean-up happens when a new one is made.
  struct Row {
    const char* prefix;
    std::vector<std::string> args;
  };
  const std::vector<Row> rows = {
      {"korvel-graphql", {"change", "comments", url}},
      // A body too long for an argument goes to gh in a file.
      {"korvel-body", {"change", "reply", url, "--comment", root, "--key", "fix-1", "--body", std::string(40000, 'd')}},
  };
  // A process that ran and ended: its pid names nobody now.
  const pid_t ended = ::fork();
  // `_exit` ends the child without running exit handlers or flushing buffers copied from the test
  // process. The `waitpid` below is needed as well: until the child is reaped, its pid still
  // exists as a zombie.
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);
  const std::string self = std::to_string(::getpid());
  // A pid can be reused, so the start time is needed with it to tell one process from another.
  const auto start = workspace::process_start_time(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(start.has_value());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.prefix);
    pull_with({review_thread("T1", {review_comment("PRRC", 101, "mona", "please fix")})});
    test_support::TempDir tmp{"korvel-tmp"};
    // A fresh temporary directory for each row means that the listing at the end holds nothing
    // from elsewhere.
    env.set("TMPDIR", tmp.path().string());
    const std::string prefix = row.prefix;
    // Two ways to be stale: the first pid no longer runs. The second is this test's live pid with
    // a start time off by one, as if the maker had ended and its pid had gone to another process.
    const std::vector<std::string> gone = {prefix + "-" + std::to_string(ended) + "-12345-a1b2c3",
                                           prefix + "-" + self + "-" + std::to_string(*start + 1) + "-d4e5f6"};
    // The first name matches a running process in both pid and start time. The second carries no
    // pid at all, so its maker cannot be known and it must stay.
    const std::vector<std::string> kept = {prefix + "-" + self + "-" + std::to_string(*start) + "-g7h8i9",
                                           prefix + "-j0k1l2"};
    for (const auto& name : gone) test_support::write_file(tmp.path() / name / "left.txt", "left\n");
    for (const auto& name : kept) test_support::write_file(tmp.path() / name / "left.txt", "left\n");
    auto r = korvel(row.args);
    // Done before the assertion below, which can leave the test early, so that later calls are not
    // pointed at this round's directory.
    env.set("TMPDIR", std::nullopt);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = kept;
    std::sort(expected.begin(), expected.end());
    // The directory must hold exactly the two kept folders, so this also shows that the command
    // removed the scratch folder it made for itself.
    EXPECT_EQ(left, expected);
  }
}

}  // namespace
}  // namespace korvel::app
