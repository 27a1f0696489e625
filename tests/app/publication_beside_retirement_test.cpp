// Retirement passes run while a session's publication runs, through the built program: the gh
// double holds the publication at a chosen host call, the passes run while it waits, and then it
// goes on. A pass keeps the branch until the publication ends; the publication records its
// landing, never pushes back or opens again what already landed, and the next open finds a place.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "records/json.hpp"
#include "support/command_world.hpp"
#include "workspace/session_store.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using records::Value;
using test_support::CmdResult;
using test_support::git;
using test_support::write_file;

struct Beside : test_support::HostedWorld {
  Beside() {
    build_world({.hosted_origin = true});
    quick_checks();
    write_file(home.path() / "rules.yml",
               "version: 4\ndefault: {publication: change-auto, approvals: none, drafts: {disabled: true}}\n"
               "rules: []\n");
    write_file(home.path() / "workspaces.yml", "version: 1\ndefault:\n  pool: 1\n");
  }

  CmdResult run_bounded(std::vector<std::string> args) const {
    args.insert(args.begin(), KORVEL_BINARY);
    return test_support::run_bounded(args, {std::chrono::seconds(90)}, {}, env);
  }
  std::future<CmdResult> start(std::vector<std::string> args) const {
    return std::async(std::launch::async, [this, args] { return run_bounded(args); });
  }

  // A session opened through the program in the pool's slot, its worktree carrying one commit,
  // and its owner gone: only what runs in it can hold it now.
  workspace::Record open_session(const std::string& file) {
    CmdResult opened = korvel({"session", "open", alias});
    EXPECT_EQ(opened.exit_code, 0) << opened.err;
    auto answer = records::parse_json(opened.out);
    EXPECT_TRUE(answer.ok()) << opened.out;
    if (!answer.ok()) return {};
    auto token = workspace::read_session_record(answer->find("token")->as_string());
    EXPECT_TRUE(token.ok());
    if (!token.ok()) return {};
    workspace::Record record = *token;
    EXPECT_TRUE(record.slot.has_value()) << opened.out;
    write_file(record.worktree / file, file + "\n");
    git(record.worktree, {"add", "-A"});
    git(record.worktree, {"commit", "-q", "-m", "feat: add " + file});
    record.owner_pid = 999999;
    record.owner_started = 1;
    EXPECT_TRUE(workspace::store_session_record(record).ok());
    return record;
  }

  // The host answers `args` once with `out`, only after `release` exists.
  void hold(const std::vector<std::string>& args, const std::string& out, const fs::path& release) {
    Value& state = gh.state();
    if (!state.find("script")) state.set("script", Value::array());
    Value entry = Value::object();
    Value list = Value::array();
    for (const auto& a : args) list.as_array().push_back(Value(a));
    entry.set("args", std::move(list));
    entry.set("exit", Value(static_cast<std::int64_t>(0)));
    entry.set("stdout", Value(out));
    entry.set("hang_seconds", Value(static_cast<std::int64_t>(60)));
    entry.set("hang_until", Value(release.string()));
    entry.set("times", Value(static_cast<std::uint64_t>(1)));
    state.find("script")->as_array().push_back(std::move(entry));
    gh.save();
  }
  // Waits (generously) until the host has been asked `args`.
  bool asked(const std::vector<std::string>& args, std::future<CmdResult>& running) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& call : gh.calls())
        if (call == args) return true;
      if (running.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) return false;
    }
    return false;
  }
  int host_calls(const std::string& verb) const {
    int n = 0;
    for (const auto& call : gh.calls())
      if (call.size() > 1 && call[0] == "pr" && call[1] == verb) ++n;
    return n;
  }
  // The janitor's loop: retirement passes and sweeps, each of which must succeed.
  void janitor(int rounds) const {
    for (int i = 0; i < rounds; ++i) {
      CmdResult passed = korvel({i % 2 == 0 ? "retire-finished" : "sweep"});
      EXPECT_EQ(passed.exit_code, 0) << passed.err;
    }
  }
};

