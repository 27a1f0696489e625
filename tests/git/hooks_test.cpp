#include "git/hooks.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>
#include <sstream>

#include "git/driver.hpp"
#include "git/git_env.hpp"
#include "git/git_text.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "git/runner.hpp"
#include "support/fixtures.hpp"

namespace korvel::git {
namespace {

using git_test::ScopedEnv;
using test_support::read_file;
using test_support::RepoFixture;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

class Hooks : public ::testing::Test {
 protected:
  void SetUp() override { git_test::hermetic_process_env(); }
  static void hook(const fs::path& repo, const std::string& name, const std::string& body, bool executable = true) {
    fs::path p = repo / ".git/hooks" / name;
    fs::create_directories(p.parent_path());
    write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), executable ? 0755 : 0644);
  }
  static bool shim_dirs_left(const fs::path& repo) {
    for (auto& e : fs::directory_iterator(repo / ".git")) {
      if (e.path().filename().string().rfind("korvel-hooks-", 0) == 0) return true;
    }
    return false;
  }
};

TEST_F(Hooks, ShimText) {
  EXPECT_EQ(shim_text({"GIT_DIR", "GIT_INDEX_FILE"}, "/r/it's/hook"),
            "#!/bin/sh\nunset GIT_DIR GIT_INDEX_FILE\nexec '/r/it'\\''s/hook' \"$@\"\n");
  EXPECT_EQ(shim_text({}, "/h"), "#!/bin/sh\nunset \nexec '/h' \"$@\"\n");
}

TEST_F(Hooks, InheritedConfigCount) {
  struct Case { const char* v; bool ok; std::uint64_t n; };
  for (auto c : {Case{nullptr, true, 0}, Case{"", true, 0}, Case{"+3", true, 3}, Case{"2", true, 2},
                 Case{"-1", false, 0}, Case{"3 ", false, 0}, Case{"+", false, 0}, Case{"99999999999999999999", false, 0}}) {
    ScopedEnv e("GIT_CONFIG_COUNT", c.v);
    auto r = inherited_config_count();
    ASSERT_EQ(r.ok(), c.ok) << (c.v ? c.v : "(unset)");
    if (c.ok) EXPECT_EQ(*r, c.n);
    else
      EXPECT_EQ(r.error().message(), std::string("GIT_CONFIG_COUNT is \"") + c.v +
                                         "\", which is not a count of configuration pairs and which git refuses too; "
                                         "unset it or set it to a whole number");
  }
}

TEST_F(Hooks, LocalEnvVarsAreNames) {
  auto names = local_env_vars();
  ASSERT_TRUE(names.ok());
  EXPECT_NE(std::find(names->begin(), names->end(), "GIT_DIR"), names->end());
}

TEST_F(Hooks, RunnableNeedsARegularExecutableFile) {
  TempDir dir;
  write_file(dir / "exec", "x");
  ::chmod((dir / "exec").c_str(), 0755);
  write_file(dir / "plain", "x");
  ::chmod((dir / "plain").c_str(), 0644);
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "exec", dir / "link");
  fs::create_symlink(dir / "nothing", dir / "dangling");
  fs::create_symlink(dir / "sub", dir / "dirlink");
  EXPECT_TRUE(*hook_is_runnable(dir / "exec"));
  EXPECT_TRUE(*hook_is_runnable(dir / "link"));
  EXPECT_FALSE(*hook_is_runnable(dir / "plain"));
  EXPECT_FALSE(*hook_is_runnable(dir / "sub"));
  EXPECT_FALSE(*hook_is_runnable(dir / "dangling"));
  EXPECT_FALSE(*hook_is_runnable(dir / "dirlink"));
  EXPECT_FALSE(*hook_is_runnable(dir / "missing"));
  std::vector<std::string> names;
  for (auto& h : runnable_hooks(dir.path())) names.push_back(h.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"exec", "link"}));
}

TEST_F(Hooks, NoHooksMeansNoShims) {
  RepoFixture repo(false);
  fs::remove_all(repo.work / ".git/hooks");
  auto s = prepare_hook_shims(repo.work);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->has_value());
  fs::create_directories(repo.work / ".git/hooks/only-a-dir");
  s = prepare_hook_shims(repo.work);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->has_value());
}

