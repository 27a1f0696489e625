// `pool prune` and `pool maintain` through the built program over a slot that a session opened
// and closed: work only the slot holds (a commit only a tag, a ref of korvel's or a note holds,
// an operation in progress, edits) keeps the slot with the reason, and maintenance is not run in a
// slot someone is working in; a clean slot is removed or maintained.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/session_host.hpp"
#include "support/fixtures.hpp"

namespace korvel::app {
namespace pool_keeps_work {

namespace fs = std::filesystem;
using test_support::git;
using test_support::SessionHost;
using test_support::str;
using test_support::write_file;

constexpr std::int64_t kLongAgo = 1000000000;  // 2001

// A host with a pool of one slot that a session opened and closed; `maintain` is the
// workspaces file's maintenance entry, if any.
struct ClosedSlot {
  explicit ClosedSlot(const std::string& maintain = "", bool ignores_build = false) {
    if (ignores_build) {
      // What a build leaves in build/ and vendor/ is the slot's warm state, not work.
      write_file(host.work / ".gitignore", "build/\nvendor/\n");
      git(host.work, {"add", ".gitignore"});
      git(host.work, {"commit", "-q", "-m", "ignore build output"});
      git(host.work, {"push", "-q", "origin", "HEAD:main"});
    }
    write_file(host.home.path() / "workspaces.yml", "version: 1\ndefault:\n  pool: 1\n" + maintain);
    auto opened = host.open();
    auto closed = host.korvel({"session", "close", str(opened, "token")});
    EXPECT_EQ(closed.exit_code, 0) << closed.err;
    worktree = fs::path(str(opened, "worktree"));
    slot = worktree.parent_path();
    ready = closed.exit_code == 0 && slot.filename() == "1" && fs::exists(worktree);
  }

  // A commit in the slot's worktree that nothing but what `keep` makes holds afterwards.
  void commit_left_to(const std::function<void(const std::string&)>& keep) {
    write_file(worktree / "only-here.txt", "work only the slot holds\n");
    git(worktree, {"add", "only-here.txt"});
    git(worktree, {"commit", "-q", "-m", "work only the slot holds"});
    const std::string commit = host.git_out(worktree, {"rev-parse", "HEAD"});
    keep(commit);
    git(worktree, {"checkout", "-q", "--detach", "HEAD~1"});
  }

  // A commit beside the one the slot's worktree stands on, changing nothing.
  std::string commit_beside_the_base() const {
    return host.git_out(worktree, {"commit-tree", "HEAD^{tree}", "-p", "HEAD", "-m", "beside the base"});
  }

  std::string lender_words() const {
    return "its lender " + host.work.string() + " would not take, and removing the slot is what would make them "
           "unreachable";
  }

