// How `status` names the places that hold a session's branch, through the built program: a pool
// slot's clone is a slot's, named by the session on that branch; a run clone is its session's.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/session_host.hpp"
#include "records/json.hpp"
#include "support/fixtures.hpp"

namespace korvel::app {
namespace slot_status {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::SessionHost;
using test_support::str;
using test_support::write_file;

TEST(SlotStatus, ASlotSessionsCopyIsNamedAsItsSlotsClone) {
  struct Row {
    const char* pool;
    const char* named;  // how the clone is named, with the token after it
  };
  for (const Row row : {Row{"1", "clone of pool slot 1, session "}, Row{"0", "run clone of session "}}) {
    SCOPED_TRACE(row.pool);
    SessionHost host;
    host.env["KORVEL_POOL"] = row.pool;
    // An earlier session of the slot, closed: its clone is the same one.
    const records::Value earlier = host.open();
    ASSERT_EQ(host.korvel({"session", "close", str(earlier, "token")}).exit_code, 0);
    const records::Value opened = host.open();
    const std::string token = str(opened, "token");
    const fs::path worktree = str(opened, "worktree");
    write_file(worktree / "a.txt", "a\n");
    git(worktree, {"add", "-A"});
    git(worktree, {"commit", "-q", "-m", "feat: a"});

    CmdResult r = host.korvel({"status", token});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string clone = (worktree.parent_path() / "clone").string();
    EXPECT_NE(r.out.find("    " + clone + " (" + row.named + token + ")\n"), std::string::npos) << r.out;
    if (std::string(row.pool) == "1") {
      EXPECT_EQ(r.out.find("run clone"), std::string::npos) << r.out;
    }
  }
}

}  // namespace slot_status
}  // namespace korvel::app
