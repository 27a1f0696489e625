// `status TOKEN` answered in process, where a session's fork lies just below the base: what it
// reads is what the answer needs. A commit far down the base's history is made a FIFO in every
// object store that holds it, so a read of it never ends, and the report must end all the same.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fixtures.hpp"
#include "support/session_world.hpp"

namespace korvel::status_native_test {
namespace {

namespace fs = std::filesystem;
using test_support::git;
using test_support::SessionWorld;
using test_support::trimmed;
using test_support::write_file;


// The report run with no GIT_ variable (the in-process answers on), or with one (every
// repository question put to git), bounded in time.
test_support::CmdResult status(const SessionWorld& world, const std::string& token, bool native) {
  std::map<std::string, std::optional<std::string>> env;
  test_support::without_git_variables(env);
  env["HOME"] = world.home.path().string();
  env["KORVEL_HOME"] = world.home.path().string();
  env["KORVEL_GH"] = "/bin/false";
  if (!native) env["GIT_NO_REPLACE_OBJECTS"] = "1";
  test_support::RunLimits limits;
  limits.time = std::chrono::seconds(20);
  return test_support::run_bounded({KORVEL_BINARY, "status", token, "--json"}, limits, world.home.path(), env);
}

// A main of `length` commits on top of the fixture's own, by fast-import; the ids, oldest first.
std::vector<std::string> long_main(const fs::path& work, int length) {
  std::string stream;
  for (int i = 1; i <= length; ++i) {
    const std::string message = "feat: main " + std::to_string(i);
    const std::string content = "line " + std::to_string(i) + "\n";
    stream += "commit refs/heads/main\nmark :" + std::to_string(i) + "\ncommitter A <a@example.com> " +
              std::to_string(1700000000 + 60 * i) + " +0000\ndata " + std::to_string(message.size()) + "\n" +
              message + "\n";
    if (i == 1) stream += "from refs/heads/main^0\n";
    stream += "M 100644 inline m" + std::to_string(i % 7) + ".txt\ndata " + std::to_string(content.size()) + "\n" +
              content + "\n";
  }
  auto imported = test_support::run({"git", "fast-import", "--quiet"}, work, {}, stream);
  EXPECT_EQ(imported.exit_code, 0) << imported.err;
  // Loose objects, each a file of its own, so that one commit can be taken away alone.
  for (const auto& entry : fs::directory_iterator(work / ".git" / "objects" / "pack")) {
    if (entry.path().extension() != ".pack") continue;
    const fs::path moved = work / (entry.path().filename().string() + ".moved");
    fs::rename(entry.path(), moved);
    fs::remove(fs::path(entry.path()).replace_extension(".idx"));
    auto unpacked = test_support::run({"git", "unpack-objects", "-q"}, work, {}, test_support::read_file(moved));
    EXPECT_EQ(unpacked.exit_code, 0) << unpacked.err;
    fs::remove(moved);
  }
  git(work, {"reset", "-q", "--hard", "main"});
  std::string listed = git(work, {"rev-list", "--reverse", "main"});
  std::vector<std::string> ids;
  for (std::size_t at = 0; at + 40 <= listed.size(); at += 41) ids.push_back(listed.substr(at, 40));
  return ids;
}

// Every loose copy of `id` under `root` becomes a FIFO nobody writes; how many there were.
int make_unreadable(const fs::path& root, const std::string& id) {
  const fs::path leaf = fs::path(id.substr(0, 2)) / id.substr(2);
  int replaced = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() != "objects" || !it->is_directory()) continue;
    const fs::path object = it->path() / leaf;
    if (!fs::is_regular_file(object)) continue;
    fs::remove(object);
    EXPECT_EQ(::mkfifo(object.c_str(), 0444), 0) << object;
    ++replaced;
  }
  return replaced;
}

// A session cut from main whose clone borrows the checkout's objects, as a pool's clone does,
// holding one commit.
workspace::Record session_with_one_commit(SessionWorld& world, const std::string& token) {
  const auto session = world.lay_out(token, "korvel/" + token);
  write_file(session.clone / ".git" / "objects" / "info" / "alternates",
             (world.repo.work / ".git" / "objects").string() + "\n");
  write_file(session.worktree / "work.txt", "work\n");
  git(session.worktree, {"add", "-A"});
  git(session.worktree, {"commit", "-q", "-m", "feat: one line"});
  return session;
}

TEST(StatusNative, AForkJustBelowTheBaseReadsNoHistoryBelowIt) {
  SessionWorld world;
  const fs::path w = world.repo.work;
  const std::vector<std::string> main = long_main(w, 60);
  git(world.repo.origin, {"config", "transfer.unpackLimit", "100000"});
  git(w, {"push", "-q", "origin", "main"});
  const std::string token = "s-0000000000a1";
  session_with_one_commit(world, token);
  // The base moves one landing on, of the same subject (so the report weighs what the base lacks);
  // the checkout knows it, the session's clone not yet.
  world.repo.commit("landed.txt", "landed\n", "feat: one line");
  git(w, {"push", "-q", "origin", "main"});
  git(w, {"fetch", "-q", "origin"});

  auto by_git = status(world, token, false);
  ASSERT_EQ(by_git.exit_code, 0) << by_git.err;
  ASSERT_GT(make_unreadable(world.repo.dir.path(), main[5]) + make_unreadable(world.home.path(), main[5]), 0);
  auto native = status(world, token, true);
  ASSERT_FALSE(native.timed_out) << "the report read the base's history far below the fork";
  ASSERT_EQ(native.exit_code, 0) << native.err;
  EXPECT_EQ(native.out, by_git.out);
}

// The references a report does not ask about are not read: one of the remote's many heads, in
// the checkout and in the session's clone, is a FIFO whose reading would never end.
TEST(StatusNative, ReferencesTheReportDoesNotNeedAreNotRead) {
  SessionWorld world;
  const fs::path w = world.repo.work;
  git(w, {"fetch", "-q", "origin"});
  const std::string token = "s-0000000000a2";
  const auto session = session_with_one_commit(world, token);
  const std::string tip = trimmed(git(w, {"rev-parse", "HEAD"}));
  for (const fs::path& repo : {w, session.clone}) {
    for (int i = 1; i <= 20; ++i) git(repo, {"update-ref", "refs/remotes/origin/pr/" + std::to_string(i), tip});
  }
  auto by_git = status(world, token, false);
  ASSERT_EQ(by_git.exit_code, 0) << by_git.err;
  for (const fs::path& repo : {w, session.clone}) {
    const fs::path head = repo / ".git" / "refs" / "remotes" / "origin" / "pr" / "7";
    fs::remove(head);
    ASSERT_EQ(::mkfifo(head.c_str(), 0644), 0) << head;
  }
  auto native = status(world, token, true);
  ASSERT_FALSE(native.timed_out) << "the report read every reference of a repository";
  ASSERT_EQ(native.exit_code, 0) << native.err;
  EXPECT_EQ(native.out, by_git.out);
}

}  // namespace
}  // namespace korvel::status_native_test