  SessionHost host;
  fs::path slot, worktree;
  bool ready = false;
};

// One arrangement of the slot and why it must be kept or passed over (none: it may go).
struct Row {
  std::string name;
  std::function<void(ClosedSlot&)> arrange;
  std::function<std::string(const ClosedSlot&)> kept_for;
};

// Someone working in the slot's worktree or its clone (any operation git stops in, with or
// without files of its own): what both verbs leave alone.
std::vector<Row> activity_rows() {
  return {
      {"a bisect in progress",
       [](ClosedSlot& w) { git(w.worktree, {"bisect", "start"}); },
       [](const ClosedSlot& w) { return "its worktree at " + w.worktree.string() + " is in the middle of a bisect"; }},
      {"a merge in progress that changes nothing yet",
       [](ClosedSlot& w) {
         const std::string beside = w.commit_beside_the_base();
         git(w.worktree, {"merge", "-q", "--no-ff", "--no-commit", "-s", "ours", beside});
       },
       [](const ClosedSlot& w) { return "its worktree at " + w.worktree.string() + " is in the middle of a merge"; }},
      {"a bisect in its clone's own directory",
       [](ClosedSlot& w) { git(w.slot / "clone", {"bisect", "start"}); },
       [](const ClosedSlot& w) { return "its clone at " + (w.slot / "clone").string() + " is in the middle of a bisect"; }},
      {"a rebase stopped at a break",
       [](ClosedSlot& w) { git(w.worktree, {"-c", "sequence.editor=sed -i '1i break'", "rebase", "-q", "-i", "HEAD"}); },
       [](const ClosedSlot& w) { return "its worktree at " + w.worktree.string() + " is in the middle of a rebase"; }},
      {"a cherry-pick stopped at a pick that changes nothing",
       [](ClosedSlot& w) { EXPECT_NE(test_support::git_result(w.worktree, {"cherry-pick", "HEAD"}).exit_code, 0); },
       [](const ClosedSlot& w) {
         return "its worktree at " + w.worktree.string() + " is in the middle of a cherry-pick";
       }},
      {"a revert not yet committed",
       [](ClosedSlot& w) { git(w.worktree, {"revert", "--no-commit", "HEAD"}); },
       [](const ClosedSlot& w) { return "its worktree at " + w.worktree.string() + " is in the middle of a revert"; }},
      {"a patch series stopped at a patch that does not apply",
       [](ClosedSlot& w) {
         const fs::path patch = w.slot.parent_path() / "stray.patch";
         write_file(patch,
                    "From 0000000000000000000000000000000000000000 Mon Sep 17 00:00:00 2001\n"
                    "From: n <n@example.com>\nDate: Thu, 1 Jan 2026 00:00:00 +0000\nSubject: [PATCH] change c\n\n---\n"
                    "diff --git a/c.txt b/c.txt\n--- a/c.txt\n+++ b/c.txt\n@@ -1 +1 @@\n-old\n+new\n");
         EXPECT_NE(test_support::git_result(w.worktree, {"am", patch.string()}).exit_code, 0);
         fs::remove(patch);
       },
       [](const ClosedSlot& w) {
         return "its worktree at " + w.worktree.string() + " is in the middle of applying patches (git am)";
       }},
      {"edits",
       [](ClosedSlot& w) {
         write_file(w.worktree / "edited.txt", "not committed\n");
         git(w.worktree, {"add", "edited.txt"});
       },
       [](const ClosedSlot& w) { return "its worktree at " + w.worktree.string() + " holds uncommitted changes"; }},
  };
}

const Row kNothingOfItsOwn{"nothing of its own", [](ClosedSlot&) {}, nullptr};

TEST(PoolPruneKeepsWork, WorkOnlyTheSlotHoldsKeepsItAndACleanSlotGoes) {
  std::vector<Row> rows = {
      {"a commit only a tag holds",
       [](ClosedSlot& w) { w.commit_left_to([&](const std::string& c) { git(w.worktree, {"tag", "kept", c}); }); },
       [](const ClosedSlot& w) { return "its clone holds refs/tags/kept — a ref whose commits " + w.lender_words(); }},
      {"a commit only an annotated tag holds, among tags of the base",
       [](ClosedSlot& w) {
         for (const char* t : {"v1", "v2", "v3"}) git(w.worktree, {"tag", t, "HEAD"});
         w.commit_left_to([&](const std::string& c) { git(w.worktree, {"tag", "-a", "-m", "kept", "release", c}); });
       },
       [](const ClosedSlot& w) { return "its clone holds refs/tags/release — a ref whose commits " + w.lender_words(); }},
      {"a commit only a ref of korvel's holds",
       [](ClosedSlot& w) {
         w.commit_left_to([&](const std::string& c) { git(w.worktree, {"update-ref", "refs/korvel/continued", c}); });
       },
       [](const ClosedSlot& w) {
         return "its clone holds refs/korvel/continued — a ref whose commits " + w.lender_words();
       }},
      {"a commit only a note holds",
       [](ClosedSlot& w) { git(w.worktree, {"notes", "add", "-m", "a note only the slot holds", "HEAD"}); },
       [](const ClosedSlot& w) { return "its clone holds refs/notes/commits — a ref whose commits " + w.lender_words(); }},
      {"a commit only the worktree's reflog leads to",
       [](ClosedSlot& w) { w.commit_left_to([](const std::string&) {}); },
       [](const ClosedSlot& w) {
         return "its clone at " + (w.slot / "clone").string() + " holds 1 commit(s) that only its reflogs lead to (the " +
                "newest " + w.host.git_out(w.worktree, {"rev-parse", "HEAD@{1}"}) + ") and that " + w.lender_words();
       }},
  };
  for (auto& row : activity_rows()) rows.push_back(std::move(row));
  rows.push_back(kNothingOfItsOwn);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClosedSlot w;
    ASSERT_TRUE(w.ready);
    row.arrange(w);
    const auto refs_before = w.host.git_out(w.slot / "clone", {"for-each-ref", "--format=%(objectname) %(refname)"});
    auto pruned = w.host.korvel({"pool", "prune", w.host.work.string()});
    EXPECT_EQ(pruned.exit_code, 0) << pruned.err;
    if (!row.kept_for) {
      EXPECT_EQ(pruned.out, "removed slot 1\n");
      EXPECT_FALSE(fs::exists(w.slot));
      continue;
    }
    EXPECT_EQ(pruned.out, "kept slot 1: " + row.kept_for(w) + "\n");
    if (!fs::exists(w.slot / "clone")) {
      ADD_FAILURE() << "the slot was removed with the work only it held";
      continue;
    }
    EXPECT_EQ(w.host.git_out(w.slot / "clone", {"for-each-ref", "--format=%(objectname) %(refname)"}), refs_before);
  }
}

// ---- what a slot holds beyond its clone's refs: repositories, hidden edits, reflogs, worktrees

// A repository made at `dir` with one commit of `file`; with `origin`, cloned from that bare origin.
std::string repository_with_commit(const fs::path& dir, const std::string& file, const fs::path& origin = {}) {
  if (origin.empty()) {
    git(dir.parent_path(), {"init", "-q", "-b", "main", dir.string()});
  } else {
    git(dir.parent_path(), {"clone", "-q", origin.string(), dir.string()});
  }
  write_file(dir / file, file + "\n");
  git(dir, {"add", file});
  git(dir, {"commit", "-q", "-m", "add " + file});
  return test_support::git_line(dir, {"rev-parse", "HEAD"});
}

// Every reflog entry of the clone (its worktrees' too) dated `seconds` since the epoch.
void age_reflogs(const fs::path& clone, std::int64_t seconds) {
  std::vector<fs::path> logs{clone / ".git" / "logs"};
  for (const auto& w : fs::directory_iterator(clone / ".git" / "worktrees")) logs.push_back(w.path() / "logs");
  for (const auto& dir : logs) {
    if (!fs::exists(dir)) continue;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      std::string text = test_support::read_file(e.path()), out;
      std::size_t at = 0;
      while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(at, nl - at);
        // "<old> <new> <who> <when> <zone>\t<message>"
        const std::size_t zone = line.rfind(' ', line.find('\t'));
        const std::size_t when = zone == std::string::npos || zone == 0 ? std::string::npos : line.rfind(' ', zone - 1);
        if (when != std::string::npos) line = line.substr(0, when + 1) + std::to_string(seconds) + line.substr(zone);
        out += line + "\n";
        at = nl + 1;
      }
      write_file(e.path(), out);
    }
  }
}

