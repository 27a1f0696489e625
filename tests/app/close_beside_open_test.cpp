// An agent's `session close` right after its own publication, while the next agent's open takes
// the slot back, through the built program: the close waits for that open and then says the
// session was already closed, or, past the lock time limit, names the process holding the slot.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/session_host.hpp"
#include "platform/process.hpp"
#include "records/json.hpp"
#include "support/fixtures.hpp"

namespace korvel::app {
namespace close_beside_open {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::SessionHost;
using test_support::str;
using test_support::write_file;

struct SlotWorld {
  SlotWorld() {
    host.env["KORVEL_POOL"] = "1";
    write_file(host.home.path() / "rules.yml",
               "version: 4\ndefault: {publication: local-direct, approvals: none, drafts: {disabled: true}}\n"
               "rules: []\n");
  }

  // A session in the slot whose publication landed its work and closed it.
  std::string published() {
    const records::Value opened = host.open();
    const fs::path worktree = str(opened, "worktree");
    write_file(worktree / "a.txt", "a\n");
    git(worktree, {"add", "-A"});
    git(worktree, {"commit", "-q", "-m", "feat: a"});
    CmdResult r = host.korvel({"publish", str(opened, "token"), "--term-scope-empty"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    slot_worktree = worktree;
    return str(opened, "token");
  }

  // The next agent's open, stopped while it holds the slot (giving the worktree back) until
  // `release` exists.
  platform::Child open_held_in_the_slot() {
    auto env = host.env;
    test_support::git_first_on_path(
        host.home.path() / "slow-bin",
        "#!/bin/sh\ncase \" $* \" in\n  *\" reset \"*)\n    if [ ! -e '" + reached.string() + "' ]; then\n      touch '" +
            reached.string() + "'\n      n=0\n      while [ ! -e '" + release.string() +
            "' ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n+1)); done\n    fi ;;\nesac\nexec '" +
            test_support::real_git() + "' \"$@\"\n",
        env);
    platform::ProcessSpec spec;
    spec.argv = {KORVEL_BINARY, "session", "open", host.work.string()};
    spec.env_overrides = env;
    spec.own_process_group = true;
    auto child = platform::spawn(spec);
    EXPECT_TRUE(child.ok()) << child.error().fmt();
    if (!child.ok()) return platform::Child();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(reached) && std::chrono::steady_clock::now() < until &&
           !child->wait_for(std::chrono::milliseconds(20))) {
    }
    EXPECT_TRUE(fs::exists(reached)) << "the open never took the slot";
    return std::move(*child);
  }

  SessionHost host;
  fs::path slot_worktree;
  fs::path reached = host.home.path() / "open-holds-the-slot";
  fs::path release = host.home.path() / "open-may-go-on";
};

TEST(CloseBesideOpen, ACloseAfterItsPublicationWaitsForTheNextOpenAndSaysItWasClosed) {
  SlotWorld w;
  const std::string token = w.published();
  ASSERT_EQ(str(w.host.record(token), "state"), "closed");
  platform::Child next = w.open_held_in_the_slot();

  auto close = std::async(std::launch::async, [&] { return w.host.korvel({"session", "close", token}); });
  // It waits while the open holds the slot.
  EXPECT_EQ(close.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
  write_file(w.release, "");

  EXPECT_EQ(next.wait().value, 0);
  const CmdResult closed = close.get();
  const std::string& err = closed.err;
  EXPECT_EQ(closed.exit_code, 0) << err;
  EXPECT_EQ(closed.out, token + " closed\n");
  EXPECT_NE(err.find("korvel: session " + token +
                     " was already closed, and slot 1 it worked in serves another session now, so nothing was left "
                     "to give back"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("occupied"), std::string::npos) << err;
  // The slot is the next session's, on its branch.
  EXPECT_NE(test_support::git_line(w.slot_worktree, {"rev-parse", "--abbrev-ref", "HEAD"}), "HEAD");
}

TEST(CloseBesideOpen, ACloseThatCannotWaitLongEnoughNamesTheProcessHoldingTheSlot) {
  SlotWorld w;
  const std::string token = w.published();
  platform::Child next = w.open_held_in_the_slot();

  auto env = w.host.env;
  env["KORVEL_LOCK_TIMEOUT_SECONDS"] = "1";
  CmdResult closed = test_support::run({KORVEL_BINARY, "session", "close", token}, {}, env);
  write_file(w.release, "");
  EXPECT_EQ(next.wait().value, 0);
  EXPECT_EQ(closed.exit_code, 2) << closed.out;
  EXPECT_EQ(closed.err.rfind("korvel: invalid input: session \"" + token + "\" is occupied by another process (pid=" +
                                 std::to_string(next.pid()) + "), which is resetting or removing the place it worked in",
                             0),
            0u)
      << closed.err;
  EXPECT_NE(closed.err.find("Nothing was done; once that process has ended, `korvel session close " + token +
                            "` closes it"),
            std::string::npos)
      << closed.err;

  // As it says: run again, it closes.
  CmdResult again = w.host.korvel({"session", "close", token});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(str(w.host.record(token), "state"), "closed");
}

}  // namespace close_beside_open
}  // namespace korvel::app
