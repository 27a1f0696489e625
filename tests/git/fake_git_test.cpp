// The runner against a fake `git` first on PATH, driven in a process of its own: time limits
// (also when a grandchild keeps the pipes), raw output bytes, and where the executable is found.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "git/driver.hpp"
#include "git/git_env.hpp"
#include "support/fixtures.hpp"

namespace korvel::git {
namespace {

using git_test::Driven;
using git_test::drive;
using git_test::EnvOverrides;
using git_test::FakeGit;
using git_test::hex;
using git_test::timed_out_after;
using test_support::RepoFixture;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test scripts the fake through FAKE_GIT_* variables, runs one git layer call in a child with
// drive(), then checks both the values the driver wrote and the calls the fake logged. Limits and
// PATH therefore change only in the child's environment, not in the test process.
class FakeGitRuns : public ::testing::Test {
 protected:
  // This must come before a test builds its environment, because FakeGit::env() reads this
  // process's PATH both to extend it and to find the real git.
  void SetUp() override { git_test::hermetic_process_env(); }

  // Kills the grandchild the fake recorded, if it is still there.
  static void end_grandchild(const fs::path& pid_file) {
    std::ifstream in(pid_file);
    long pid = 0;
    // A missing or empty pid file fails the read, so nothing is signalled. The check for a
    // positive pid matters because kill() with zero or a negative number addresses whole groups of
    // processes.
    if (in >> pid && pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
};

TEST_F(FakeGitRuns, TimeLimitEndsTheRunWithTheExactTextNamingTheVerbsVariable) {
  RepoFixture repo(false);
  FakeGit fake;
  // The setting and the bound differ where the text is normalised: " 0.5 " and "5e-1" both have to
  // be printed as 0.5.
  struct Case {
    std::vector<std::string> args;
    bool in_repo;
    const char* variable;
    const char* setting;  // as written in the environment
    const char* bound;    // as the message prints it
  };
  // The verb alone does not decide the limit: "worktree list" falls under the plain one and
  // "worktree add" under the hook one.
  const Case cases[] = {
      {{"status"}, true, "KORVEL_GIT_TIMEOUT", " 0.5 ", "0.5"},
      {{"worktree", "list"}, true, "KORVEL_GIT_TIMEOUT", "0.25", "0.25"},
      {{"push", "origin", "main"}, true, "KORVEL_GIT_HOOK_TIMEOUT", "0.25", "0.25"},
      {{"worktree", "add", "elsewhere"}, true, "KORVEL_GIT_HOOK_TIMEOUT", "0.3", "0.3"},
      // A hook verb without a directory still runs under the hook limit.
      {{"clone", "x", "y"}, false, "KORVEL_GIT_HOOK_TIMEOUT", "5e-1", "0.5"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += (line.empty() ? "" : " ") + a;
    SCOPED_TRACE(line);
    // A fresh log keeps the calls of an earlier case out of the check below; two cases share the
    // first word "worktree".
    fs::remove(fake.log());
    // The other limit is set too, to a value the message would show if it applied.
    bool hook = std::string(c.variable) == "KORVEL_GIT_HOOK_TIMEOUT";
    // The sleep of 30 seconds outlasts every limit here, so the run can only end early by being
    // stopped. If the wrong limit applied, the message would name the other variable and 5
    // seconds.
    EnvOverrides env = fake.env({{"FAKE_GIT_ONLY", line},
                                 {"FAKE_GIT_SLEEP", "30"},
                                 {c.variable, c.setting},
                                 {hook ? "KORVEL_GIT_TIMEOUT" : "KORVEL_GIT_HOOK_TIMEOUT", "5"}});
    std::vector<std::string> args = {"run", c.in_repo ? repo.work.string() : "-"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Driven d = drive(fake.dir(), args, env, 20s);
    // The driver itself ends normally. The timeout is an error value it reports, not a failure of
    // its process.
    ASSERT_EQ(d.status, 0);
    double elapsed = timed_out_after(d["error"], "git " + line, c.bound, c.variable);
    // timed_out_after() gives -1 for any text of another shape, so this lower bound also checks
    // the wording, the label and the variable. For a bound of 0.25 the elapsed time must lie from
    // 0.25 up to, but not including, 2.25.
    EXPECT_GE(elapsed, std::stod(c.bound)) << d["error"];
    EXPECT_LT(elapsed, std::stod(c.bound) + 2.0) << d["error"];
    EXPECT_LT(d.seconds, std::stod(c.bound) + 3.0);
    auto killed = fake.calls_of(c.args[0]);
    ASSERT_FALSE(killed.empty());
    const auto& call = killed.back();
    // The fake's end record is missing when it was killed, which leaves end_ns at its initial 0.
    EXPECT_EQ(call.end_ns, 0) << "the fake git was not stopped";
    EXPECT_FALSE(git_test::process_alive(call.pid));
  }
}

TEST_F(FakeGitRuns, HookVerbIsNotBoundByThePlainLimit) {
  RepoFixture repo(false);
  FakeGit fake;
  // The commit sleeps three times as long as the plain limit of 0.2 allows. It has to succeed
  // because that limit is not the one for a hook verb.
  Driven d = drive(fake.dir(), {"run", repo.work.string(), "commit", "--allow-empty", "-m", "slow"},
                   fake.env({{"FAKE_GIT_ONLY", "commit"}, {"FAKE_GIT_SLEEP", "0.6"}, {"KORVEL_GIT_TIMEOUT", "0.2"}}),
                   20s);
  ASSERT_EQ(d.status, 0);
  EXPECT_FALSE(d.has("error")) << d["error"];
  EXPECT_EQ(d["code"], "0");
}

TEST_F(FakeGitRuns, InvalidSettingFailsBeforeAnyChildStarts) {
  RepoFixture repo(false);
  FakeGit fake;
  Driven d = drive(fake.dir(), {"run", repo.work.string(), "status"}, fake.env({{"KORVEL_GIT_TIMEOUT", "ten"}}));
  EXPECT_EQ(d["error"], "KORVEL_GIT_TIMEOUT must be a number of seconds, not \"ten\"");
  // No log file reads as no calls, so this holds only if not even a helper git command was started
  // before the setting was rejected.
  EXPECT_TRUE(fake.calls().empty());
  // "-0" does parse as a number, unlike "ten", so it reaches the range check and gets the other
  // message.
  d = drive(fake.dir(), {"run", "-", "clone", "a", "b"}, fake.env({{"KORVEL_GIT_HOOK_TIMEOUT", "-0"}}));
  EXPECT_EQ(d["error"],
            "KORVEL_GIT_HOOK_TIMEOUT must be a finite number of seconds above zero, and short enough to be waited out "
            "from now, not \"-0\"");
  EXPECT_TRUE(fake.calls().empty());
}

// A pipe reaches end of file only when each process holding its write end has closed it. A
// grandchild that inherited the pipes keeps them open after git is gone, so a run that simply read
// to the end would wait for the grandchild too.
TEST_F(FakeGitRuns, GrandchildHoldingThePipesNeverHangsTheRun) {
  RepoFixture repo(false);
  FakeGit fake;
  struct Case {
    const char* name;
    bool writing;       // the grandchild writes to standard output all the time
    bool outlives;      // the fake itself sleeps past the limit
  };
  for (auto c : {Case{"quiet grandchild, git exits", false, false}, Case{"writing grandchild, git exits", true, false},
                 Case{"quiet grandchild, git times out", false, true},
                 Case{"writing grandchild, git times out", true, true}}) {
    SCOPED_TRACE(c.name);
    fs::path pid_file = fake.dir() / "grandchild.pid";
    // A pid left from the previous case could by now belong to another process, and
    // end_grandchild() would kill it.
    fs::remove(pid_file);
    EnvOverrides script = {{"FAKE_GIT_ONLY", "status"},
                           {"FAKE_GIT_GRANDCHILD", "20"},
                           {"FAKE_GIT_GRANDCHILD_PID", pid_file.string()},
                           {"FAKE_GIT_GRANDCHILD_WRITES", c.writing ? "1" : "0"},
                           {"FAKE_GIT_STDOUT_HEX", hex("ok\n")},
                           {"KORVEL_GIT_TIMEOUT", "0.5"}};
    if (c.outlives) script["FAKE_GIT_SLEEP"] = "30";
    // The grandchild lives 20 seconds and the driver is given 15, so a run that waits for the
    // pipes to close is killed here and shows up as a missing status.
    Driven d = drive(fake.dir(), {"run", repo.work.string(), "status"}, fake.env(script), 15s);
    // This comes before the assertions because a failed ASSERT returns from the test at once and
    // would leave the grandchild running.
    end_grandchild(pid_file);
    ASSERT_TRUE(d.status.has_value()) << "the run hung on the grandchild's pipes";
    EXPECT_LT(d.seconds, 5.0);
    if (c.outlives) {
      EXPECT_GE(timed_out_after(d["error"], "git status", "0.5", "KORVEL_GIT_TIMEOUT"), 0.5) << d["error"];
    } else {
      EXPECT_FALSE(d.has("error")) << d["error"];
      EXPECT_EQ(d["code"], "0");
      // This is a search, not an equality check, since a writing grandchild may add its own output
      // to the same pipe.
      EXPECT_NE(d["out"].find("ok\n"), std::string::npos);
    }
  }
}

TEST_F(FakeGitRuns, OutputThatIsNotUtf8BecomesEmptyText) {
  RepoFixture repo(false);
  FakeGit fake;
  struct Case {
    const char* name;
    std::string out, err;
    int code;
    bool out_valid, err_valid;
  };
  // The invalid rows each break a different UTF-8 rule: e2 82 is the euro sign without its last
  // byte, c0 af spells "/" in two bytes, ed a0 80 would be U+D800, and f4 90 80 80 would be
  // U+110000. The last row passes its length, 7, because a string built from a plain literal would
  // stop at the NUL.
  const Case cases[] = {
      {"Latin-1 on standard output", "caf\xe9\n", "", 0, false, true},
      {"bad standard error beside good output", "fine\n", "\xff\xfe", 3, true, false},
      {"truncated sequence", "\xe2\x82", "\xe2\x82\xac\n", 0, false, true},
      {"overlong form", "\xc0\xaf", "", 0, false, true},
      {"encoded surrogate", "\xed\xa0\x80", "", 0, false, true},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "", 0, false, true},
      {"valid multibyte text and a NUL", std::string("\xe2\x82\xac a\0b", 7), "", 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvOverrides script = {{"FAKE_GIT_ONLY", "status"}, {"FAKE_GIT_EXIT", std::to_string(c.code)}};
    // The bytes travel as hex because an environment variable cannot hold a NUL.
    if (!c.out.empty()) script["FAKE_GIT_STDOUT_HEX"] = hex(c.out);
    if (!c.err.empty()) script["FAKE_GIT_STDERR_HEX"] = hex(c.err);
    Driven d = drive(fake.dir(), {"run", repo.work.string(), "status"}, fake.env(script));
    ASSERT_FALSE(d.has("error")) << d["error"];
    EXPECT_EQ(d["code"], std::to_string(c.code));
    // Each stream is judged on its own: bad standard error leaves good standard output intact, and
    // the exit code is kept either way.
    EXPECT_EQ(d["out_valid"], c.out_valid ? "1" : "0");
    EXPECT_EQ(d["err_valid"], c.err_valid ? "1" : "0");
    EXPECT_EQ(d["out"], c.out_valid ? c.out : "");
    EXPECT_EQ(d["err"], c.err_valid ? c.err : "");
    EXPECT_EQ(d["problems"], "");
  }
  // A checked run whose standard error is unreadable quotes its standard output.
  Driven d = drive(fake.dir(), {"checked", repo.work.string(), "status"},
                   fake.env({{"FAKE_GIT_ONLY", "status"},
                             {"FAKE_GIT_STDOUT_HEX", hex("fine\n")},
                             {"FAKE_GIT_STDERR_HEX", hex("\xff")},
                             {"FAKE_GIT_EXIT", "3"}}));
  EXPECT_EQ(d["error"], "git status failed (exit 3): fine");
  // A history reader never reads output that is not UTF-8 as "no commits": a message is bytes.
  d = drive(fake.dir(), {"log-messages", repo.work.string(), "HEAD", "HEAD"},
            fake.env({{"FAKE_GIT_ONLY", "log"}, {"FAKE_GIT_STDOUT_HEX", hex(std::string(40, 'a') + std::string("\0caf\xe9\0\x1e", 7))}}));
  // The scripted record is a 40-character id, a NUL, the four bytes of the message, a NUL and the
  // byte 0x1e. The count of 1 shows the invalid byte did not drop the commit.
  EXPECT_FALSE(d.has("error")) << d["error"];
  EXPECT_EQ(d["count"], "1");
  // Nor is such a listing of unmerged paths "no conflicts": the path is listed as its bytes.
  d = drive(fake.dir(), {"conflicts", repo.work.string()},
            fake.env({{"FAKE_GIT_ONLY", "diff --name-only"}, {"FAKE_GIT_STDOUT_HEX", hex(std::string("caf\xe9.txt\0", 9))}}));
  EXPECT_FALSE(d.has("error")) << d["error"];
  EXPECT_EQ(d["paths"], "caf\xe9.txt");
  d = drive(fake.dir(), {"conflicts", repo.work.string()},
            fake.env({{"FAKE_GIT_ONLY", "diff --name-only"}, {"FAKE_GIT_STDOUT_HEX", hex(std::string("a\0b c\0", 6))}}));
  // The NULs separate the paths, so the space in "b c" stays part of a name. The driver joins
  // paths with 0x1f, and the literal is split in two because the "b" would otherwise be read as
  // part of the hex escape.
  EXPECT_EQ(d["paths"], "a\x1f" "b c");
}

TEST_F(FakeGitRuns, ExitCodesAreGivenBackNotJudged) {
  RepoFixture repo(false);
  FakeGit fake;
  for (int code : {1, 2, 128, 255}) {
    Driven d = drive(fake.dir(), {"run", repo.work.string(), "status"},
                     fake.env({{"FAKE_GIT_ONLY", "status"}, {"FAKE_GIT_EXIT", std::to_string(code)}}));
    EXPECT_FALSE(d.has("error")) << d["error"];
    EXPECT_EQ(d["code"], std::to_string(code));
    d = drive(fake.dir(), {"checked", repo.work.string(), "status"},
              fake.env({{"FAKE_GIT_ONLY", "status"}, {"FAKE_GIT_EXIT", std::to_string(code)}}));
    // With both streams empty, the message carries a placeholder where the output would be quoted.
    EXPECT_EQ(d["error"], "git status failed (exit " + std::to_string(code) + "): <no output>");
  }
}

TEST_F(FakeGitRuns, TheExecutableIsTheFirstRegularExecutableGitOnPath) {
  TempDir scratch;
  FakeGit fake;
  fs::create_directories(scratch / "a/git");  // a directory named git is skipped
  fs::create_directories(scratch / "b");
  write_file(scratch / "b/git", "#!/bin/sh\nexit 99\n");  // not executable: skipped
  ::chmod((scratch / "b/git").c_str(), 0644);
  fs::create_directories(scratch / "c");
  // A link counts as a regular file here because the lookup follows it. The second link, in d,
  // shows that the search stops at the first match.
  fs::create_symlink(git_test::tool("fake_git"), scratch / "c/git");
  fs::create_directories(scratch / "d");
  fs::create_symlink(git_test::tool("fake_git"), scratch / "d/git");
  EnvOverrides env = fake.env();
  env["PATH"] = (scratch / "a").string() + ":" + (scratch / "b").string() + ":" + (scratch / "c").string() + ":" +
                (scratch / "d").string();
  Driven d = drive(fake.dir(), {"locate"}, env);
  EXPECT_EQ(d["git"], (scratch / "c/git").string());
  // The run goes to the located program (the fake records it and hands over to the real git).
  d = drive(fake.dir(), {"run", "-", "version"}, env);
  EXPECT_EQ(d["code"], "0");
  EXPECT_EQ(d["out"].rfind("git version ", 0), 0u) << d["out"];
  EXPECT_EQ(fake.calls_of("version").size(), 1u);

  // A relative entry is made absolute against the working directory; an empty one means it.
  env["PATH"] = "rel/bin";
  fs::create_directories(scratch / "rel/bin");
  fs::create_symlink(git_test::tool("fake_git"), scratch / "rel/bin/git");
  // The working directory given to the child is what the relative entry is resolved against.
  d = drive(fake.dir(), {"locate"}, env, 10s, scratch.path());
  EXPECT_EQ(d["git"], (scratch / "rel/bin/git").string());
  // The leading colon makes the first entry empty, so the git in the working directory, c, has to
  // win over the one in d.
  env["PATH"] = ":" + (scratch / "d").string();
  d = drive(fake.dir(), {"locate"}, env, 10s, scratch / "c");
  // Both sides are normalised because the located path may keep a "." component from the empty
  // entry.
  EXPECT_EQ(fs::path(d["git"]).lexically_normal(), (scratch / "c/git").lexically_normal());

  // Nothing on PATH, or no PATH: the bare name, and a run says git is missing.
  fs::create_directories(scratch / "empty");
  env["PATH"] = (scratch / "empty").string();
  d = drive(fake.dir(), {"locate"}, env);
  EXPECT_EQ(d["git"], "git");
  d = drive(fake.dir(), {"run", scratch.path().string(), "status"}, env);
  EXPECT_EQ(d["error"], "cannot run git: No such file or directory (os error 2) (is git installed and on PATH?)");
  // PATH still holds no git here, yet the message blames the missing directory, so that check
  // takes precedence.
  d = drive(fake.dir(), {"run", (scratch / "gone").string(), "status"}, env);
  EXPECT_EQ(d["error"], "cannot run git status in " + (scratch / "gone").string() +
                            ": that directory does not exist, so nothing ran there — the checkout or worktree it names "
                            "has been removed");
  env["PATH"] = std::nullopt;
  d = drive(fake.dir(), {"locate"}, env);
  EXPECT_EQ(d["git"], "git");
}

TEST_F(FakeGitRuns, ALocalVariableListingThatIsNotNamesFailsTheHookVerb) {
  RepoFixture repo(false);
  FakeGit fake;
  fs::path hook = repo.work / ".git/hooks/pre-commit";
  write_file(hook, "#!/bin/sh\nexit 0\n");
  ::chmod(hook.c_str(), 0755);
  // The bad name sits between two good ones: a single invalid entry rejects the whole listing, and
  // the commit is never started.
  Driven d = drive(fake.dir(), {"run", repo.work.string(), "commit", "--allow-empty", "-m", "x"},
                   fake.env({{"FAKE_GIT_ONLY", "rev-parse --local-env-vars"},
                             {"FAKE_GIT_STDOUT_HEX", hex("GIT_DIR\n1bad\nGIT_WORK_TREE\n")}}));
  EXPECT_EQ(d["error"],
            "`git rev-parse --local-env-vars` listed \"1bad\", which is not an environment variable name; check which "
            "git is first on PATH");
  EXPECT_TRUE(fake.calls_of("commit").empty());
  // The failed run must not leave its shim directory behind in the repository.
  for (auto& e : fs::directory_iterator(repo.work / ".git")) {
    EXPECT_NE(e.path().filename().string().rfind("korvel-hooks-", 0), 0u) << e.path();
  }
  // No names at all is a list too: the shims unset nothing and the hook still runs.
  write_file(hook, "#!/bin/sh\necho ran > \"$(git rev-parse --show-toplevel)/../hook-ran\"\n");
  d = drive(fake.dir(), {"run", repo.work.string(), "commit", "--allow-empty", "-m", "x"},
            fake.env({{"FAKE_GIT_ONLY", "rev-parse --local-env-vars"}, {"FAKE_GIT_EXIT", "0"}}));
  EXPECT_EQ(d["code"], "0") << d["error"] << d["err"];
  // The hook finds its target through its own git call, so this file also shows that git inside
  // the hook resolved the right work tree.
  EXPECT_EQ(test_support::read_file(repo.dir / "hook-ran"), "ran\n");
}

TEST_F(FakeGitRuns, ShimsThatCannotBeMadeStopTheRunAndLeaveNothing) {
  RepoFixture repo(false);
  FakeGit fake;
  fs::remove_all(repo.work / ".git/hooks");  // the one hook below, no samples
  fs::path hook = repo.work / ".git/hooks/pre-commit";
  write_file(hook, "#!/bin/sh\nexit 0\n");
  ::chmod(hook.c_str(), 0755);
  // The shim directory git names lies under a directory that does not exist.
  fs::path nowhere = fake.dir() / "missing/korvel-hooks-x";
  Driven d = drive(fake.dir(), {"run", repo.work.string(), "commit", "--allow-empty", "-m", "x"},
                   fake.env({{"FAKE_GIT_ONLY", "rev-parse --git-path korvel-hooks-*"},
                             {"FAKE_GIT_STDOUT_HEX", hex(nowhere.string() + "\n")}}));
  EXPECT_EQ(d["error"], "cannot create the hook shims in " + nowhere.string() + ": No such file or directory (os error 2)");
  EXPECT_TRUE(fake.calls_of("commit").empty());
  // A shim directory whose shims cannot be written (their paths are too long) is removed again.
  fs::path deep = fake.dir() / "deep";
  while (deep.string().size() < 4096 - 16 - 200) deep /= std::string(200, 'd');
  // Pads the path so that the directory fits the 4096-byte path limit but a file in it does not.
  // If deep has 3900 characters, 175 are added after a slash, giving 4076; "/korvel-hooks-x" makes
  // 4091, and "/pre-commit" then makes 4102.
  deep /= std::string(4096 - 6 - deep.string().size() - 1 - 14, 'e');
  fs::create_directories(deep);
  fs::path shim_dir = deep / "korvel-hooks-x";
  ASSERT_LT(shim_dir.string().size(), 4096u);
  ASSERT_GT((shim_dir / "pre-commit").string().size(), 4095u);
  fs::remove(fake.log());
  d = drive(fake.dir(), {"run", repo.work.string(), "commit", "--allow-empty", "-m", "x"},
            fake.env({{"FAKE_GIT_ONLY", "rev-parse --git-path korvel-hooks-*"},
                      {"FAKE_GIT_STDOUT_HEX", hex(shim_dir.string() + "\n")}}));
  // An error about writing, not creating, shows that the shim directory did exist, so its absence
  // below means it was removed.
  EXPECT_EQ(d["error"], "cannot write the hook shim " + (shim_dir / "pre-commit").string() +
                            ": File name too long (os error 36)");
  EXPECT_FALSE(fs::exists(shim_dir));
  EXPECT_TRUE(fake.calls_of("commit").empty());
}

}  // namespace
}  // namespace korvel::git
