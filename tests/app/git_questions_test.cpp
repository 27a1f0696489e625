// What status, session open and publish ask git, through the built program on a user's machine:
// a one-commit repository with a local bare origin, registered under local-direct with a pool of
// two slots, no GIT_ variable in the environment (any of them turns the in-process answers off)
// and the identity in a ~/.gitconfig of its own. A recording git stands first on PATH.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../git/driver.hpp"
#include "support/fixtures.hpp"

extern char** environ;

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::write_file;
using Env = std::map<std::string, std::optional<std::string>>;

std::string field(const std::string& json, const std::string& key) {
  const std::string marker = "\"" + key + "\":\"";
  auto at = json.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  return json.substr(at, json.find('"', at) - at);
}

std::string words(const git_test::FakeCall& c) { return "[" + c.dir + "] git " + c.line(); }

bool starts(const git_test::FakeCall& c, std::initializer_list<const char*> prefix) {
  std::size_t i = 0;
  for (const char* w : prefix)
    if (i >= c.args.size() || c.args[i++] != w) return false;
  return true;
}

// Questions whose answers nothing but a write changes.
bool read_only(const git_test::FakeCall& c) {
  for (auto prefix : std::vector<std::initializer_list<const char*>>{
           {"rev-parse"}, {"show-ref"}, {"log"}, {"diff"}, {"merge-base"}, {"for-each-ref"}, {"cat-file", "-e"},
           {"remote", "get-url"}, {"config", "--get"}, {"ls-remote"}, {"rev-list"}})
    if (starts(c, prefix)) return true;
  return starts(c, {"symbolic-ref"}) && c.args.size() <= 3 && c.args.back().rfind("refs/", 0) == 0 &&
         c.args[c.args.size() - 2].rfind("-", 0) == 0;
}

// Each read-only question that stands as an earlier one with no command that may write between.
std::vector<std::string> asked_again(const std::vector<git_test::FakeCall>& calls) {
  std::vector<std::string> again;
  std::map<std::string, bool> since_write;
  for (const auto& c : calls) {
    if (!read_only(c)) {
      since_write.clear();
      continue;
    }
    if (since_write[words(c)]) again.push_back(words(c));
    since_write[words(c)] = true;
  }
  return again;
}

class GitQuestions : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(user);
    write_file(user / ".gitconfig", "[user]\n\tname = Test Author\n\temail = author@example.com\n");
    // Nothing in the environment steers git, as on a user's machine.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      if (entry.rfind("GIT_", 0) == 0) env[entry.substr(0, entry.find('='))] = std::nullopt;
    }
    for (const auto& [name, value] : test_support::hermetic_git_env()) env[name] = std::nullopt;
    for (const char* unset : {"KORVEL_POOL", "KORVEL_OVERFLOW", "KORVEL_BRANCH_PREFIX", "KORVEL_BOUNDARY_DIAGNOSTICS",
                              "KORVEL_CHECK_SOURCE", "XDG_CONFIG_HOME"})
      env[unset] = std::nullopt;
    env["HOME"] = user.string();
    env["KORVEL_HOME"] = home.string();
    env["KORVEL_GH"] = "/bin/false";
    env["KORVEL_LOCK_TIMEOUT_SECONDS"] = "20";

    git(root.path(), {"init", "-q", "--bare", "-b", "main", origin.string()});
    git(root.path(), {"clone", "-q", origin.string(), work.string()});
    git(work, {"checkout", "-q", "-B", "main"});
    git(work, {"commit", "-q", "--allow-empty", "-m", "init"});
    git(work, {"push", "-q", "origin", "main"});
    must({"register", work.string()}, root.path());
    write_file(root / "rules.yml", "version: 4\ndefault: {publication: local-direct, approvals: none}\nrules: []\n");
    must({"rules", "apply", "--base", (root / "rules.yml").string()}, root.path());
    write_file(home / "workspaces.yml", "version: 1\ndefault:\n  pool: 2\n");
  }

  void git(const fs::path& dir, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    CmdResult r = test_support::run(argv, dir, env);
    ASSERT_EQ(r.exit_code, 0) << "git " << args[0] << ": " << r.err;
  }
  CmdResult korvel(const std::vector<std::string>& args, const fs::path& dir, const Env& extra = {}) const {
    std::vector<std::string> argv{KORVEL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    Env e = env;
    for (const auto& [k, v] : extra) e[k] = v;
    return test_support::run(argv, dir, e);
  }
  CmdResult must(const std::vector<std::string>& args, const fs::path& dir) const {
    CmdResult r = korvel(args, dir);
    EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
    return r;
  }
  // The program run with the recording git first on PATH; what it asked comes back.
  std::vector<git_test::FakeCall> asked(const std::vector<std::string>& args, const fs::path& dir,
                                        CmdResult* result = nullptr) {
    fs::remove(fake.log());
    Env e;
    for (const auto& [k, v] : fake.env()) e[k] = v;
    CmdResult r = korvel(args, dir, e);
    EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
    if (result) *result = r;
    return fake.calls();
  }

  struct Session {
    std::string token;
    fs::path worktree;
  };
  Session open(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"session", "open", "work"};
    args.insert(args.end(), extra.begin(), extra.end());
    CmdResult r = must(args, root.path());
    return {field(r.out, "token"), field(r.out, "worktree")};
  }
  void commit(const Session& s, const std::string& name) const {
    write_file(s.worktree / (name + ".txt"), name + "\n");
    git(s.worktree, {"add", "-A"});
    git(s.worktree, {"commit", "-q", "-m", "feat: " + name});
  }

  test_support::TempDir root{"korvel-questions"};
  fs::path user = root / "user", home = root / "home", origin = root / "origin.git", work = root / "work";
  Env env;
  git_test::FakeGit fake;
};

TEST_F(GitQuestions, StatusLeavesToGitOnlyWhatItsOwnReadersCannotAnswer) {
  Session landed = open();
  commit(landed, "landed");
  must({"publish", landed.token, "--title", "feat: landed"}, landed.worktree);
  Session held = open({"--pool", "0"});
  commit(held, "held");

  struct Case {
    const char* name;
    Session session;
  };
  for (const Case& c : {Case{"the work just landed", landed}, Case{"open work in a run clone", held}}) {
    SCOPED_TRACE(c.name);
    for (const char* json : {"", "--json"}) {
      std::vector<std::string> args{"status", c.session.token};
      if (*json) args.push_back(json);
      CmdResult answered;
      auto calls = asked(args, c.session.worktree, &answered);
      // The same report when every answer comes from git (a GIT_ variable turns the readers off).
      CmdResult by_git = korvel(args, c.session.worktree, {{"GIT_AUTHOR_NAME", "Test Author"}});
      EXPECT_EQ(answered.out, by_git.out);
      EXPECT_EQ(answered.err, by_git.err);
      EXPECT_EQ(asked_again(calls), std::vector<std::string>{});
      for (const auto& call : calls)
        for (auto prefix : std::vector<std::initializer_list<const char*>>{
                 {"rev-parse", "--is-inside-work-tree"}, {"rev-parse", "--git-path"}, {"show-ref"}, {"cat-file"},
                 {"merge-base", "--is-ancestor"}, {"remote"}, {"symbolic-ref"}})
          EXPECT_FALSE(starts(call, prefix)) << words(call);
      // A reference is read from the repository's files; only a tree looked up in a scratch store goes to git.
      for (const auto& call : calls)
        if (starts(call, {"rev-parse", "--verify"})) EXPECT_EQ(call.args[2].rfind("refs/", 0), std::string::npos) << words(call);
    }
  }
}

}  // namespace
}  // namespace korvel::app