// A bare origin beside the slot for a nested repository, outside anything removed.
struct NestedOrigin {
  test_support::TempDir dir{"korvel-nested-origin"};
  fs::path bare() const { return dir.path() / "lib.git"; }
  NestedOrigin() { git(dir.path(), {"init", "-q", "--bare", "-b", "main", bare().string()}); }
};

// A clone at vendor/lib of the slot's worktree, of an origin of its own, with one commit pushed.
fs::path pushed_nested_clone(ClosedSlot& w, const fs::path& outside) {
  const fs::path origin = outside / "lib.git";
  git(outside, {"init", "-q", "--bare", "-b", "main", origin.string()});
  const fs::path lib = w.worktree / "vendor" / "lib";
  fs::create_directories(lib.parent_path());
  repository_with_commit(lib, "first.txt", origin);
  git(lib, {"push", "-q", "origin", "HEAD:main"});
  return lib;
}

TEST(PoolPruneKeepsWork, WhatNoRemoteProvablyHoldsKeepsTheSlot) {
  struct ProofRow {
    std::string name;
    std::function<void(ClosedSlot&, const fs::path& outside)> arrange;
    // A piece of the reason given; empty: the slot may go.
    std::function<std::string(const ClosedSlot&, const fs::path& outside)> kept_for;
  };
  const std::vector<ProofRow> rows = {
      {"a bare repository holding a commit pushed into it",
       [](ClosedSlot& w, const fs::path& outside) {
         const fs::path backup = w.worktree / "build" / "backup.git";
         fs::create_directories(backup.parent_path());
         git(backup.parent_path(), {"init", "-q", "--bare", backup.string()});
         repository_with_commit(outside / "scratch", "backup.txt");
         git(outside / "scratch", {"push", "-q", backup.string(), "main"});
       },
       [](const ClosedSlot& w, const fs::path&) {
         return (w.worktree / "build" / "backup.git").string() +
                " is a repository of its own holding 1 commit(s) none of its remotes holds";
       }},
      {"a repository whose git directory is separate",
       [](ClosedSlot& w, const fs::path&) {
         const fs::path build = w.worktree / "build";
         fs::create_directories(build);
         git(build, {"init", "-q", "--separate-git-dir", (build / "store").string(), (build / "tree").string()});
         write_file(build / "tree" / "t.txt", "t\n");
         git(build / "tree", {"add", "t.txt"});
         git(build / "tree", {"commit", "-q", "-m", "t"});
       },
       [](const ClosedSlot& w, const fs::path&) {
         return (w.worktree / "build" / "tree").string() +
                " is a repository of its own holding 1 commit(s) none of its remotes holds";
       }},
      {"a nested repository whose commit only its reflog holds",
       [](ClosedSlot& w, const fs::path& outside) {
         const fs::path lib = pushed_nested_clone(w, outside);
         write_file(lib / "second.txt", "second\n");
         git(lib, {"add", "second.txt"});
         git(lib, {"commit", "-q", "-m", "second"});
         git(lib, {"reset", "-q", "--hard", "HEAD~1"});
       },
       [](const ClosedSlot& w, const fs::path&) {
         return "its worktree at " + (w.worktree / "vendor" / "lib").string() +
                " holds 1 commit(s) that only its reflogs lead to";
       }},
      {"a nested repository whose branch its origin deleted",
       [](ClosedSlot& w, const fs::path&) {
         static NestedOrigin origin;
         const fs::path lib = w.worktree / "vendor" / "lib";
         fs::create_directories(lib.parent_path());
         git(lib.parent_path(), {"clone", "-q", origin.bare().string(), lib.string()});
         git(lib, {"switch", "-q", "-c", "feature"});
         write_file(lib / "f.txt", "f\n");
         git(lib, {"add", "f.txt"});
         git(lib, {"commit", "-q", "-m", "f"});
         git(lib, {"push", "-q", "origin", "feature"});
         git(origin.bare(), {"branch", "-q", "-D", "feature"});
       },
       [](const ClosedSlot& w, const fs::path&) {
         return (w.worktree / "vendor" / "lib").string() +
                " is a repository of its own holding 1 commit(s) none of its remotes holds";
       }},
      {"a nested clone, all pushed, with an edit and an untracked file",
       [](ClosedSlot& w, const fs::path& outside) {
         const fs::path lib = pushed_nested_clone(w, outside);
         write_file(lib / "first.txt", "edited\n");
         write_file(lib / "new.txt", "new\n");
       },
       [](const ClosedSlot& w, const fs::path&) {
         return "its worktree at " + (w.worktree / "vendor" / "lib").string() + " holds uncommitted changes";
       }},
      {"an edit to a file marked skip-worktree",
       [](ClosedSlot& w, const fs::path&) {
         git(w.worktree, {"update-index", "--skip-worktree", "README.md"});
         write_file(w.worktree / "README.md", "edited where git does not look\n");
       },
       [](const ClosedSlot& w, const fs::path&) {
         return "its worktree at " + w.worktree.string() +
                " holds an edit to README.md, which git is told not to look at (skip-worktree or assume-unchanged)";
       }},
      {"an edit to a file marked assume-unchanged",
       [](ClosedSlot& w, const fs::path&) {
         git(w.worktree, {"update-index", "--assume-unchanged", "README.md"});
         write_file(w.worktree / "README.md", "edited where git does not look\n");
       },
       [](const ClosedSlot& w, const fs::path&) {
         return "its worktree at " + w.worktree.string() + " holds an edit to README.md";
       }},
      {"a reflog-only commit older than git's default horizon",
       [](ClosedSlot& w, const fs::path&) {
         w.commit_left_to([](const std::string&) {});
         age_reflogs(w.slot / "clone", kLongAgo);
       },
       nullptr},
      {"the same commit where the repository never expires such reflog entries",
       [](ClosedSlot& w, const fs::path&) {
         git(w.slot / "clone", {"config", "gc.reflogExpireUnreachable", "never"});
         w.commit_left_to([](const std::string&) {});
         age_reflogs(w.slot / "clone", kLongAgo);
       },
       [](const ClosedSlot& w, const fs::path&) {
         return "its clone at " + (w.slot / "clone").string() + " holds 1 commit(s) that only its reflogs lead to";
       }},
      {"a locked worktree of the clone whose directory is empty",
       [](ClosedSlot& w, const fs::path& outside) {
         git(w.slot / "clone", {"worktree", "add", "-q", "--lock", "--detach", (outside / "disk").string()});
         for (const auto& e : fs::directory_iterator(outside / "disk")) fs::remove_all(e.path());
       },
       [](const ClosedSlot&, const fs::path& outside) {
         return (outside / "disk").string() + " is a worktree git keeps locked though its directory is not there";
       }},
      {"a worktree of the clone moved by hand",
       [](ClosedSlot& w, const fs::path& outside) {
         git(w.slot / "clone", {"worktree", "add", "-q", "--detach", (outside / "extra").string()});
         fs::rename(outside / "extra", outside / "moved");
       },
       [](const ClosedSlot&, const fs::path& outside) {
         return (outside / "extra").string() + " is a worktree git keeps though its directory is not there";
       }},
      {"a commit only the lender's remote-tracking refs hold",
       [](ClosedSlot& w, const fs::path&) {
         w.commit_left_to([&](const std::string& c) {
           git(w.worktree, {"tag", "kept", c});
           git(w.host.work,
               {"fetch", "-q", "--no-tags", (w.slot / "clone").string(), "refs/tags/kept:refs/remotes/someone/kept"});
         });
       },
       [](const ClosedSlot& w, const fs::path&) {
         return "its clone holds refs/tags/kept — a ref whose commits " + w.lender_words();
       }},
      {"a tagged commit whose branch the origin deleted, with the origin out of reach",
       [](ClosedSlot& w, const fs::path&) {
         w.commit_left_to([&](const std::string& c) {
           git(w.worktree, {"tag", "kept", c});
           git(w.worktree, {"push", "-q", "origin", c + ":refs/heads/gone"});
         });
         git(w.host.repo.origin, {"branch", "-q", "-D", "gone"});
         fs::rename(w.host.repo.origin, w.host.repo.origin.string() + ".away");
       },
       [](const ClosedSlot&, const fs::path&) {
         return "holds 1 commit(s) that only what its origin held when last asked carries, and the origin could not "
                "be asked whether it still does";
       }},
      {"a slot worktree that became a repository of its own",
       [](ClosedSlot& w, const fs::path&) {
         fs::remove(w.worktree / ".git");
         repository_with_commit(w.worktree, "fresh.txt");
       },
       [](const ClosedSlot& w, const fs::path&) {
         return "its worktree at " + w.worktree.string() + " is a repository of its own, not a worktree of its clone";
       }},
      {"a bare repository whose every commit its remote, asked afresh, holds",
       [](ClosedSlot& w, const fs::path& outside) {
         static NestedOrigin origin;
         repository_with_commit(outside / "scratch", "mirror.txt");
         git(outside / "scratch", {"push", "-q", origin.bare().string(), "main"});
         const fs::path mirror = w.worktree / "build" / "mirror.git";
         fs::create_directories(mirror.parent_path());
         git(mirror.parent_path(), {"init", "-q", "--bare", mirror.string()});
         git(mirror, {"remote", "add", "origin", origin.bare().string()});
         git(mirror, {"fetch", "-q", "origin"});
       },
       nullptr},
  };
  for (const ProofRow& row : rows) {
    SCOPED_TRACE(row.name);
    ClosedSlot w("", true);
    ASSERT_TRUE(w.ready);
    test_support::TempDir outside{"korvel-outside"};
    row.arrange(w, outside.path());
    auto pruned = w.host.korvel({"pool", "prune", w.host.work.string()});
    EXPECT_EQ(pruned.exit_code, 0) << pruned.err;
    if (!row.kept_for) {
      EXPECT_EQ(pruned.out, "removed slot 1\n") << pruned.err;
      EXPECT_FALSE(fs::exists(w.slot));
      continue;
    }
    EXPECT_TRUE(pruned.out.starts_with("kept slot 1: ")) << pruned.out;
    EXPECT_NE(pruned.out.find(row.kept_for(w, outside.path())), std::string::npos) << pruned.out;
    EXPECT_TRUE(fs::exists(w.slot / "clone")) << "the slot was removed with what only it held";
  }
}

