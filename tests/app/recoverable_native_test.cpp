// `recoverable --all --json` answered in-process beside the same report with every repository
// question put to git (a GIT_ variable in the environment turns the in-process answers off; this
// one, git's children never see),
// over the branch shapes whose comparisons differ most: renames, binary files, mode changes,
// deletions and empty commits.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fixtures.hpp"
#include "support/session_world.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test_support::git;
using test_support::SessionWorld;
using test_support::write_file;

extern "C" char** environ;

test_support::CmdResult report(const SessionWorld& world, bool native) {
  // No GIT_ variable at all, as on a user's machine, so that the in-process answers are on.
  std::map<std::string, std::optional<std::string>> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string var(*e);
    if (var.rfind("GIT_", 0) == 0) env[var.substr(0, var.find('='))] = std::nullopt;
  }
  for (const auto& [name, value] : test_support::hermetic_git_env()) env[name] = std::nullopt;
  env["HOME"] = world.home.path().string();
  env["KORVEL_HOME"] = world.home.path().string();
  if (!native) env["GIT_NO_REPLACE_OBJECTS"] = "1";
  return test_support::run({KORVEL_BINARY, "recoverable", "--all", "--json"}, world.home.path(), env);
}

TEST(RecoverableNative, InProcessAnswersAreGitsAnswers) {
  SessionWorld world;
  const fs::path w = world.repo.work;
  write_file(w / "keep.txt", "one\ntwo\nthree\nfour\n");
  write_file(w / "tool.sh", "echo hi\n");
  write_file(w / "blob.bin", std::string("\0\1\2\3binary", 10));
  git(w, {"add", "-A"});
  git(w, {"commit", "-q", "-m", "feat: files"});
  git(w, {"push", "-q", "origin", "main"});
  auto on_branch = [&](const std::string& name, const std::vector<std::vector<std::string>>& steps) {
    git(w, {"checkout", "-q", "-b", name, "main"});
    for (const auto& s : steps) git(w, s);
    git(w, {"commit", "-q", "--allow-empty", "-m", "feat: " + name});
    git(w, {"checkout", "-q", "main"});
  };
  on_branch("renamed", {{"mv", "keep.txt", "kept.txt"}});
  on_branch("mode", {{"update-index", "--chmod=+x", "tool.sh"}, {"checkout", "--", "tool.sh"}});
  on_branch("deleted", {{"rm", "-q", "keep.txt"}});
  on_branch("empty", {});
  git(w, {"checkout", "-q", "-b", "binary", "main"});
  write_file(w / "blob.bin", std::string("\0\4\5\6other", 10));
  git(w, {"commit", "-q", "-am", "feat: binary"});
  git(w, {"checkout", "-q", "main"});
  // One that reached main by its content: its own commit beside a squash of it.
  git(w, {"checkout", "-q", "-b", "squashed", "main"});
  write_file(w / "s.txt", "s\n");
  git(w, {"add", "-A"});
  git(w, {"commit", "-q", "-m", "feat: squashed"});
  git(w, {"checkout", "-q", "main"});
  git(w, {"merge", "-q", "--squash", "squashed"});
  git(w, {"commit", "-q", "-m", "feat: squashed (#1)"});

  auto native = report(world, true);
  auto by_git = report(world, false);
  ASSERT_EQ(native.exit_code, 0) << native.err;
  ASSERT_EQ(by_git.exit_code, 0) << by_git.err;
  for (const std::string branch : {"renamed", "mode", "deleted", "empty", "binary", "squashed"})
    EXPECT_NE(native.out.find("\"branch\":\"" + branch + "\""), std::string::npos) << branch << "\n" << native.out;
  EXPECT_EQ(native.out, by_git.out);
}

}  // namespace
}  // namespace korvel