// The host merges the change request at once; the publication is held after it saw the merge and
// before it recorded the landing, while the janitor runs.
TEST(BesideRetirement, APassKeepsTheBranchWhilePublishingLandsItAndTheNextOpenFindsAPlace) {
  Beside w;
  const workspace::Record record = w.open_session("a.txt");
  const std::string branch = "refs/heads/" + record.branch;
  const fs::path release = w.dir.path() / "release";
  const std::vector<std::string> merged_at = {"pr", "view", "1", "--repo", "o/n", "--json", "mergedAt"};
  w.hold(merged_at, R"({"mergedAt":"2026-12-16T21:00:00Z"})", release);

  auto publishing = w.start({"publish", record.token});
  ASSERT_TRUE(w.asked(merged_at, publishing)) << publishing.get().err;
  w.janitor(4);
  EXPECT_NE(Beside::rev(record.clone, branch), "") << "the branch stays while its publication runs";
  EXPECT_EQ(git(record.worktree, {"rev-parse", "--abbrev-ref", "HEAD"}), record.branch + "\n");
  write_file(release, "");
  CmdResult published = publishing.get();
  EXPECT_EQ(published.exit_code, 0) << published.err;
  EXPECT_EQ(published.out, "merged at https://github.com/o/n/pull/1\n");
  EXPECT_EQ(published.err.find("warning"), std::string::npos) << published.err;
  EXPECT_EQ(git(record.clone, {"log", "-1", "--format=%s", branch}), "chore: record the landing of " + record.branch + "\n")
      << "the landing is recorded on the branch";

  // Once the publication ended, the branch is retired, and the next session takes the slot.
  w.janitor(1);
  EXPECT_EQ(Beside::rev(record.clone, branch), "");
  CmdResult next = w.korvel({"session", "open", w.alias});
  EXPECT_EQ(next.exit_code, 0) << next.err;
}

// The first publication's merge is only armed; the host merges it while the publication published
// again is held after it read the change request still open, and the janitor runs meanwhile.
TEST(BesideRetirement, APublicationAgainAnswersNothingOnceTheRecordedChangeMerged) {
  Beside w;
  const workspace::Record record = w.open_session("b.txt");
  const std::string branch = "refs/heads/" + record.branch;
  w.env["KORVEL_CHECKS_TIMEOUT_SECONDS"] = "1";
  w.gh.script({"pr", "merge"}, 0, "", "", 0, true);
  CmdResult first = w.korvel({"publish", record.token});
  ASSERT_EQ(first.exit_code, 1) << first.err;
  ASSERT_NE(first.err.find("publishing the session again watches it"), std::string::npos) << first.err;
  w.gh.clear_scripts();
  const std::string pushed = Beside::rev(record.clone, branch);

  const fs::path release = w.dir.path() / "release";
  const std::vector<std::string> state = {"pr", "view", "1", "--repo", "o/n", "--json", "state,mergeCommit,headRefOid"};
  w.hold(state, R"({"state":"OPEN","mergeCommit":null,"headRefOid":")" + pushed + "\"}", release);
  auto again = w.start({"publish", record.token});
  ASSERT_TRUE(w.asked(state, again)) << again.get().err;
  CmdResult merged =
      test_support::run({w.gh.program().string(), "pr", "merge", "1", "--repo", "o/n", "--squash"}, {}, w.gh.env());
  ASSERT_EQ(merged.exit_code, 0) << merged.err;
  const std::string landed = Beside::rev(w.bare, "main");
  w.janitor(4);
  EXPECT_NE(Beside::rev(w.bare, branch), "") << "the branch stays on origin while its publication runs";
  write_file(release, "");
  CmdResult answered = again.get();
  EXPECT_EQ(answered.exit_code, 0) << answered.err;
  EXPECT_EQ(answered.out, "nothing to publish: the base already carries this branch's content\n");
  EXPECT_EQ(w.host_calls("create"), 1) << "no second change request";
  EXPECT_EQ(Beside::rev(w.bare, "main"), landed) << "nothing more landed on the base";

  w.janitor(1);
  EXPECT_EQ(Beside::rev(w.bare, branch), "") << "retired once the publication ended";
  CmdResult next = w.korvel({"session", "open", w.alias});
  EXPECT_EQ(next.exit_code, 0) << next.err;
}

