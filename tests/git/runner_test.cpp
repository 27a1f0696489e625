/*
 * Runs real git commands in throwaway repositories to pin down how the runner starts git, limits
 * its time and reports the result. Timeout settings go from environment text through
 * parse_timeout_value to a duration or to an error with exact wording. A git command that ran
 * gives an output with its exit code, even a nonzero one; the checked variant turns such a code
 * into an error. The table of Windows paths is plain text work and starts no git.
 */
#include "git/runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "git/git_env.hpp"
#include "git/git_text.hpp"
#include "git/read_cache.hpp"
#include "platform/process.hpp"
#include "support/fixtures.hpp"

namespace korvel::git {
namespace {

using namespace std::chrono_literals;
using git_test::ScopedEnv;
using test_support::RepoFixture;
using test_support::TempDir;
namespace fs = std::filesystem;

class Runner : public ::testing::Test {
 protected:
  void SetUp() override { git_test::hermetic_process_env(); }
};

TEST_F(Runner, TimeoutDefaults) {
  // A null value stands for an unset variable, so a value in the surrounding environment cannot
  // hide the defaults.
  ScopedEnv a("KORVEL_GIT_TIMEOUT", nullptr), b("KORVEL_GIT_HOOK_TIMEOUT", nullptr);
  EXPECT_EQ(*timeout_setting(TimeoutKind::Plain), std::chrono::nanoseconds(600s));
  EXPECT_EQ(*timeout_setting(TimeoutKind::Hook), std::chrono::nanoseconds(5400s));
}

TEST_F(Runner, TimeoutValuesThatParse) {
  struct Case { const char* raw; std::chrono::nanoseconds want; };
  // Blanks around the number, a plus sign, an exponent and a missing digit on one side of the
  // point are accepted. 1e9 s is 1e18 ns, which still fits a signed 64-bit count.
  for (auto c : {Case{" 90 ", 90s}, Case{"1e3", 1000s}, Case{"0.25", 250ms}, Case{"+2", 2s}, Case{".5", 500ms},
                 Case{"1.", 1s}, Case{"1e9", 1000000000s}}) {
    auto r = parse_timeout_value("KORVEL_GIT_TIMEOUT", c.raw);
    ASSERT_TRUE(r.ok()) << c.raw;
    EXPECT_EQ(*r, c.want) << c.raw;
  }
}

TEST_F(Runner, TimeoutValuesOutOfRange) {
  // nan and inf count as numbers, so they get the range message and not the parse message. 1e-12 s
  // is less than one nanosecond, and 1e10 s is 1e19 ns, above the signed 64-bit limit of about
  // 9.2e18.
  for (const char* raw : {"0", "-5", "-0", "nan", "inf", "1e-12", "1e30", "-inf", "1e10", "18446744073709551616"}) {
    auto r = parse_timeout_value("KORVEL_GIT_TIMEOUT", raw);
    ASSERT_FALSE(r.ok()) << raw;
    EXPECT_EQ(r.error().message(),
              std::string("KORVEL_GIT_TIMEOUT must be a finite number of seconds above zero, and short enough to be "
                          "waited out from now, not \"") + raw + "\"");
  }
}

TEST_F(Runner, TimeoutValuesThatDoNotParse) {
  for (const char* raw : {"ten", "", "1s", "nan(1)", "+"}) {
    auto r = parse_timeout_value("KORVEL_GIT_HOOK_TIMEOUT", raw);
    ASSERT_FALSE(r.ok()) << raw;
    EXPECT_EQ(r.error().message(), std::string("KORVEL_GIT_HOOK_TIMEOUT must be a number of seconds, not \"") + raw + "\"");
  }
  // A quote inside the value is escaped in the message, so it is clear where the quoted text ends.
  ScopedEnv e("KORVEL_GIT_TIMEOUT", "a\"b");
  EXPECT_EQ(timeout_setting(TimeoutKind::Plain).error().message(),
            "KORVEL_GIT_TIMEOUT must be a number of seconds, not \"a\\\"b\"");
}

TEST_F(Runner, HookVerbs) {
  // For worktree the second word decides: add checks files out and can run a hook, list cannot.
  EXPECT_TRUE(is_hook_verb({"worktree", "add", "x"}));
  EXPECT_FALSE(is_hook_verb({"worktree", "list"}));
  for (const char* v : {"push", "clone", "merge", "commit", "rebase", "checkout"}) EXPECT_TRUE(is_hook_verb({v}));
  EXPECT_FALSE(is_hook_verb({"fetch"}));
  EXPECT_FALSE(is_hook_verb({}));
}

TEST_F(Runner, RunsGitAndCapturesOutput) {
  RepoFixture repo(false);
  auto out = run_git({"rev-parse", "HEAD"}, repo.work);
  ASSERT_TRUE(out.ok()) << out.error().fmt();
  EXPECT_EQ(out->code, 0);
  EXPECT_EQ(out->out, repo.head() + "\n");
  auto bad = run_git({"rev-parse", "--verify", "nope"}, repo.work);
  ASSERT_TRUE(bad.ok());
  EXPECT_NE(bad->code, 0);
}

TEST_F(Runner, CheckedRunMessages) {
  RepoFixture repo(false);
  // --quiet silences git, which forces the placeholder for a failure with no text on either
  // stream.
  auto r = run_git_checked({"rev-parse", "--verify", "--quiet", "nope"}, repo.work);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "git rev-parse --verify --quiet nope failed (exit 1): <no output>");
  GitOutput o;
  // Blank stderr counts as no text, so the trimmed stdout is used. Once stderr has text, it wins
  // over stdout.
  o.err = "  \n";
  o.out = " out ";
  EXPECT_EQ(failure_detail(o), "out");
  o.err = "err";
  EXPECT_EQ(failure_detail(o), "err");
}

TEST_F(Runner, NonUtf8OutputBecomesEmpty) {
  RepoFixture repo(false);
  // The byte 0xff never occurs in UTF-8, so this output cannot be valid. Instead of partial text
  // the caller gets an empty string, and out_valid tells it from output that really was empty.
  repo.commit("raw.bin", "caf\xe9\xff");
  auto out = run_git({"show", "HEAD:raw.bin"}, repo.work);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->code, 0);
  EXPECT_EQ(out->out, "");
  EXPECT_FALSE(out->out_valid);
}

