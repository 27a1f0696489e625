/*
 * Pins the text and error kind that describe_push_failure builds for a rejected push, and how
 * blank_gone_worktree replaces paths into a removed worktree. The message cases wrap raw output
 * with rejected() and pair it with a PreservedLog that says where the output was kept. Expected
 * messages are put together in order: subject, reason, storage sentence, excerpt. The last test
 * passes the worktree too, so the replacement is checked on a full message as well.
 */
#include "publish/push_failure.hpp"

#include <gtest/gtest.h>

namespace korvel::publish {
namespace {

using git::PushOutcome;
using git::PushRejected;

const std::string kSubject = "the publishing push of feature";
const std::string kNotStored =
    " What it wrote could not be stored anywhere, so the excerpt below is all that survives of it.";

// A code of nullopt means no exit status was recorded; problems are faults met while reading the
// push's output.
PushOutcome rejected(std::string text, std::optional<std::int32_t> code = 1, std::vector<std::string> problems = {}) {
  return PushOutcome(PushRejected{std::move(text), {}, std::move(problems), code});
}

TEST(DescribePushFailure, ReasonAndKindFromWhatTheMergePathWrote) {
  struct Case {
    std::string name;
    std::string output;
    ErrorKind kind;
    std::string opening;  // the message up to the whole-output sentence
  };
  // A porcelain "!" line gives the reason even when "remote: bye" comes later; without one the
  // last line is used, trimmed of blanks and the carriage return. A prerequisite line changes the
  // kind and is found even with "later" after it. Its trailing dots go, so "jq..." ends as "jq."
  // with the sentence's own full stop.
  const Case cases[] = {
      {"porcelain reason wins over later lines",
       "To /o.git\n!\trefs/heads/feature:refs/heads/feature\t[rejected] (non-fast-forward)\nDone\nremote: bye\n",
       ErrorKind::PushRejected, kSubject + " was rejected by the merge path: [rejected] (non-fast-forward)."},
      {"last line without porcelain", "remote: checking\n  remote: lint failed  \r\n", ErrorKind::PushRejected,
       kSubject + " was rejected by the merge path: remote: lint failed."},
      {"prerequisite named by the host", "remote: korvel: host-prerequisite: jq...\n", ErrorKind::HostPrerequisiteMissing,
       kSubject + " was refused by the merge path because this host is missing a prerequisite: jq."},
      {"prerequisite named by a local hook", "checking\n  korvel: host-prerequisite:  shellcheck 0.9 \nlater\n",
       ErrorKind::HostPrerequisiteMissing,
       kSubject + " was refused by the merge path because this host is missing a prerequisite: shellcheck 0.9."},
      {"a prerequisite line naming nothing does not count", "remote: korvel: host-prerequisite:   \n",
       ErrorKind::PushRejected, kSubject + " was rejected by the merge path: remote: korvel: host-prerequisite:."},
  };
  for (const auto& c : cases) {
    const Error e = describe_push_failure(kSubject, rejected(c.output), merge_path::PreservedLog{});
    EXPECT_EQ(e.kind(), c.kind) << c.name;
    // rfind at position 0 is a prefix test, so the excerpt itself is left unpinned.
    EXPECT_EQ(e.message().rfind(c.opening + kNotStored + " It said:\n", 0), 0u) << c.name << "\n" << e.message();
  }
}

TEST(DescribePushFailure, WhereTheWholeOutputIsKept) {
  struct Case {
    merge_path::PreservedLog stored;
    std::string sentence;
  };
  // The sentence names whichever places are set. The id goes into a shell command, so "x y" is
  // quoted there but not in the prose before it.
  const Case cases[] = {
      {{}, kNotStored},
      {{"a1b2", std::nullopt}, " Its whole output is artifact a1b2 — `korvel artifact cat a1b2`."},
      {{std::nullopt, "/run/gate-logs/feature/gate-0001.log"},
       " Its whole output is preserved at /run/gate-logs/feature/gate-0001.log."},
      {{"x y", "/l/gate-0002.log"},
       " Its whole output is artifact x y — `korvel artifact cat 'x y'`, and preserved at /l/gate-0002.log."},
  };
  for (const auto& c : cases) {
    const Error e = describe_push_failure(kSubject, rejected("no\n"), c.stored);
    EXPECT_EQ(e.message(), kSubject + " was rejected by the merge path: no." + c.sentence + " It said:\nno");
  }
}

TEST(DescribePushFailure, AMergePathThatWroteNothingIsToldByHowThePushEnded) {
  struct Case {
    PushOutcome push;
    std::string detail;
  };
  // Output of nothing but blanks counts as nothing written, and the exit status takes the place of
  // a reason. Several problems are joined with "; ".
  const Case cases[] = {
      {rejected(" \n", 1), "the push exited with status 1"},
      {rejected("", std::nullopt), "nothing was recorded about how the push itself ended"},
      {rejected("", 128, {"git push: reading its standard error failed: EIO", "other"}),
       "the push exited with status 128, and its output could not be read whole (git push: reading its standard error "
       "failed: EIO; other)"},
  };
  for (const auto& c : cases) {
    const Error e = describe_push_failure(kSubject, c.push, merge_path::PreservedLog{});
    EXPECT_EQ(e.kind(), ErrorKind::PushRejected);
    EXPECT_EQ(e.message(),
              kSubject + " was rejected by the merge path, and the merge path wrote nothing: " + c.detail + "." + kNotStored);
  }
}

TEST(DescribePushFailure, LongOutputIsQuotedByItsPrintableTail) {
  std::string output;
  for (int i = 0; output.size() < 10 * 1024; ++i) output += "remote: line " + std::to_string(i) + " \x1b[1mbold\n";
  const Error e = describe_push_failure(kSubject, rejected(output), merge_path::PreservedLog{});
  const std::string& m = e.message();
  const std::string marker = " It said:\n[…earlier output omitted; the whole of it is where this refusal says…]\n";
  const auto at = m.find(marker);
  ASSERT_NE(at, std::string::npos) << m;
  const std::string tail = m.substr(at + marker.size());
  EXPECT_EQ(tail.rfind("remote: line ", 0), 0u) << "the excerpt starts at a line start";
  EXPECT_EQ(tail.find('\x1b'), std::string::npos);
  EXPECT_NE(tail.find("\\u{001b}[1mbold"), std::string::npos);
  std::string raw = tail;  // the excerpt as the merge path wrote it
  // Undoes the escaping, 8 visible characters back to one byte, so the size limit below is
  // measured on raw bytes; the quoted tail itself may be longer.
  for (std::size_t p; (p = raw.find("\\u{001b}")) != std::string::npos;) raw.replace(p, 8, "\x1b");
  EXPECT_LE(raw.size(), 2048u);
  // The excerpt lacks the output's final newline, so the slice starts one byte further back and
  // the newline is added again.
  EXPECT_EQ(output.substr(output.size() - raw.size() - 1), raw + "\n");
}

TEST(BlankGoneWorktree, WholePathWordsGiveWayToTheNotice) {
  const std::filesystem::path w = "/tmp/run/wt";
  const std::string gone = "(gone with the publication worktree this ran in)";
  struct Case {
    std::string in;
    std::string want;
  };
  // A match runs from the worktree path to the end of its word: /tmp/run/wt/notes.txt goes whole
  // but the full stop after it stays. A space ends the word even inside quotes, which leaves " b'"
  // in the third case. The bytes e3 80 80 are the UTF-8 ideographic space and end a word too.
  const Case cases[] = {
      {"see /tmp/run/wt/notes.txt.", "see " + gone + "."},
      {"in `/tmp/run/wt` now", "in `" + gone + "` now"},
      {"at /tmp/run/wt.. and '/tmp/run/wt/a b'", "at " + gone + ".. and '" + gone + " b'"},
      {"(/tmp/run/wt), /tmp/run/wt;", "(" + gone + "), " + gone + ";"},
      {"/tmp/run/wt\xe3\x80\x80next", gone + "\xe3\x80\x80next"},
      {"no mention of /tmp/run/other", "no mention of /tmp/run/other"},
  };
  for (const auto& c : cases) EXPECT_EQ(blank_gone_worktree(c.in, w), c.want) << c.in;
  EXPECT_EQ(blank_gone_worktree("/tmp/run/wt stays", std::nullopt), "/tmp/run/wt stays");
  // An empty path has to count as no worktree, since an empty prefix would match any text.
  EXPECT_EQ(blank_gone_worktree("x", std::filesystem::path()), "x");
}

TEST(BlankGoneWorktree, AppliesToTheWholeRefusal) {
  const std::filesystem::path w = "/tmp/run/wt";
  // The stored path is matched as written, without resolving its "..". In the reason, the hook's
  // own full stop stays beside the one the sentence adds, hence two dots.
  const Error e = describe_push_failure(kSubject, rejected("hook ran in /tmp/run/wt.\n"),
                                        merge_path::PreservedLog{std::nullopt, "/tmp/run/wt/../gate-0001.log"}, w);
  EXPECT_EQ(e.message(), kSubject +
                             " was rejected by the merge path: hook ran in (gone with the publication worktree this ran "
                             "in).. Its whole output is preserved at (gone with the publication worktree this ran in). "
                             "It said:\nhook ran in (gone with the publication worktree this ran in).");
}

}  // namespace
}  // namespace korvel::publish
