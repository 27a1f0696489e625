// Nothing destroyed, through the built program: each case below once ended with a command exiting
// 0 while a commit, a branch or a session someone still used was gone. Real git, local bare
// origins; nothing reaches a remote host.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/session_host.hpp"
#include "records/json.hpp"
#include "support/command_world.hpp"
#include "support/fixtures.hpp"

namespace korvel::app {
namespace work_kept {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::git_result;
using test_support::SessionHost;
using test_support::str;
using test_support::write_file;

constexpr std::int64_t kLongAgo = 1000000000;  // 2001

using test_support::age_tree;
using test_support::set_time;

struct World {
  SessionHost host;

  std::string rev(const fs::path& dir, const std::string& what) const {
    return test_support::rev_of(dir, what);
  }
  std::string commit(const fs::path& dir, const std::string& message) const {
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", message});
    return rev(dir, "HEAD");
  }
  CmdResult korvel(std::vector<std::string> args) const { return host.korvel(std::move(args)); }
  // The same command run by a shell that ends right after it, as an agent's one-off command line
  // would: the process that asked for the session is gone once the command returns.
  CmdResult korvel_from_a_passing_shell(std::vector<std::string> args) const {
    args.insert(args.begin(), KORVEL_BINARY);
    return test_support::run_from_a_passing_shell(args, {}, host.env);
  }
  records::Value parsed(const CmdResult& r) const {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto v = records::parse_json(r.out);
    EXPECT_TRUE(v.ok()) << r.out;
    return v.ok() ? *v : records::Value();
  }
  std::string work_text() const { return host.work.string(); }
};

// ---- a retirement proof must compare every path the branch's commits changed

struct UndoneCase {
  const char* name;
  // Makes, on topic (after its first commit landed by squash), the commit that undoes part of it.
  std::function<void(const fs::path& work)> undo;
};

TEST(WorkKept, ACommitUndoingPartOfALandedSquashKeepsTheBranch) {
  const UndoneCase cases[] = {
      {"a file the landed commit added is removed again",
       [](const fs::path& work) { git(work, {"rm", "-q", "b.txt"}); }},
      {"a line the landed commit changed is changed back",
       [](const fs::path& work) { write_file(work / "c.txt", "one\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const fs::path& work = w.host.work;
    write_file(work / "c.txt", "one\n");
    w.commit(work, "base: c");
    git(work, {"push", "-q", "origin", "main"});
    git(work, {"switch", "-q", "-c", "topic"});
    write_file(work / "a.txt", "a\n");
    write_file(work / "b.txt", "b\n");
    write_file(work / "c.txt", "two\n");
    w.commit(work, "feat: a, b and c");
    git(work, {"push", "-q", "origin", "topic"});
    git(work, {"switch", "-q", "main"});
    git(work, {"merge", "-q", "--squash", "topic"});
    w.commit(work, "feat: a, b and c (#1)");
    git(work, {"push", "-q", "origin", "main"});
    git(work, {"switch", "-q", "topic"});
    c.undo(work);
    const std::string fix = w.commit(work, "fix: undo part of it");
    git(work, {"push", "-q", "origin", "topic"});
    git(work, {"switch", "-q", "main"});

    CmdResult r = w.korvel({"retire", "topic", "--repo", w.work_text()});
    EXPECT_EQ(r.err.find("retired"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(w.rev(work, "refs/heads/topic"), fix) << r.out << r.err;
    EXPECT_EQ(w.rev(w.host.repo.origin, "refs/heads/topic"), fix) << r.out << r.err;

    CmdResult finished = w.korvel({"retire-finished"});
    EXPECT_EQ(w.rev(w.host.repo.origin, "refs/heads/topic"), fix) << finished.out << finished.err;
  }
}

// A branch whose later commits only restate what landed is still retired, and says what it compared.
TEST(WorkKept, ABranchWhoseEveryChangedPathLandedIsStillRetired) {
  World w;
  const fs::path& work = w.host.work;
  git(work, {"switch", "-q", "-c", "topic"});
  write_file(work / "a.txt", "a\n");
  write_file(work / "tmp.txt", "scratch\n");
  w.commit(work, "feat: a with a scratch file");
  git(work, {"rm", "-q", "tmp.txt"});
  w.commit(work, "chore: drop the scratch file");
  git(work, {"push", "-q", "origin", "topic"});
  git(work, {"switch", "-q", "main"});
  git(work, {"merge", "-q", "--squash", "topic"});
  w.commit(work, "feat: a (#2)");
  git(work, {"push", "-q", "origin", "main"});

  CmdResult r = w.korvel({"retire", "topic", "--repo", w.work_text()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("content-identical — every path its commits changed reads the same on"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(w.rev(w.host.repo.origin, "refs/heads/topic"), "");
}

// ---- names git reads as revisions are no branch names

TEST(WorkKept, ABranchNamedLikeARevisionIsRefusedAtOpen) {
  World w;
  struct Case {
    const char* name;
    const char* said;
  } cases[] = {
      {"HEAD", "is a name git reads as a revision before any branch of that name"},
      {"@", "is a name git reads as a revision before any branch of that name"},
      {"refs/heads/x", "is a name git reads as a revision before any branch of that name"},
      {"ORIG_HEAD", "is a name git reads as a revision before any branch of that name"},
      {"-x", "reads as an option, not as a branch name"},
  };
  const std::string before = git(w.host.work, {"for-each-ref", "--format=%(refname)", "refs/heads/"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CmdResult r = w.korvel({"session", "open", w.work_text(), std::string("--branch=") + c.name});
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(std::string("korvel: invalid input: \"") + c.name + "\" " + c.said), std::string::npos) << r.err;
    EXPECT_EQ(git(w.host.work, {"for-each-ref", "--format=%(refname)", "refs/heads/"}), before);
  }
  EXPECT_FALSE(fs::exists(w.host.home.path() / "sessions") && !fs::is_empty(w.host.home.path() / "sessions"));
}

// ---- a session an agent still uses is neither forgotten, given away nor retired

struct HeldCase {
  const char* name;
  bool owner_stays;       // opened by this (still running) process rather than by a shell that ended
  bool worked_in_lately;  // its worktree written inside the sweep's floor
  bool kept;
};

TEST(WorkKept, ASessionInUseIsNeitherForgottenNorGivenAway) {
  const HeldCase cases[] = {
      {"the agent that opened it still runs", true, false, true},
      {"its shell ended but its worktree was written just now", false, true, true},
      {"its shell ended and nothing was written for long", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    std::vector<std::string> open{"session", "open", w.work_text(), "--pool", "1"};
    const records::Value first = w.parsed(c.owner_stays ? w.korvel(open) : w.korvel_from_a_passing_shell(open));
    const std::string token = str(first, "token");
    const fs::path worktree = str(first, "worktree");
    ASSERT_FALSE(token.empty());
    if (!c.worked_in_lately) {
      age_tree(worktree, kLongAgo);
      const std::string admin = w.host.git_out(worktree, {"rev-parse", "--absolute-git-dir"});
      age_tree(admin, kLongAgo);
    }
    set_time(w.host.record_path(token), kLongAgo);
    // A korvel command on the session writes its stream: that is use too, so it is aged with the rest.
    const fs::path stream = w.host.home.path() / "streams" / (token + ".ndjson");
    if (fs::exists(stream)) set_time(stream, kLongAgo);

    CmdResult swept = w.korvel({"sweep"});
    ASSERT_EQ(swept.exit_code, 0) << swept.err;
    EXPECT_EQ(fs::exists(w.host.record_path(token)), c.kept) << swept.out;
    if (!c.kept) continue;
    EXPECT_EQ(str(w.host.record(token), "state"), "open");

    // A second agent in turn is placed elsewhere: the first one's worktree stays as it left it.
    write_file(worktree / "mine.txt", "the first agent's work\n");
    const records::Value second = w.parsed(w.korvel(open));
    EXPECT_NE(str(second, "worktree"), worktree.string());
    EXPECT_TRUE(fs::exists(worktree / "mine.txt"));
    EXPECT_EQ(w.host.git_out(worktree, {"rev-parse", "--abbrev-ref", "HEAD"}), str(first, "branch"));
  }
}

TEST(WorkKept, RetireFinishedLeavesALandedBranchAnOpenSessionContinues) {
  World w;
  const fs::path& work = w.host.work;
  git(work, {"switch", "-q", "-c", "followup"});
  write_file(work / "f.txt", "f\n");
  const std::string landed = w.commit(work, "feat: f");
  git(work, {"push", "-q", "origin", "followup"});
  git(work, {"switch", "-q", "main"});
  git(work, {"merge", "-q", "--ff-only", "followup"});
  git(work, {"push", "-q", "origin", "main"});
  git(work, {"branch", "-q", "-D", "followup"});

  const records::Value opened = w.host.open({"--branch", "followup"});
  const fs::path worktree = str(opened, "worktree");
  ASSERT_FALSE(worktree.empty());
  CmdResult r = w.korvel({"retire-finished"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(w.rev(w.host.repo.origin, "refs/heads/followup"), landed) << r.out << r.err;
  EXPECT_EQ(w.host.git_out(worktree, {"rev-parse", "--abbrev-ref", "HEAD"}), "followup");
  EXPECT_EQ(str(w.host.record(str(opened, "token")), "state"), "open");
}

// ---- work the removal test must see

// A bare repository with one commit on main, to be a submodule's remote.
fs::path library_origin(const fs::path& dir) {
  const fs::path seed = dir / "lib-seed";
  fs::create_directories(seed);
  git(seed, {"init", "-q", "-b", "main"});
  write_file(seed / "lib.txt", "lib\n");
  git(seed, {"add", "-A"});
  git(seed, {"commit", "-q", "-m", "lib"});
  const fs::path bare = dir / "lib.git";
  git(dir, {"clone", "-q", "--bare", seed.string(), bare.string()});
  return bare;
}

// A repository of its own at `dir` holding one commit nothing else has.
void repository_with_a_commit(const fs::path& dir) {
  fs::create_directories(dir);
  git(dir, {"init", "-q", "-b", "main"});
  write_file(dir / "own.txt", "only here\n");
  git(dir, {"add", "-A"});
  git(dir, {"commit", "-q", "-m", "only here"});
}

struct SlotCase {
  const char* name;
  // Lays, in an idle slot (its worktree detached and clean), work only the slot holds.
  std::function<void(World& w, const fs::path& slot)> lay;
};

TEST(WorkKept, PoolPruneKeepsASlotHoldingWorkNoBranchShows) {
  const SlotCase cases[] = {
      {"a repository inside an ignored directory of the worktree",
       [](World&, const fs::path& slot) {
         write_file(slot / "clone" / ".git" / "info" / "exclude", "vendor/\n");
         repository_with_a_commit(slot / "worktree" / "vendor" / "dep");
       }},
      {"a repository beside the clone and the worktree",
       [](World&, const fs::path& slot) { repository_with_a_commit(slot / "notes"); }},
      {"a submodule's repository kept in the worktree's git directory",
       [](World& w, const fs::path& slot) {
         const fs::path wt = slot / "worktree";
         const fs::path bare = library_origin(w.host.repo.dir.path());
         git(wt, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", bare.string(), "lib"});
         write_file(wt / "lib" / "more.txt", "unpushed\n");
         git(wt / "lib", {"add", "-A"});
         git(wt / "lib", {"commit", "-q", "-m", "unpushed in the submodule"});
         // The worktree itself back as it was: only the submodule's repository holds the commit.
         git(wt, {"reset", "-q", "--hard"});
         fs::remove_all(wt / "lib");
         fs::remove(wt / ".gitmodules");
         ASSERT_EQ(git(wt, {"status", "--porcelain"}), "");
       }},
      {"a locked worktree whose directory is away",
       [](World& w, const fs::path& slot) {
         const fs::path away = w.host.repo.dir.path() / "usb" / "wt";
         git(slot / "clone", {"worktree", "add", "-q", "--detach", away.string()});
         write_file(away / "away.txt", "on the stick\n");
         w.commit(away, "made on the stick");
         git(slot / "clone", {"worktree", "lock", away.string()});
         fs::remove_all(away);
       }},
      {"a commit only the worktree's reflog leads to, after a reset",
       [](World& w, const fs::path& slot) {
         const fs::path wt = slot / "worktree";
         write_file(wt / "reset.txt", "reset away\n");
         w.commit(wt, "soon reset away");
         git(wt, {"reset", "-q", "--hard", "HEAD~1"});
       }},
      {"a commit left behind by a switch away from a detached HEAD",
       [](World& w, const fs::path& slot) {
         const fs::path wt = slot / "worktree";
         write_file(wt / "left.txt", "left behind\n");
         w.commit(wt, "left behind");
         git(wt, {"checkout", "-q", "--detach", "HEAD~1"});
       }},
      {"a tag the origin no longer carries though the last fetch said it did",
       [](World& w, const fs::path& slot) {
         const fs::path& work = w.host.work;
         git(work, {"switch", "-q", "-c", "gone"});
         write_file(work / "gone.txt", "gone\n");
         w.commit(work, "feat: soon gone");
         git(work, {"push", "-q", "origin", "gone"});
         git(slot / "clone", {"fetch", "-q", "origin"});
         git(slot / "clone", {"tag", "kept", "origin/gone"});
         git(work, {"switch", "-q", "main"});
         git(work, {"push", "-q", "origin", "--delete", "gone"});
         git(work, {"branch", "-q", "-D", "gone"});
         git(work, {"fetch", "-q", "--prune", "origin"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const records::Value opened = w.host.open({"--pool", "1"});
    const fs::path slot = fs::path(str(opened, "worktree")).parent_path();
    ASSERT_EQ(w.korvel({"session", "close", str(opened, "token")}).exit_code, 0);
    c.lay(w, slot);
    CmdResult pruned = w.korvel({"pool", "prune", w.work_text()});
    EXPECT_EQ(pruned.exit_code, 0) << pruned.err;
    EXPECT_EQ(pruned.out.find("removed slot"), std::string::npos) << pruned.out;
    EXPECT_TRUE(fs::exists(slot / "clone")) << pruned.out;
  }
}

TEST(WorkKept, SessionCloseKeepsASubmodulesUnpushedCommit) {
  World w;
  const records::Value opened = w.host.open();
  const fs::path wt = str(opened, "worktree");
  const fs::path bare = library_origin(w.host.repo.dir.path());
  git(wt, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", bare.string(), "lib"});
  write_file(wt / "lib" / "more.txt", "unpushed\n");
  const std::string inner = w.commit(wt / "lib", "unpushed in the submodule");
  const std::string module_dir = w.host.git_out(wt / "lib", {"rev-parse", "--absolute-git-dir"});
  w.commit(wt, "chore: the library as a submodule");

  CmdResult closed = w.korvel({"session", "close", str(opened, "token")});
  EXPECT_NE(closed.exit_code, 0) << closed.out;
  EXPECT_NE(closed.err.find("none of its remotes holds"), std::string::npos) << closed.err;
  EXPECT_EQ(git_result(w.host.repo.dir.path(), {"--git-dir=" + module_dir, "cat-file", "-e", inner + "^{commit}"}).exit_code, 0);
}

// A run root a closed session left, with a repository two levels down: the next open's pruning
// of abandoned run roots leaves it.
TEST(WorkKept, OpenTimePruningKeepsARunRootHoldingARepository) {
  World w;
  const records::Value opened = w.host.open();
  const fs::path root = fs::path(str(opened, "worktree")).parent_path();
  ASSERT_EQ(w.korvel({"session", "close", str(opened, "token")}).exit_code, 0);
  ASSERT_TRUE(fs::exists(root / "clone"));
  repository_with_a_commit(root / "scratch" / "deep");
  w.host.open();
  EXPECT_TRUE(fs::exists(root / "scratch" / "deep" / ".git"));
}

// Work a session's run clone keeps only in a reflog, which git would keep for weeks: removing the
// worktree or the run root would take the reflog with it.
struct ReflogCase {
  const char* name;
  // Makes, in the session's worktree, a commit no ref holds afterwards; answers it.
  std::function<std::string(World& w, const fs::path& wt, const std::string& branch)> lay;
  // Closes the session and does what removes places after it; answers that close.
  std::function<CmdResult(World& w, const std::string& token)> remove;
  // What the close says when it refuses, or empty when the close goes ahead.
  const char* refused = "";
};

TEST(WorkKept, RemovalsKeepCommitsOnlyAReflogLeadsTo) {
  auto reset_away = [](World& w, const fs::path& wt, const std::string&) {
    write_file(wt / "dropped.txt", "dropped from the branch\n");
    const std::string dropped = w.commit(wt, "soon dropped");
    git(wt, {"reset", "-q", "--hard", "HEAD~1"});
    return dropped;
  };
  auto close = [](World& w, const std::string& token) { return w.korvel({"session", "close", token}); };
  const ReflogCase cases[] = {
      {"a reset on the branch, then the next open's pruning of abandoned run roots", reset_away,
       [](World& w, const std::string& token) {
         CmdResult closed = w.korvel({"session", "close", token});
         w.host.open();
         return closed;
       }},
      {"a switch away from a detached HEAD, then session close",
       [](World& w, const fs::path& wt, const std::string& branch) {
         git(wt, {"checkout", "-q", "--detach"});
         write_file(wt / "detached.txt", "made detached\n");
         const std::string left = w.commit(wt, "made on a detached HEAD");
         git(wt, {"checkout", "-q", branch});
         return left;
       },
       close, "that only its reflog leads to (the newest "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const records::Value opened = w.host.open();
    const fs::path wt = str(opened, "worktree");
    const fs::path clone = wt.parent_path() / "clone";
    const std::string made = c.lay(w, wt, str(opened, "branch"));
    const CmdResult closed = c.remove(w, str(opened, "token"));
    if (*c.refused) {
      EXPECT_EQ(closed.exit_code, 2) << closed.out;
      EXPECT_NE(closed.err.find(c.refused + made + ")"), std::string::npos) << closed.err;
    } else {
      EXPECT_EQ(closed.exit_code, 0) << closed.err;
    }
    // Some reflog of the clone (its worktrees' included) still leads to the commit.
    const CmdResult kept = git_result(clone, {"rev-list", "--reflog"});
    EXPECT_NE(kept.out.find(made), std::string::npos) << kept.err;
  }
}

// ---- the ordinary loop: work that landed is not work a reflog keeps

// A landing leaves the session's own commits behind in the reflogs of its place (a squash lands
// new commits; the branch is retired after): what they changed is on the base, so the place goes.
TEST(WorkKept, PlacesOfLandedSessionsAreNotKeptForTheirReflogs) {
  struct Case {
    const char* name;
    const char* policy;
  };
  const Case cases[] = {
      {"a local-direct squash landing", "{publication: local-direct, approvals: none}"},
      {"a change request the host squash-merged", "{publication: change-direct, approvals: none, drafts: {disabled: true}}"},
  };
  for (const auto& c : cases) {
    for (const bool pooled : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (pooled ? ", pool slots" : ", run clones"));
      test_support::HostedWorld w;
      w.build_world({.hosted_origin = true});
      w.quick_checks();
      w.write_rules(c.policy);
      std::vector<std::string> open{"session", "open", w.work.string()};
      if (pooled) open.insert(open.end(), {"--pool", "2"});
      // Two sessions at once, each with two commits, each landed and closed, opened as agents
      // open them: from a shell that exits at once, so no owner outlives them.
      std::vector<records::Value> sessions;
      for (int i = 0; i < 2; ++i) {
        std::vector<std::string> shelled{KORVEL_BINARY};
        shelled.insert(shelled.end(), open.begin(), open.end());
        CmdResult r = test_support::run_from_a_passing_shell(shelled, {}, w.env);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto v = records::parse_json(r.out);
        ASSERT_TRUE(v.ok()) << r.out;
        sessions.push_back(*v);
      }
      std::vector<fs::path> places;
      for (std::size_t i = 0; i < sessions.size(); ++i) {
        const fs::path wt = str(sessions[i], "worktree");
        places.push_back(wt.parent_path());
        const std::string name = "f" + std::to_string(i);
        for (const char* step : {"one\n", "two\n"}) {
          write_file(wt / (name + ".txt"), step);
          git(wt, {"add", "-A"});
          git(wt, {"commit", "-q", "-m", "feat: " + name + " " + step});
        }
        CmdResult published = w.korvel({"publish", str(sessions[i], "token"), "--title", "feat: " + name});
        ASSERT_EQ(published.exit_code, 0) << published.err;
        CmdResult closed = w.korvel({"session", "close", str(sessions[i], "token")});
        ASSERT_EQ(closed.exit_code, 0) << closed.err;
      }
      ASSERT_EQ(w.korvel({"retire-finished", "--repo", w.work.string()}).exit_code, 0);
      // The next open trims the pool to one slot, or prunes the run roots nothing holds.
      if (pooled) open.back() = "1";
      CmdResult next = w.korvel(open);
      ASSERT_EQ(next.exit_code, 0) << next.err;
      auto v = records::parse_json(next.out);
      ASSERT_TRUE(v.ok()) << next.out;
      const fs::path next_place = fs::path(str(*v, "worktree")).parent_path();
      int left = 0;
      for (const auto& place : places)
        if (fs::exists(place) && place != next_place) ++left;
      EXPECT_EQ(left, 0) << next.out;
      if (pooled) {
        ASSERT_EQ(w.korvel({"session", "close", str(*v, "token")}).exit_code, 0);
        CmdResult pruned = w.korvel({"pool", "prune", w.work.string()});
        EXPECT_EQ(pruned.exit_code, 0) << pruned.err;
        EXPECT_EQ(pruned.out.find("kept slot"), std::string::npos) << pruned.out;
      }
    }
  }
}

// A landed session's branch retired by a later command, which then finishes the retirement: the
// run root goes, unless a reflog of its clone alone leads to a commit that did not land.
TEST(WorkKept, FinishingARetirementKeepsARunRootOnlyForWorkThatDidNotLand) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
    bool reset_away;  // a commit made after the landing, then reset away
  };
  const Case cases[] = {
      {"retire-finished, nothing beyond the landing", {"retire-finished"}, false},
      {"retire-finished, a commit reset away after the landing", {"retire-finished"}, true},
      {"the sweep's finished branches, nothing beyond the landing", {"sweep", "--min-age-hours", "0"}, false},
      {"the sweep's finished branches, a commit reset away after the landing", {"sweep", "--min-age-hours", "0"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    write_file(w.host.home.path() / "rules.yml",
               "version: 4\ndefault: {publication: local-direct, approvals: none}\nrules: []\n");
    // Opened by a command line whose shell is gone: nobody holds the session once it landed.
    const records::Value opened = w.parsed(w.korvel_from_a_passing_shell({"session", "open", w.work_text()}));
    const fs::path wt = str(opened, "worktree");
    const fs::path root = wt.parent_path();
    write_file(wt / "a.txt", "a\n");
    w.commit(wt, "feat: a");
    CmdResult published = w.korvel({"publish", str(opened, "token"), "--title", "feat: a"});
    ASSERT_EQ(published.exit_code, 0) << published.err;
    std::string dropped;
    if (c.reset_away) {
      write_file(wt / "dropped.txt", "dropped after the landing\n");
      dropped = w.commit(wt, "soon dropped");
      git(wt, {"reset", "-q", "--hard", "HEAD~1"});
    }
    std::vector<std::string> command = c.command;
    if (command.front() == "retire-finished") command.insert(command.end(), {"--repo", w.work_text()});
    CmdResult finished = w.korvel(command);
    EXPECT_EQ(finished.exit_code, 0) << finished.err;
    EXPECT_EQ(w.rev(w.host.repo.origin, str(opened, "branch")), "") << finished.out;
    if (!c.reset_away) {
      EXPECT_FALSE(fs::exists(root)) << finished.out;
      continue;
    }
    if (!fs::exists(root / "clone")) {
      ADD_FAILURE() << "the run root went with the only way back to " << dropped << "\n" << finished.out;
      continue;
    }
    const CmdResult kept = git_result(root / "clone", {"rev-list", "--reflog"});
    EXPECT_NE(kept.out.find(dropped), std::string::npos) << kept.err;
  }
}

// ---- continuing a branch after review

TEST(WorkKept, ContinuingAPublishedBranchOpensAtTheFirstTry) {
  for (const bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pool slot" : "run clone");
    test_support::HostedWorld w;
    w.build_world({.hosted_origin = true});
    w.quick_checks();
    write_file(w.home.path() / "rules.yml",
               "version: 4\ndefault: {publication: change-open, approvals: none, drafts: {disabled: true}}\nrules: []\n");
    std::vector<std::string> open{"session", "open", w.work.string()};
    if (pooled) open.insert(open.end(), {"--pool", "1"});
    CmdResult first = w.korvel(open);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    auto opened = records::parse_json(first.out);
    ASSERT_TRUE(opened.ok()) << first.out;
    const std::string token = str(*opened, "token"), branch = str(*opened, "branch");
    const fs::path wt = str(*opened, "worktree");
    write_file(wt / "a.txt", "a\n");
    git(wt, {"add", "-A"});
    git(wt, {"commit", "-q", "-m", "feat: a"});
    const std::string tip = test_support::HostedWorld::rev(wt, "HEAD");
    CmdResult published = w.korvel({"publish", token, "--title", "feat: a"});
    ASSERT_EQ(published.exit_code, 0) << published.err;
    ASSERT_NE(published.out.find("change request open at"), std::string::npos) << published.out;

    std::vector<std::string> again = open;
    again.insert(again.end(), {"--branch", branch});
    CmdResult continued = w.korvel(again);
    ASSERT_EQ(continued.exit_code, 0) << continued.err;
    auto reopened = records::parse_json(continued.out);
    ASSERT_TRUE(reopened.ok()) << continued.out;
    const fs::path wt2 = str(*reopened, "worktree");
    EXPECT_EQ(test_support::HostedWorld::rev(wt2, "HEAD"), tip);
    EXPECT_EQ(git(wt2, {"rev-parse", "--abbrev-ref", "HEAD"}), branch + "\n");
  }
}

}  // namespace work_kept
}  // namespace korvel::app