TEST_F(Hooks, ShimsInjectOneMoreConfigPair) {
  RepoFixture repo(false);
  hook(repo.work, "pre-commit", "exit 0\n");
  ScopedEnv e("GIT_CONFIG_COUNT", "2"), k0("GIT_CONFIG_KEY_0", "a.b"), v0("GIT_CONFIG_VALUE_0", "1"),
      k1("GIT_CONFIG_KEY_1", "c.d"), v1("GIT_CONFIG_VALUE_1", "2");
  auto s = prepare_hook_shims(repo.work);
  ASSERT_TRUE(s.ok()) << s.error().fmt();
  ASSERT_TRUE(s->has_value());
  const auto& pairs = (*s)->config_pairs;
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"GIT_CONFIG_COUNT", "3"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"GIT_CONFIG_KEY_2", "core.hooksPath"}));
  EXPECT_EQ(pairs[2].first, "GIT_CONFIG_VALUE_2");
  EXPECT_EQ(fs::path(pairs[2].second), (*s)->dir);
  auto st = fs::status((*s)->dir / "pre-commit");
  EXPECT_NE(st.permissions() & fs::perms::owner_exec, fs::perms::none);
  fs::remove_all((*s)->dir);
}

TEST_F(Hooks, HooksRunThroughShimsWithoutRepositoryVariables) {
  RepoFixture repo(false);
  hook(repo.work, "pre-commit", "env > \"$(git rev-parse --show-toplevel)/../hook-env\"\n");
  hook(repo.work, "commit-msg", "echo never > ../skipped\n", false);
  write_file(repo.work / "f.txt", "x");
  test_support::git(repo.work, {"add", "f.txt"});
  auto out = run_git_checked({"commit", "-m", "with hooks"}, repo.work);
  ASSERT_TRUE(out.ok()) << out.error().fmt();
  std::string env = read_file(repo.dir / "hook-env");
  EXPECT_EQ(env.find("GIT_INDEX_FILE="), std::string::npos) << env;
  EXPECT_NE(env.find("GIT_CONFIG_KEY_0=core.hooksPath"), std::string::npos);
  EXPECT_FALSE(fs::exists(repo.dir / "skipped"));
  EXPECT_FALSE(shim_dirs_left(repo.work));
}

TEST_F(Hooks, FailingHookFailsTheCommitAndLeavesNoShims) {
  RepoFixture repo(false);
  hook(repo.work, "pre-commit", "echo refused >&2; exit 1\n");
  auto out = run_git_checked({"commit", "--allow-empty", "-m", "x"}, repo.work);
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().message().find("refused"), std::string::npos);
  EXPECT_FALSE(shim_dirs_left(repo.work));
}

TEST_F(Hooks, SleepingHookIsKilledAtTheHookLimit) {
  RepoFixture repo(false);
  hook(repo.work, "pre-commit", "sleep 5\n");
  ScopedEnv t("KORVEL_GIT_HOOK_TIMEOUT", "0.5");
  auto start = std::chrono::steady_clock::now();
  auto out = run_git({"commit", "--allow-empty", "-m", "x"}, repo.work);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out.ok());
  const std::string& m = out.error().message();
  EXPECT_EQ(m.rfind("git commit --allow-empty -m x timed out after ", 0), 0u) << m;
  EXPECT_NE(m.find("s (bound 0.5s; raise it with KORVEL_GIT_HOOK_TIMEOUT)"), std::string::npos) << m;
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_FALSE(shim_dirs_left(repo.work));
}

TEST_F(Hooks, PlainCommandsUseThePlainLimit) {
  ScopedEnv t("KORVEL_GIT_TIMEOUT", "0.3");
  auto out = run_git({"-c", "alias.nap=!sleep 5", "nap"});
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().message().find("(bound 0.3s; raise it with KORVEL_GIT_TIMEOUT)"), std::string::npos);
}