// ---- repositories the base tracks as files

// Test fixtures shaped like repositories, committed as files: a bare one and a `.gitted` one.
const std::vector<std::string> kFixtures = {"tests/resources/testrepo.git", "tests/resources/plain/.gitted"};

// The base of `host` tracks both fixtures, each holding a commit no remote of its own holds.
void track_fixtures(const SessionHost& host, const fs::path& outside) {
  repository_with_commit(outside / "plain", "a.txt");
  git(outside, {"init", "-q", "--bare", "-b", "main", (outside / "testrepo.git").string()});
  git(outside / "plain", {"push", "-q", (outside / "testrepo.git").string(), "main"});
  fs::create_directories(host.work / "tests" / "resources" / "plain");
  fs::copy(outside / "testrepo.git", host.work / kFixtures[0], fs::copy_options::recursive);
  fs::copy(outside / "plain" / ".git", host.work / kFixtures[1], fs::copy_options::recursive);
  fs::copy_file(outside / "plain" / "a.txt", host.work / "tests" / "resources" / "plain" / "a.txt");
  git(host.work, {"add", "-f", "tests"});
  git(host.work, {"commit", "-q", "-m", "fixtures"});
  git(host.work, {"push", "-q", "origin", "HEAD:main"});
}

// A fixture the base tracks holds nothing of its own while every file in it is the tracked one,
// unchanged; anything else in it keeps the place as a repository nested there keeps it.
TEST(PoolPruneKeepsWork, FixturesTheBaseTracksAsFilesKeepNothing) {
  struct FixtureRow {
    std::string name;
    std::function<void(const fs::path& worktree, const fs::path& fixture)> change;
    bool kept;
  };
  const std::vector<FixtureRow> rows = {
      {"the fixture as committed", [](const fs::path&, const fs::path&) {}, false},
      {"an untracked file in it",
       [](const fs::path&, const fs::path& fixture) { write_file(fixture / "FETCH_HEAD", "left by a test run\n"); },
       true},
      {"an ignored file in it",
       [](const fs::path& worktree, const fs::path& fixture) {
         const fs::path exclude = test_support::git_line(worktree, {"rev-parse", "--path-format=absolute",
                                                                    "--git-path", "info/exclude"});
         fs::create_directories(exclude.parent_path());
         write_file(exclude, "*.log\n");
         write_file(fixture / "run.log", "left by a test run\n");
       },
       true},
      {"a tracked file in it modified",
       [](const fs::path&, const fs::path& fixture) { write_file(fixture / "description", "edited\n"); }, true},
      {"an edit to a file in it marked skip-worktree",
       [](const fs::path& worktree, const fs::path& fixture) {
         git(worktree, {"update-index", "--skip-worktree", (fixture / "description").string()});
         write_file(fixture / "description", "edited where git does not look\n");
       },
       true},
  };
  for (const std::string& fixture : kFixtures) {
    for (const FixtureRow& row : rows) {
      SCOPED_TRACE(fixture + ": " + row.name);
      for (const bool slot : {true, false}) {
        SCOPED_TRACE(slot ? "a slot's session" : "a run clone's session");
        SessionHost host;
        test_support::TempDir outside{"korvel-outside"};
        track_fixtures(host, outside.path());
        if (slot) write_file(host.home.path() / "workspaces.yml", "version: 1\ndefault:\n  pool: 1\n");
        auto opened = host.open();
        const fs::path worktree = str(opened, "worktree");
        row.change(worktree, worktree / fixture);
        auto closed = host.korvel({"session", "close", str(opened, "token")});
        if (!row.kept) {
          EXPECT_EQ(closed.exit_code, 0) << closed.err;
          if (!slot) {
            EXPECT_FALSE(fs::exists(worktree));
            continue;
          }
          auto pruned = host.korvel({"pool", "prune", host.work.string()});
          EXPECT_EQ(pruned.exit_code, 0) << pruned.err;
          EXPECT_EQ(pruned.out, "removed slot 1\n") << pruned.err;
          continue;
        }
        EXPECT_NE(closed.exit_code, 0) << closed.out;
        EXPECT_NE(closed.err.find("holds a repository of its own at " + (worktree / fixture).string()),
                  std::string::npos)
            << closed.err;
        EXPECT_TRUE(fs::exists(worktree / fixture / "description"));
      }
      if (!row.kept) continue;
      // The same in an idle slot that pool prune looks at.
      SCOPED_TRACE("an idle slot");
      SessionHost host;
      test_support::TempDir outside{"korvel-outside"};
      track_fixtures(host, outside.path());
      write_file(host.home.path() / "workspaces.yml", "version: 1\ndefault:\n  pool: 1\n");
      auto opened = host.open();
      const fs::path worktree = str(opened, "worktree");
      auto closed = host.korvel({"session", "close", str(opened, "token")});
      ASSERT_EQ(closed.exit_code, 0) << closed.err;
      row.change(worktree, worktree / fixture);
      auto pruned = host.korvel({"pool", "prune", host.work.string()});
      EXPECT_EQ(pruned.exit_code, 0) << pruned.err;
      EXPECT_TRUE(pruned.out.starts_with("kept slot 1: ")) << pruned.out;
      EXPECT_TRUE(fs::exists(worktree / fixture / "description"));
    }
  }
}

