// A session whose worktree has another branch checked out than its own, published through the
// built program: the refusal says which branch is there and what puts the session's back, and
// once that is done as printed the publication lands.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/session_host.hpp"
#include "records/json.hpp"
#include "support/fixtures.hpp"

namespace korvel::app {
namespace publish_moved_branch {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::SessionHost;
using test_support::str;
using test_support::write_file;

// The text between the back quotes that follow `after` in `text`; empty when there is none.
std::string quoted_after(const std::string& text, const std::string& after) {
  const auto at = text.find(after + " `");
  if (at == std::string::npos) return {};
  const auto open = at + after.size() + 1;
  const auto close = text.find('`', open + 1);
  return close == std::string::npos ? std::string() : text.substr(open + 1, close - open - 1);
}

TEST(PublishMovedBranch, ARenamedOrSwitchedBranchIsNamedWithWhatPutsItBack) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& worktree)> move;
    const char* says;       // what the refusal says, after the worktree's path
    const char* way_back;   // the words before the printed command
  };
  const std::vector<Row> rows = {
      {"renamed with git branch -m",
       [](const fs::path& wt) { git(wt, {"branch", "-m", "my-name"}); },
       " now has the branch \"my-name\" checked out, and the session's branch \"", "give it back its name with"},
      {"switched to another branch",
       [](const fs::path& wt) { git(wt, {"switch", "-q", "-c", "my-name"}); },
       " now has the branch \"my-name\" checked out, not the session's branch \"", "Switch it back with"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SessionHost host;
    host.env["KORVEL_POOL"] = "1";
    write_file(host.home.path() / "rules.yml",
               "version: 4\ndefault: {publication: local-direct, approvals: none, drafts: {disabled: true}}\n"
               "rules: []\n");
    const records::Value opened = host.open();
    const std::string token = str(opened, "token");
    const fs::path worktree = str(opened, "worktree");
    write_file(worktree / "a.txt", "a\n");
    git(worktree, {"add", "-A"});
    git(worktree, {"commit", "-q", "-m", "feat: a"});
    row.move(worktree);
    const std::string main_before = test_support::rev_of(host.repo.origin, "refs/heads/main");

    CmdResult refused = host.korvel({"publish", token, "--term-scope-empty"});
    EXPECT_EQ(refused.exit_code, 2) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("the worktree " + worktree.string() + " of session \"" + token + "\"" + row.says +
                               str(opened, "branch") + "\""),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.err.find("Not a valid object name"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("then publish it again with `korvel publish " + token + "`"), std::string::npos)
        << refused.err;
    EXPECT_EQ(test_support::rev_of(host.repo.origin, "refs/heads/main"), main_before);

    const std::string back = quoted_after(refused.err, row.way_back);
    ASSERT_FALSE(back.empty()) << refused.err;
    EXPECT_EQ(test_support::run({"sh", "-c", back}, {}, host.env).exit_code, 0) << back;
    CmdResult published = host.korvel({"publish", token, "--term-scope-empty"});
    EXPECT_EQ(published.exit_code, 0) << published.err;
    EXPECT_NE(published.out.find("merged at origin/main"), std::string::npos) << published.out;
    EXPECT_EQ(host.git_out(host.repo.origin, {"show", "main:a.txt"}), "a");
  }
}

}  // namespace publish_moved_branch
}  // namespace korvel::app
