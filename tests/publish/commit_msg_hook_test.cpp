// A title judged by the repository's own commit-msg hook: accepted without a runnable hook,
// refused with everything the hook said, and never leaving its message file behind.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "publish/commit_msg_hook.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace korvel::publish {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// Gives each test a fresh repository and a clean git environment. A test installs a hook script,
// has a subject judged, then compares the full error and looks for message files left in the git
// directory.
class CommitMsgHook : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [k, v] : test_support::hermetic_git_env()) env.set(k, v);
    // Clears any limit set outside, so only the test of the hanging hook runs with its own.
    env.set("KORVEL_GIT_HOOK_TIMEOUT", std::nullopt);
    // Symbolic links in the temporary path are resolved, because tests compare this path with ones
    // reported by the code and the hook.
    work = fs::canonical(repo.work);
  }

  // Writes the script as an executable file, replacing the previous hook, so one test can try
  // several in turn.
  void hook(const std::string& body, const fs::path& dir = {}) {
    const fs::path hooks = dir.empty() ? work / ".git" / "hooks" : dir;
    fs::create_directories(hooks);
    write_file(hooks / "commit-msg", "#!/bin/sh\n" + body);
    fs::permissions(hooks / "commit-msg", fs::perms::owner_all, fs::perm_options::add);
  }

  // Message files still in the git directory.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(work / ".git"))
      if (e.path().filename().string().rfind("korvel-commit-msg-", 0) == 0) out.push_back(e.path().string());
    return out;
  }

  Result<void> judge(const std::string& subject) { return judge_subject_with_commit_msg_hook(work, "topic", subject); }

  // Builds the complete expected message. The subject appears as the caller gave it, and the
  // hook's output comes last.
  static std::string refusal(const std::string& subject, int code, const std::string& said) {
    return "the repository's own commit-msg hook rejected the subject publishing topic would land, " + subject +
           " (exit " + std::to_string(code) +
           "). Reword the commit the subject comes from, or publish with an explicit title that satisfies it. The "
           "hook said:\n" +
           said;
  }

  // Declared before the repository, so it is destroyed after it and the environment is restored
  // last.
  test_support::ScopedEnv env;
  test_support::RepoFixture repo{false};
  fs::path work;
};

TEST_F(CommitMsgHook, WithoutARunnableHookEverySubjectIsAccepted) {
  EXPECT_TRUE(judge("anything").ok());
  // A directory in the hook's place also counts as no hook. It has to be removed before a file can
  // take that name.
  fs::create_directories(work / ".git" / "hooks" / "commit-msg");
  EXPECT_TRUE(judge("anything").ok());
  fs::remove_all(work / ".git" / "hooks" / "commit-msg");
  // The script would refuse any subject, so acceptance shows that it was not run.
  write_file(work / ".git" / "hooks" / "commit-msg", "#!/bin/sh\nexit 1\n");  // not executable
  EXPECT_TRUE(judge("anything").ok());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(CommitMsgHook, RefusalsCarryTheWholeOutput) {
  struct Case {
    const char* name;
    std::string script;
    int code;
    std::string said;
  };
  // Standard output comes before standard error with nothing between them, and the joined text is
  // trimmed at both ends: " out" and "err \n" give "outerr". A carriage return before a line feed
  // is dropped, while a lone one is spelled out. The byte \377 is not valid UTF-8 and becomes the
  // replacement character.
  const std::vector<Case> cases = {
      {"silent", "exit 1\n", 1, "<no output>"},
      {"blank output", "printf '  \\n\\t'\nexit 1\n", 1, "<no output>"},
      {"stdout then stderr, no separator", "printf ' out'\nprintf 'err \\n' >&2\nexit 3\n", 3, "outerr"},
      {"controls shown", "printf 'a\\033[31mb\\rc\\r\\nd'\nexit 2\n", 2, "a\\u{001b}[31mb\\u{000d}c\nd"},
      {"invalid UTF-8 replaced", "printf 'x\\377y'\nexit 255\n", 255, "x\xEF\xBF\xBDy"},
      {"repository-local variables cleared", "echo \"${GIT_INDEX_FILE-cleared}\"\nexit 1\n", 1, "cleared"},
  };
  // The script's ${GIT_INDEX_FILE-cleared} prints "cleared" only when the variable is unset, so a
  // value passed on to the hook would show up as this path.
  env.set("GIT_INDEX_FILE", "/nonexistent/index");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hook(c.script);
    auto r = judge("Fix the thing");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::GateFailed);
    EXPECT_EQ(r.error().message(), refusal("Fix the thing", c.code, c.said));
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(CommitMsgHook, TheMessageFileHoldsTheSubjectWithoutTrailingBlanks) {
  const fs::path seen = repo.dir / "seen";
  // The hook copies its message file, since the original is gone by the time judge returns.
  hook("cp \"$1\" '" + seen.string() + "'\ncat \"$1\"\nexit 1\n");
  auto r = judge("Fix it  ");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(read_file(seen), "Fix it\n");
  // The two trailing blanks are cut from the file alone; the refusal still quotes the subject with
  // them.
  EXPECT_EQ(r.error().message(), refusal("Fix it  ", 1, "Fix it"));

  hook("exit 0\n");
  EXPECT_TRUE(judge("Fix it").ok());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(CommitMsgHook, HooksPathIsHonouredAndTheMessageStaysInTheGitDirectory) {
  const fs::path elsewhere = repo.dir / "shared-hooks";
  const fs::path seen = repo.dir / "seen";
  // Saves the path the hook received, so the test can see where the message file was placed even
  // after its removal.
  hook("echo \"$1\" > '" + seen.string() + "'\necho refused\nexit 1\n", elsewhere);
  test_support::git(work, {"config", "core.hooksPath", elsewhere.string()});
  auto r = judge("Fix it");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), refusal("Fix it", 1, "refused"));
  // Removes the line break that echo added to the path.
  const fs::path message = read_file(seen).substr(0, read_file(seen).size() - 1);
  EXPECT_EQ(message.parent_path(), work / ".git");
  EXPECT_EQ(message.filename().string().rfind("korvel-commit-msg-", 0), 0u);
  EXPECT_TRUE(leftovers().empty());
}

// A hook that hangs is ended with what it started, at the limit and not when its children end.
TEST_F(CommitMsgHook, AHangingHookIsEndedWithItsChildrenAtTheLimit) {
  env.set("KORVEL_GIT_HOOK_TIMEOUT", "0.3");
  // The background sleep inherits the hook's output. Ending the shell alone would leave that
  // output open for 30 seconds, and a reader waiting for its end would be held up.
  hook("sleep 30 &\nsleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  auto r = judge("Fix it");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  // A timeout is no judgement on the subject, so its kind differs from the GateFailed of a
  // refusal.
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  const std::string hook_path = (work / ".git" / "hooks" / "commit-msg").string();
  // The time actually taken varies, so the text is matched up to that point and the bound is
  // looked for separately.
  EXPECT_EQ(r.error().message().rfind("the commit-msg hook at " + hook_path + " timed out after ", 0), 0u)
      << r.error().message();
  EXPECT_NE(r.error().message().find("(bound 0.3s; raise it with KORVEL_GIT_HOOK_TIMEOUT)"), std::string::npos);
  // Ten seconds leaves room for a slow machine, yet is far below the 30 that waiting for the
  // children would take.
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace korvel::publish