// A slot whose worktree was made a repository of its own is never handed to the next session,
// whose close would then say "closed" while nothing carried its branch.
TEST(PoolPruneKeepsWork, ASlotWorktreeThatIsNotTheClonesIsNeverGranted) {
  ClosedSlot w;
  ASSERT_TRUE(w.ready);
  fs::remove(w.worktree / ".git");
  repository_with_commit(w.worktree, "fresh.txt");
  auto next = w.host.open();
  EXPECT_NE(fs::path(str(next, "worktree")), w.worktree);
  auto listed = w.host.korvel({"pool", "status", w.host.work.string()});
  EXPECT_NE(listed.out.find("is a repository of its own, not a worktree of its clone"), std::string::npos)
      << listed.out << listed.err;
}

// ---- never into another filesystem

// A directory of the user's bound at `at` for the test's length; skipped where mounting is not allowed.
struct BindMount {
  BindMount(const fs::path& source, const fs::path& at) : at_(at) {
    fs::create_directories(at);
    mounted_ = test_support::run({"mount", "--bind", source.string(), at.string()}).exit_code == 0;
  }
  ~BindMount() {
    if (mounted_) test_support::run({"umount", at_.string()});
  }
  bool mounted() const { return mounted_; }
  fs::path at_;
  bool mounted_ = false;
};

