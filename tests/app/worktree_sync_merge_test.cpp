// A publication killed in its own catch-up merge, through the built program: the next publish
// concludes the merge it left, and status never advises a publish that a merge somebody else is
// making would stop.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "records/json.hpp"
#include "support/command_world.hpp"
#include "support/fixtures.hpp"

namespace korvel::app {
namespace killed_sync_merge {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::write_file;

void commit_all(const fs::path& dir, const std::string& message) {
  git(dir, {"add", "-A"});
  git(dir, {"commit", "-q", "-m", message});
}

class KilledSyncMerge : public test_support::CommandWorld {
 protected:
  void SetUp() override {
    build_world({.hosted_origin = true});
    quick_checks();
    write_rules("{publication: local-direct, approvals: none, base_merge: always}");
  }
  // origin's main moves on past where sessions cut their branches.
  void base_moves() const {
    git(work, {"checkout", "-q", "main"});
    write_file(work / "base.txt", "the base moved\n");
    commit_all(work, "feat: the base moved");
    git(work, {"push", "-q", bare.string(), "main"});
  }
  records::Value status_of(const std::string& token) const {
    CmdResult said = korvel({"status", token, "--json"});
    EXPECT_EQ(said.exit_code, 0) << said.out << said.err;
    auto parsed = records::parse_json(said.out);
    EXPECT_TRUE(parsed.ok()) << said.out;
    return parsed.ok() ? *parsed : records::Value::object();
  }
  static std::string next_command(const records::Value& status) {
    const records::Value* next = status.find("next");
    const records::Value* command = next ? next->find("command") : nullptr;
    return command && command->is_string() ? command->as_string() : std::string();
  }
  static bool merging(const fs::path& worktree) {
    return test_support::git_result(worktree, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}).exit_code == 0;
  }
};

TEST_F(KilledSyncMerge, TheNextPublishConcludesTheMergeItsKilledCatchUpLeft) {
  const std::string token = "s-00000000f001";
  const workspace::Record record = stored_session(token, "synced");
  base_moves();
  const std::string before = rev(bare, "refs/heads/main");
  // The catch-up merge as git leaves it stopped before its commit; then the publication is killed.
  const fs::path reached = dir.path() / "merging";
  test_support::git_first_on_path(
      dir.path() / "bin",
      "#!/bin/sh\nif [ ! -e '" + reached.string() + "' ]; then\n  case \" $* \" in\n    *\" merge --no-edit -m \"*)\n"
          "      '" + test_support::real_git() + "' \"$@\" --no-commit || exit $?\n      touch '" + reached.string() +
          "'\n      n=0\n      while kill -0 $PPID 2>/dev/null && [ $n -lt 1200 ]; do sleep 0.1; n=$((n+1)); done\n"
          "      exit 0 ;;\n  esac\nfi\nexec '" + test_support::real_git() + "' \"$@\"\n",
      env);
  platform::Child killed = started_until({"publish", token, "--term-scope-empty"}, [&] { return fs::exists(reached); });
  killed.kill_and_wait();
  ASSERT_TRUE(merging(record.worktree)) << "the publication was not killed in its merge";

  const std::string advised = next_command(status_of(token));
  EXPECT_EQ(advised, "korvel publish " + token);
  CmdResult published = korvel({"publish", token, "--term-scope-empty"});
  EXPECT_EQ(published.exit_code, 0) << published.out << published.err;
  EXPECT_FALSE(merging(record.worktree));
  EXPECT_EQ(landed_since(before).size(), 1u);
}

TEST_F(KilledSyncMerge, StatusDoesNotAdviseAPublicationThatASomebodysMergeStops) {
  const std::string token = "s-00000000f002";
  const workspace::Record record = stored_session(token, "resolving");
  base_moves();
  git(record.worktree, {"fetch", "-q", bare.string(), "+refs/heads/main:refs/remotes/origin/main"});
  git(record.worktree, {"merge", "-q", "--no-commit", "origin/main"});
  write_file(record.worktree / "base.txt", "somebody's own take\n");
  git(record.worktree, {"add", "base.txt"});

  const records::Value status = status_of(token);
  EXPECT_EQ(next_command(status), "") << records::to_compact(status);
  CmdResult published = korvel({"publish", token, "--term-scope-empty"});
  EXPECT_EQ(published.exit_code, 3) << published.out << published.err;
  EXPECT_TRUE(merging(record.worktree));
  EXPECT_EQ(test_support::read_file(record.worktree / "base.txt"), "somebody's own take\n");
}

}  // namespace killed_sync_merge
}  // namespace korvel::app
