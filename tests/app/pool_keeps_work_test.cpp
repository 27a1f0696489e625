// `pool prune` and `pool maintain` through the built program over a slot that a session opened
// and closed: work only the slot holds (a commit only a tag, a ref of korvel's or a note holds,
// an operation in progress, edits) keeps the slot with the reason, and maintenance is not run in a
// slot someone is working in; a clean slot is removed or maintained.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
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

// A host with a pool of one slot that a session opened and closed; `maintain` is the
// workspaces file's maintenance entry, if any.
struct ClosedSlot {
  explicit ClosedSlot(const std::string& maintain = "") {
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

// Someone working in the slot's worktree: what both verbs leave alone.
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