TEST(PoolPruneKeepsWork, AMountedDirectoryIsNeverEntered) {
  ClosedSlot w("", true);
  ASSERT_TRUE(w.ready);
  test_support::TempDir users{"korvel-users"};
  write_file(users.path() / "mine.txt", "the user's own file\n");
  BindMount mount(users.path(), w.worktree / "build" / "mnt");
  if (!mount.mounted()) GTEST_SKIP() << "bind mounts are not allowed here";
  auto pruned = w.host.korvel({"pool", "prune", w.host.work.string()});
  EXPECT_EQ(pruned.exit_code, 0) << pruned.err;
  EXPECT_EQ(pruned.out, "kept slot 1: " + (w.worktree / "build" / "mnt").string() +
                            " is on another filesystem mounted there, and no removal reaches into one\n");
  EXPECT_TRUE(fs::exists(users.path() / "mine.txt"));
  EXPECT_TRUE(fs::exists(w.slot / "slot.json"));
}

TEST(PoolPruneKeepsWork, ARunCloneCloseNeverEntersAMountedDirectory) {
  SessionHost host;
  auto opened = host.open();
  const fs::path worktree = str(opened, "worktree");
  test_support::TempDir users{"korvel-users"};
  write_file(users.path() / "mine.txt", "the user's own file\n");
  BindMount mount(users.path(), worktree / "build" / "mnt");
  if (!mount.mounted()) GTEST_SKIP() << "bind mounts are not allowed here";
  auto closed = host.korvel({"session", "close", str(opened, "token")});
  EXPECT_NE(closed.exit_code, 0) << closed.out;
  EXPECT_NE(closed.err.find((worktree / "build" / "mnt").string() +
                            " is on another filesystem mounted there, and no removal reaches into one"),
            std::string::npos)
      << closed.err;
  EXPECT_TRUE(fs::exists(users.path() / "mine.txt"));
  EXPECT_TRUE(fs::exists(worktree / ".git"));
}