// A change-open session published again after a person merged its change request answers the
// landing, the same whether or not another session reused its slot (and took the branch from the
// slot's clone) in between; the landing is recorded on the session's stream.
TEST(BesideRetirement, APublicationAgainAnswersTheLandingWhoeverReusedTheSlot) {
  for (const bool reused : {false, true}) {
    SCOPED_TRACE(reused ? "the slot reused" : "the slot as it was left");
    Beside w;
    write_file(w.home.path() / "rules.yml",
               "version: 4\ndefault: {publication: change-open, approvals: none, drafts: {disabled: true}}\n"
               "rules: []\n");
    const workspace::Record record = w.open_session("c.txt");
    CmdResult first = w.korvel({"publish", record.token});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    CmdResult merged =
        test_support::run({w.gh.program().string(), "pr", "merge", "1", "--repo", "o/n", "--squash"}, {}, w.gh.env());
    ASSERT_EQ(merged.exit_code, 0) << merged.err;
    const std::string landed = Beside::rev(w.bare, "main");
    if (reused) {
      const workspace::Record other = w.open_session("d.txt");
      ASSERT_EQ(other.clone, record.clone) << "the next session takes the same slot";
      ASSERT_EQ(Beside::rev(record.clone, "refs/heads/" + record.branch), "");
    }
    for (int call = 0; call < 2; ++call) {
      CmdResult again = w.korvel({"publish", record.token});
      EXPECT_EQ(again.exit_code, 0) << again.err;
      EXPECT_EQ(again.out, "nothing to publish: the base already carries this branch's content\n");
    }
    EXPECT_EQ(w.host_calls("create"), 1) << "no second change request";
    EXPECT_EQ(Beside::rev(w.bare, "main"), landed) << "nothing more landed on the base";
    const std::string journal = test_support::read_file(w.home.path() / "streams" / (record.token + ".ndjson"));
    std::size_t recorded = 0;
    for (auto at = journal.find(R"("kind":"change-merged")"); at != std::string::npos;
         at = journal.find(R"("kind":"change-merged")", at + 1))
      ++recorded;
    EXPECT_EQ(recorded, 1u) << journal;
  }
}

// What a retirement that ran inside a publication used to leave in a slot: the session finished,
// its branch gone from the slot clone, the worktree on a detached head above the landed work. A
// landing record there is korvel's own, so the next open goes to a free place and leaves the slot
// as it is; a commit a person made there keeps the slot too, and is named as work.
TEST(BesideRetirement, AnOpenPassesOverASlotHoldingOnlyAFinishedSessionsLandingRecord) {
  struct Row {
    const char* name;
    bool landing_record;  // else a commit of the person's own
  };
  for (const Row& row : {Row{"a landing record", true}, Row{"a person's commit", false}}) {
    SCOPED_TRACE(row.name);
    Beside w;
    const workspace::Record record = w.open_session("c.txt");
    CmdResult published = w.korvel({"publish", record.token});
    ASSERT_EQ(published.exit_code, 0) << published.err;
    const std::string merge = Beside::rev(w.bare, "main");
    git(record.worktree, {"checkout", "-q", "--detach"});
    if (row.landing_record) {
      git(record.worktree, {"commit", "-q", "--allow-empty", "-m",
                            "chore: record the landing of " + record.branch + "\n\nKorvel-Landed-Commit: " + merge});
    } else {
      write_file(record.worktree / "mine.txt", "mine\n");
      git(record.worktree, {"add", "-A"});
      git(record.worktree, {"commit", "-q", "-m", "feat: mine"});
    }
    const std::string left = Beside::rev(record.worktree, "HEAD");
    git(record.clone, {"update-ref", "-d", "refs/heads/" + record.branch});

    CmdResult next = w.korvel({"session", "open", w.alias});
    EXPECT_EQ(next.exit_code, 0) << next.err;
    if (!row.landing_record) {
      // The person's commit is work: the slot is kept, saying why, and the open goes elsewhere.
      EXPECT_NE(next.err.find("holds work its branch"), std::string::npos) << next.err;
    }
    EXPECT_NE(next.err.find("slot 1 at " + record.run_root.string() + " is left as it is"), std::string::npos)
        << next.err;
    auto answer = records::parse_json(next.out);
    ASSERT_TRUE(answer.ok()) << next.out;
    EXPECT_NE(answer->find("worktree")->as_string(), record.worktree.string()) << "another place";
    EXPECT_EQ(Beside::rev(record.worktree, "HEAD"), left) << "the slot is left as it was";
  }
}

}  // namespace
}  // namespace korvel::app