TEST_F(Runner, MissingDirectoryIsNamed) {
  TempDir tmp;
  auto r = run_git({"status"}, tmp.path() / "gone");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "cannot run git status in " + (tmp.path() / "gone").string() +
                                     ": that directory does not exist, so nothing ran there — the checkout or worktree "
                                     "it names has been removed");
}

TEST_F(Runner, ParentRepositoryVariablesDoNotLeak) {
  RepoFixture a(false), b(false);
  // The extra commit makes the two heads differ; otherwise an answer from repository a could pass
  // for b's.
  b.commit("other.txt", "x");
  ScopedEnv d("GIT_DIR", (a.work / ".git").c_str());
  ScopedEnv w("GIT_WORK_TREE", a.work.c_str());
  auto out = run_git({"rev-parse", "HEAD"}, b.work);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(trimmed_text(out->out), b.head());
}

TEST_F(Runner, ExtraEnvironmentIsGiven) {
  RepoFixture repo(false);
  auto out = run_git({"var", "GIT_AUTHOR_IDENT"}, repo.work, {{"GIT_AUTHOR_NAME", "Someone Else"}});
  ASSERT_TRUE(out.ok());
  EXPECT_NE(out->out.find("Someone Else"), std::string::npos);
}

TEST_F(Runner, AlternatesEnvironment) {
  EXPECT_TRUE(alternates_env(std::nullopt, std::nullopt).empty());
  // The colon separates entries in this variable, so a path that contains one cannot be listed and
  // is dropped.
  EXPECT_TRUE(alternates_env(fs::path("/a:b"), std::nullopt).empty());
  auto e = alternates_env(fs::path("/p"), fs::path("/x"));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].first, "GIT_ALTERNATE_OBJECT_DIRECTORIES");
  // The second argument is listed before the first.
  EXPECT_EQ(e[0].second, "/x:/p");
  // An extra store holding the separator would split in two as well: it is left out too.
  e = alternates_env(fs::path("/p"), fs::path("/x:y"));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].second, "/p");
}