// The same slot under `pool maintain`: the command runs only where nobody is working.
struct MaintainedSlot : ClosedSlot {
  MaintainedSlot() : ClosedSlot(rule(marker_path())) {}
  static fs::path marker_path() { return fs::temp_directory_path() / ("korvel-maintained-" + std::to_string(::getpid())); }
  static std::string rule(const fs::path& marker) {
    fs::remove(marker);
    return "  maintain:\n    command: [sh, -c, 'touch " + marker.string() + "']\n    timeout: 20s\n";
  }
  fs::path ran_marker() const { return marker_path(); }
};

TEST(PoolMaintainKeepsWork, ASlotSomeoneIsWorkingInIsNotMaintained) {
  std::vector<Row> rows = activity_rows();
  rows.push_back({"an untracked file", [](ClosedSlot& w) { write_file(w.worktree / "draft.txt", "not added\n"); },
                  [](const ClosedSlot& w) {
                    return "its worktree at " + w.worktree.string() + " holds uncommitted changes";
                  }});
  rows.push_back(kNothingOfItsOwn);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MaintainedSlot w;
    ASSERT_TRUE(w.ready);
    row.arrange(w);
    auto prose = w.host.korvel({"pool", "maintain", w.host.work.string()});
    if (!row.kept_for) {
      EXPECT_EQ(prose.exit_code, 0) << prose.err;
      EXPECT_NE(prose.out.find("  slot 1 — ran: succeeded in "), std::string::npos) << prose.out;
      EXPECT_TRUE(fs::exists(w.ran_marker()));
      continue;
    }
    EXPECT_EQ(prose.exit_code, 0) << prose.err;
    EXPECT_NE(prose.out.find("  slot 1 — kept: " + row.kept_for(w) + "\n"), std::string::npos) << prose.out;
    auto json = w.host.korvel({"pool", "maintain", w.host.work.string(), "--json"});
    EXPECT_NE(json.out.find("{\"number\":1,\"outcome\":{\"unavailable\":{\"holder\":\"" + row.kept_for(w) + "\"}}}"),
              std::string::npos)
        << json.out;
    EXPECT_FALSE(fs::exists(w.ran_marker())) << "the maintenance command ran in a slot someone works in";
  }
}

}  // namespace pool_keeps_work
}  // namespace korvel::app
