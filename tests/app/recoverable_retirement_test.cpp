// `korvel recoverable` asks retirement about every candidate branch: one whose work landed by a
// squash (no ancestry to find) is judged retirable and left out, and shown only with `--all`;
// unlanded work stays listed with the verdict that keeps it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/fixtures.hpp"
#include "support/session_world.hpp"
#include "workspace/session_store.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::write_file;

class RecoverableRetirement : public ::testing::Test {
 protected:
  void SetUp() override {
    git(work(), {"remote", "set-head", "origin", "main"});
    git(lander_dir.path(), {"clone", "-q", world.repo.origin.string(), lander().string()});
  }

  fs::path work() const { return world.repo.work; }
  fs::path lander() const { return lander_dir.path() / "lander"; }

  void work_on(const std::string& branch, bool push) {
    git(work(), {"checkout", "-q", "-b", branch, "main"});
    write_file(work() / (branch + ".txt"), "work on " + branch + "\n");
    git(work(), {"add", "-A"});
    git(work(), {"commit", "-q", "-m", "work on " + branch});
    if (push) git(work(), {"push", "-q", "origin", branch});
    git(work(), {"checkout", "-q", "main"});
  }

  // Lands the origin's branch on main by a squash and deletes it there, as a host does; the
  // checkout then learns of both.
  void squash_land(const std::string& branch) {
    git(lander(), {"fetch", "-q", "origin"});
    git(lander(), {"checkout", "-q", "-B", "main", "origin/main"});
    git(lander(), {"merge", "-q", "--squash", "origin/" + branch});
    git(lander(), {"commit", "-q", "-m", "Squashed " + branch});
    git(lander(), {"push", "-q", "origin", "main"});
    git(lander(), {"push", "-q", "origin", "--delete", branch});
    git(work(), {"fetch", "-q", "--prune", "origin"});
  }

  test_support::SessionWorld world;
  test_support::TempDir lander_dir{"korvel-lander"};
};

TEST_F(RecoverableRetirement, ASquashLandedBranchIsLeftOutAndShownWithAll) {
  work_on("squashed", true);
  squash_land("squashed");
  work_on("unlanded", false);

  CmdResult listed = world.korvel({"recoverable", "--json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out.find("\"branch\":\"squashed\""), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("{\"branch\":\"unlanded\""), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\"retirement\":{\"class\":\"keep\",\"reason\":\"unmerged-unique-commits\""),
            std::string::npos)
      << listed.out;

  CmdResult all = world.korvel({"recoverable", "--all", "--json"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  const auto squashed = all.out.find("{\"branch\":\"squashed\"");
  ASSERT_NE(squashed, std::string::npos) << all.out;
  const auto verdict = all.out.find("\"retirement\":{\"class\":\"retirable\",\"reason\":null,\"cause\":null,", squashed);
  ASSERT_NE(verdict, std::string::npos) << all.out;
  EXPECT_NE(all.out.find("\"branch\":\"squashed\",\"tip\":", verdict), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("\"proof\":{\"kind\":\"content-identical\",\"base_commit\":", verdict), std::string::npos)
      << all.out;
  EXPECT_NE(all.out.find("\"holders\":[{\"kind\":\"checkout\",\"location\":", verdict), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("{\"branch\":\"unlanded\""), std::string::npos) << all.out;

  CmdResult prose = world.korvel({"recoverable"});
  ASSERT_EQ(prose.exit_code, 0) << prose.err;
  EXPECT_EQ(prose.out.find("squashed  ["), std::string::npos) << prose.out;
  EXPECT_NE(prose.out.find("unlanded  ["), std::string::npos) << prose.out;
}

// A person pushes a branch to the origin's main as it is, by the origin's address, so the place
// that holds the branch never hears of it: the origin's main holds its tip, so it holds nothing
// beyond the base and is listed neither as preserved work nor, with --all, as work that may
// have landed.
TEST(RecoverableCarried, ABranchWhoseTipTheOriginsMainHoldsIsNotListedWhateverThePlaceLastFetched) {
  struct Row {
    const char* name;
    bool session;  // the branch is a session's, in its run clone; else the checkout's own
  };
  for (const Row row : {Row{"the checkout's branch", false}, Row{"a session's branch in its run clone", true}}) {
    SCOPED_TRACE(row.name);
    test_support::SessionWorld world;
    git(world.repo.work, {"remote", "set-head", "origin", "main"});
    fs::path place = world.repo.work;
    if (row.session) {
      workspace::Record record = world.lay_out("s-0123456789ab", "carried");
      place = record.worktree;
    } else {
      git(place, {"checkout", "-q", "-b", "carried", "main"});
    }
    write_file(place / "carried.txt", "carried\n");
    git(place, {"add", "-A"});
    git(place, {"commit", "-q", "-m", "feat: carried"});
    git(place, {"push", "-q", world.repo.origin.string(), "carried:main"});
    if (!row.session) git(place, {"checkout", "-q", "main"});
    for (const char* all : {"", "--all"}) {
      SCOPED_TRACE(all);
      std::vector<std::string> args{"recoverable", "--json"};
      if (*all) args.push_back(all);
      CmdResult r = world.korvel(args);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out.find("\"branch\":\"carried\""), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace korvel::app