TEST_F(Runner, GitPathJoinsRelativeAnswers) {
  RepoFixture repo(false);
  auto p = git_path(repo.work, "hooks");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, repo.work / ".git/hooks");
}

TEST(VerbatimPrefix, OnlyAPlainDrivePathLosesIt) {
  // The prefix with drive and backslash is 7 characters, so 253 letters bring the verbatim path to
  // exactly 260, which still loses its prefix. The case with one more letter, 261, keeps it.
  const std::string long_name(260 - std::string(R"(\\?\C:\)").size(), 'a');
  struct Case {
    std::string path;
    std::string ordinary;  // what is handed on; the path itself when it keeps its prefix
  };
  const Case cases[] = {
      {R"(\\?\C:\work\repo)", R"(C:\work\repo)"},
      {R"(\\?\d:\work\repo\)", R"(d:\work\repo\)"},
      {R"(\\?\C:\)", R"(C:\)"},
      {R"(\\?\C:\work\répo.git)", R"(C:\work\répo.git)"},
      {R"(\\?\C:\work\COM0\LPT10\console)", R"(C:\work\COM0\LPT10\console)"},
      {R"(\\?\C:\work\com1.tar.gz)", R"(C:\work\com1.tar.gz)"},  // the stem ends at the last dot
      {R"(\\?\C:\)" + long_name, R"(C:\)" + long_name},
      // Kept: reserved device names, whatever their case, extension or trailing blanks.
      {R"(\\?\C:\work\con.txt)", R"(\\?\C:\work\con.txt)"},
      {R"(\\?\C:\work\Nul)", R"(\\?\C:\work\Nul)"},
      {R"(\\?\C:\work\lpt9 .log)", R"(\\?\C:\work\lpt9 .log)"},
      {R"(\\?\C:\work\aux\x)", R"(\\?\C:\work\aux\x)"},
      // Kept: names Windows would read otherwise.
      {R"(\\?\C:\work\name.)", R"(\\?\C:\work\name.)"},
      {R"(\\?\C:\work\name )", R"(\\?\C:\work\name )"},
      {R"(\\?\C:\work\.\repo)", R"(\\?\C:\work\.\repo)"},
      {R"(\\?\C:\work\..\repo)", R"(\\?\C:\work\..\repo)"},
      {R"(\\?\C:\work\\repo)", R"(\\?\C:\work\\repo)"},
      {R"(\\?\C:\work/repo)", R"(\\?\C:\work/repo)"},
      {R"(\\?\C:\work\a:b)", R"(\\?\C:\work\a:b)"},
      {R"(\\?\C:\work\a*b)", R"(\\?\C:\work\a*b)"},
      {R"(\\?\C:\work\a"b)", R"(\\?\C:\work\a"b)"},
      {"\\\\?\\C:\\work\\a\tb", "\\\\?\\C:\\work\\a\tb"},
      {"\\\\?\\C:\\work\\\xff", "\\\\?\\C:\\work\\\xff"},
      {R"(\\?\C:\)" + long_name + "a", R"(\\?\C:\)" + long_name + "a"},
      // Kept: verbatim UNC and device paths, and everything that is not a verbatim path.
      {R"(\\?\UNC\server\share\repo)", R"(\\?\UNC\server\share\repo)"},
      {R"(\\?\Volume{0c1b2a3d}\repo)", R"(\\?\Volume{0c1b2a3d}\repo)"},
      {R"(\\?\1:\repo)", R"(\\?\1:\repo)"},
      {R"(\\.\C:\repo)", R"(\\.\C:\repo)"},
      {R"(C:\work\repo)", R"(C:\work\repo)"},
      {"/home/user/work/repo", "/home/user/work/repo"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strip_verbatim_prefix_text(c.path), c.ordinary) << c.path;
    EXPECT_EQ(strip_verbatim_prefix(fs::path(c.path)), fs::path(c.ordinary)) << c.path;
  }
}

TEST_F(Runner, LocatesGitOnPath) {
  const std::string& g = platform::locate_git();
  // Either the bare name, left for the system to look up, or a full path. A relative path would
  // depend on the working directory of each run.
  EXPECT_TRUE(g == "git" || fs::path(g).is_absolute());
}

}  // namespace
}  // namespace korvel::git