TEST_F(Hooks, GrandchildHoldingTheOutputDoesNotHang) {
  auto start = std::chrono::steady_clock::now();
  auto out = run_git({"-c", "alias.bg=!sleep 5 & echo started", "bg"});
  ASSERT_TRUE(out.ok()) << out.error().fmt();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(Hooks, CommitMsgHookRunner) {
  TempDir dir;
  write_file(dir / "hook", "#!/bin/sh\nprintf 'caf\\351' ; echo no >&2; exit 1\n");
  ::chmod((dir / "hook").c_str(), 0755);
  HookCommand cmd{(dir / "hook").string(), {"msg"}, {}, {}};
  auto r = run_commit_msg_hook(cmd, dir.path(), "the commit-msg hook at x", dir / "hook");
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_EQ(r->code, 1);
  EXPECT_EQ(r->out, "caf\xe9");
  EXPECT_EQ(r->err, "no\n");

  write_file(dir / "slow", "#!/bin/sh\nsleep 5\n");
  ::chmod((dir / "slow").c_str(), 0755);
  ScopedEnv t("KORVEL_GIT_HOOK_TIMEOUT", "0.3");
  auto s = run_commit_msg_hook({(dir / "slow").string(), {}, {}, {}}, dir.path(), "the commit-msg hook at y", dir / "slow");
  ASSERT_FALSE(s.ok());
  EXPECT_GE(git_test::timed_out_after(s.error().message(), "the commit-msg hook at y", "0.3", "KORVEL_GIT_HOOK_TIMEOUT"),
            0.3)
      << s.error().message();

  // A hook that leaves a grandchild holding its output ends when the hook ends.
  write_file(dir / "bg", "#!/bin/sh\nsleep 5 &\necho done\n");
  ::chmod((dir / "bg").c_str(), 0755);
  auto start = std::chrono::steady_clock::now();
  auto bg = run_commit_msg_hook({(dir / "bg").string(), {}, {}, {}}, dir.path(), "the commit-msg hook at z", dir / "bg");
  ASSERT_TRUE(bg.ok()) << bg.error().fmt();
  EXPECT_EQ(bg->code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  write_file(dir / "noexec", "x");
  auto n = run_commit_msg_hook({(dir / "noexec").string(), {}, {}, {}}, dir.path(), "l", dir / "noexec");
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message().rfind("cannot run the commit-msg hook at " + (dir / "noexec").string() + ": ", 0), 0u);
}

TEST_F(Hooks, AHooksPathHoldingAQuoteRunsThroughItsShim) {
  RepoFixture repo(false);
  fs::path dir = repo.dir / "it's hooks";
  fs::create_directories(dir);
  write_file(dir / "pre-commit", "#!/bin/sh\necho ran > \"$(git rev-parse --show-toplevel)/../hook-ran\"\n");
  ::chmod((dir / "pre-commit").c_str(), 0755);
  test_support::git(repo.work, {"config", "core.hooksPath", dir.string()});
  auto out = run_git_checked({"commit", "--allow-empty", "-m", "quoted"}, repo.work);
  ASSERT_TRUE(out.ok()) << out.error().fmt();
  EXPECT_EQ(read_file(repo.dir / "hook-ran"), "ran\n");
  EXPECT_FALSE(shim_dirs_left(repo.work));
}

TEST_F(Hooks, TwoRunsAtOnceInOneCheckoutUseTwoShimDirectories) {
  RepoFixture repo;
  test_support::git(repo.work, {"branch", "one"});
  test_support::git(repo.work, {"branch", "two"});
  // Each pre-push notes the shim directories present while it runs, then lingers.
  hook(repo.work, "pre-push", "ls -d .git/korvel-hooks-* > ../seen-$$\nsleep 0.5\n");
  auto a = std::async(std::launch::async, [&] { return push_with_lease(repo.work, "refs/heads/one"); });
  auto b = std::async(std::launch::async, [&] { return push_with_lease(repo.work, "refs/heads/two"); });
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra.ok() && std::holds_alternative<PushAccepted>(*ra));
  ASSERT_TRUE(rb.ok() && std::holds_alternative<PushAccepted>(*rb));
  std::set<std::string> seen;
  std::size_t most = 0;
  for (auto& e : fs::directory_iterator(repo.dir.path())) {
    if (e.path().filename().string().rfind("seen-", 0) != 0) continue;
    std::istringstream lines(read_file(e.path()));
    std::size_t n = 0;
    for (std::string l; std::getline(lines, l);) seen.insert(l), ++n;
    most = std::max(most, n);
  }
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(most, 2u) << "the two pushes did not overlap";
  EXPECT_FALSE(shim_dirs_left(repo.work));
}

}  // namespace
}  // namespace korvel::git
