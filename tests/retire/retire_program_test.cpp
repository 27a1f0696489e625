// `korvel retire`, `reclaim` and `reclaim --discard` through the built program over branch
// shapes that must be kept and shapes that must be retired. After every run two things must
// hold: every commit that was reachable (from a branch, tag, stash, HEAD or worktree HEAD of any
// repository of the world) is still reachable somewhere unless its changes are in the base, and
// every dirty worktree still has its changes. Retirable shapes must be gone locally and on the
// origin.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "registry/store.hpp"
#include "retire/retire_world.hpp"

namespace korvel::retire::testing {
namespace {

using test_support::git_result;
using test_support::kWorldIdentity;

// Splits text into its distinct non-empty lines, sorted by the set, with or without a final
// newline. For "a\n\nb" it takes "a" at position 0, skips the empty line at 2, then takes "b" at
// 3, finds no further newline and stops, giving {a, b}.
std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!line.empty()) out.insert(line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

// The registered world as the shapes arrange it: the checkout, the bare origin, a lander clone
// that lands work on the origin's main as a host does, run clones with linked worktrees.
class ProgramWorld : public RetireWorld {
 public:
  // gtest declares `TestBody` pure virtual, so this empty override is what lets a test create a
  // ProgramWorld as a local object. gtest does not run such an object, so each test must call
  // `SetUp` itself before using it.
  void TestBody() override {}
  using RetireWorld::checkout;
  using RetireWorld::family;
  using RetireWorld::world;

  fs::path lander() const { return world.repo.dir.path() / "lander"; }
  fs::path origin() const { return world.repo.origin; }

  // The lander is left out of `repos` on purpose: commits that survive just in the lander do not
  // count as preserved by `reachable`. Helpers that add a clone or checkout to the world append it
  // to `repos`, so the checks cover it too.
  void SetUp() override {
    RetireWorld::SetUp();
    git(world.repo.dir.path(), {"clone", "-q", origin().string(), lander().string()});
    repos = {checkout(), origin()};
  }

  std::string rev(const fs::path& repo, const std::string& what) { return trimmed(git(repo, {"rev-parse", what})); }

  // Stages everything in the worktree and not just `file`, so loose changes already there go into
  // the commit as well. Returns the new commit's id.
  std::string commit(const fs::path& wt, const std::string& file, const std::string& content,
                     const std::string& message = "change") {
    write_file(wt / file, content);
    git(wt, {"add", "-A"});
    git(wt, {"commit", "-q", "-m", message});
    return rev(wt, "HEAD");
  }

  // Cuts the branch from the checkout's local main, which `fetch` does not advance, so a branch
  // made after a landing still forks from the old base. There is one commit per file: three files
  // put the tip three commits past main. The checkout goes back to main at the end, so the branch
  // is not checked out unless a shape does so.
  std::string work_on(const std::string& branch, const std::vector<std::string>& files, bool push = true) {
    git(checkout(), {"checkout", "-q", "-b", branch, "main"});
    for (const auto& f : files) commit(checkout(), f, "work in " + f + "\n", "add " + f);
    if (push) git(checkout(), {"push", "-q", "origin", branch});
    git(checkout(), {"checkout", "-q", "main"});
    return rev(checkout(), branch);
  }

  // Lands the origin's copy of `branch`, so the branch must have been pushed, and commits made
  // locally after the push are not part of the landing. `merge_args` applies to the plain merge
  // and is ignored when `squash` is set.
  void land(const std::string& branch, const std::vector<std::string>& merge_args, const std::string& message,
            bool squash = false) {
    git(lander(), {"fetch", "-q", "origin"});
    // Resets the lander's main to the origin's tip each time, so the push at the end is a
    // fast-forward whatever was landed before.
    git(lander(), {"checkout", "-q", "-B", "main", "origin/main"});
    if (squash) {
      // `--squash` stages the combined change without committing. The commit that follows has a
      // single parent, so the branch's own commits do not become ancestors of main and the landing
      // has to be recognised by content.
      git(lander(), {"merge", "-q", "--squash", "origin/" + branch});
      git(lander(), {"commit", "-q", "-m", message});
    } else {
      // With {"--no-ff"} and "Merge feat" this builds: merge -q --no-ff -m "Merge feat"
      // origin/feat.
      std::vector<std::string> args = {"merge", "-q"};
      args.insert(args.end(), merge_args.begin(), merge_args.end());
      args.insert(args.end(), {"-m", message, "origin/" + branch});
      git(lander(), args);
    }
    git(lander(), {"push", "-q", "origin", "main"});
    // Brings the checkout's origin/main up to the landing; `changes_in_base` reads the base from
    // there.
    fetch();
  }

  // Puts a commit on the origin's main that belongs to no branch under test, so the base moves on
  // independently.
  void land_commit(const std::string& file, const std::string& content, const std::string& message) {
    git(lander(), {"fetch", "-q", "origin"});
    git(lander(), {"checkout", "-q", "-B", "main", "origin/main"});
    commit(lander(), file, content, message);
    git(lander(), {"push", "-q", "origin", "main"});
    fetch();
  }

  // Pruning drops the tracking ref of a branch that is gone from the origin. The local main stays
  // where it is.
  void fetch() { git(checkout(), {"fetch", "-q", "--prune", "origin"}); }

  // A run clone (no checkout) under the identity's runs directory, a linked worktree on `branch`.
  fs::path run_clone(const std::string& name, const std::string& branch) {
    // Returns the run root, which holds the repository in "clone" and its linked worktree in "wt".
    // Shapes add further worktrees beside these as "wt2".
    const fs::path root = family() / "runs" / name;
    fs::create_directories(root);
    git(root, {"clone", "-q", "--no-checkout", origin().string(), (root / "clone").string()});
    // The new branch starts at the clone's origin/`branch`, so the branch has to be pushed before
    // the run clone is made.
    git(root / "clone", {"worktree", "add", "-q", (root / "wt").string(), "-b", branch, "origin/" + branch});
    repos.push_back(root / "clone");
    return root;
  }

  // The record of a session on `branch` whose owner died, working in run clone `name`: finishing
  // a retirement of the branch removes that run root once the session has gone unused past the
  // age floor (`age_dead_sessions`, when the shape is laid out).
  void dead_session(const std::string& name, const std::string& branch) {
    // `name` must be the one given to `run_clone`, so that the record's run root is the directory
    // holding that clone.
    workspace::Record r = world.record(name, branch);
    r.worktree = r.run_root / "wt";
    world.store(r);
    dead.push_back(name);
  }
  void age_dead_sessions() {
    for (const auto& token : dead) test_support::age_session(world.home.path(), token, std::chrono::hours(48));
  }

  // Another checkout of the identity, registered beside the first.
  fs::path registered_checkout(const std::string& alias) {
    const fs::path other = world.repo.dir.path() / alias;
    git(world.repo.dir.path(), {"clone", "-q", origin().string(), other.string()});
    auto done = registry::update([&](registry::Registry& r) -> Result<void> {
      // The new alias maps to the same identity as the first checkout, so a branch in either of
      // them belongs to one repository as far as korvel is concerned.
      r.checkouts[alias] = registry::Checkout{other.string(), kWorldIdentity};
      return {};
    });
    EXPECT_TRUE(done.ok());
    repos.push_back(other);
    return other;
  }

  // Every commit reachable from what the repositories keep: branches, tags, stashes (every
  // entry) and the HEAD of every worktree. Remote-tracking refs do not count: a fetch with
  // prune drops them.
  std::set<std::string> reachable() {
    // Collects the tips of each repository, then walks their history with `rev-list`. The union
    // over the repositories means a commit counts as kept if one of them still holds it.
    std::set<std::string> all;
    for (const auto& repo : repos) {
      std::vector<std::string> tips;
      // Tips are listed by object id, so the walk does not depend on ref names, some of which the
      // shapes make ambiguous on purpose.
      for (const auto& t : lines_of(git(repo, {"for-each-ref", "--format=%(objectname)", "refs/heads", "refs/tags"})))
        tips.push_back(t);
      // `log -g` walks the stash's reflog, because refs/stash itself names just the newest entry.
      // A repository without a stash makes the command fail, so the output is used without looking
      // at the exit code.
      for (const auto& t : lines_of(git_result(repo, {"log", "-g", "--format=%H", "refs/stash"}).out)) tips.push_back(t);
      for (const auto& w : worktrees(repo)) {
        // The HEAD of each worktree is a tip of its own, since commits made on a detached HEAD
        // have no branch that reaches them.
        auto head = git_result(w, {"rev-parse", "-q", "--verify", "HEAD"});
        if (head.exit_code == 0) tips.push_back(trimmed(head.out));
        for (const auto& t : lines_of(git_result(w, {"log", "-g", "--format=%H", "refs/stash"}).out))
          tips.push_back(t);
      }
      // `rev-list` without a starting commit is a usage error, so a repository with no tips is
      // skipped.
      if (tips.empty()) continue;
      std::vector<std::string> args = {"rev-list"};
      args.insert(args.end(), tips.begin(), tips.end());
      for (const auto& c : lines_of(git(repo, args))) all.insert(c);
    }
    return all;
  }

  // The porcelain listing has one "worktree <path>" line per worktree among other attributes, and
  // 9 is the length of that prefix with its space. Because `lines_of` sorts, the paths come back
  // in text order and not in git's.
  std::vector<fs::path> worktrees(const fs::path& repo) {
    std::vector<fs::path> out;
    for (const auto& line : lines_of(git(repo, {"worktree", "list", "--porcelain"})))
      if (line.rfind("worktree ", 0) == 0) out.emplace_back(line.substr(9));
    // A bare repository lists itself as a worktree but has no working files to diff, so the origin
    // reports none.
    if (repo == origin()) out.clear();
    return out;
  }

  // What each worktree holds beyond its HEAD: the tracked changes and the untracked files.
  std::map<std::string, std::string> dirty_state() {
    // Maps each worktree's path to its diff, its status and its HEAD commit. Comparing two
    // snapshots therefore catches a worktree that was removed as well as a changed one, and a
    // worktree whose branch was deleted must still resolve HEAD to the same commit.
    std::map<std::string, std::string> out;
    for (const auto& repo : repos)
      for (const auto& w : worktrees(repo)) {
        std::string s = git_result(w, {"diff", "HEAD"}).out;
        s += git_result(w, {"status", "--porcelain", "--untracked-files=all"}).out;
        s += git_result(w, {"rev-parse", "-q", "--verify", "HEAD"}).out;
        out[w.string()] = s;
      }
    return out;
  }

  // A commit whose every changed path reads in the base as it does in that commit or at the
  // branch's tip has its changes in the base.
  bool changes_in_base(const std::string& commit, const std::string& tip) {
    // The base is the checkout's view of the origin's main, so it is as new as the last fetch.
    const std::string base = rev(checkout(), "refs/remotes/origin/main");
    // `--root` makes a commit without a parent list its files too. If the checkout does not have
    // the commit, the command fails and the commit counts as lost, which is the strict answer.
    auto paths = git_result(checkout(), {"diff-tree", "-r", "--root", "--name-only", "--no-commit-id", commit});
    if (paths.exit_code != 0) return false;
    for (const auto& path : lines_of(paths.out)) {
      // Each lookup yields the blob id at the path, or empty output where the path is absent, so a
      // file deleted on both sides compares equal.
      auto in_base = git_result(checkout(), {"rev-parse", "-q", "--verify", base + ":" + path});
      auto in_commit = git_result(checkout(), {"rev-parse", "-q", "--verify", commit + ":" + path});
      auto at_tip = git_result(checkout(), {"rev-parse", "-q", "--verify", tip + ":" + path});
      // The tip is accepted as well because a squash carries the final state. If one commit writes
      // a file and a later one rewrites it, the base matches the tip and not the first commit.
      if (in_base.out != in_commit.out && in_base.out != at_tip.out) return false;
    }
    return true;
  }

  // The repositories the checks look at: the checkout and the origin, plus each run clone and
  // registered checkout a shape adds.
  std::vector<fs::path> repos;
  std::vector<std::string> dead;  // the tokens of dead_session
};

// One row of the table. `arrange` must leave a branch named feat in the checkout, because the test
// resolves it there before running anything.
struct Shape {
  const char* name;
  std::function<void(ProgramWorld&)> arrange;
  // True if `retire` must delete the branch everywhere, false if both `retire` and `reclaim` must
  // refuse it.
  bool retirable;
  // A kept shape whose only hold is work nothing landed: `reclaim --discard` deletes it.
  bool discardable = false;
  // What the refusal says beyond the reason word, when it says more.
  const char* says = nullptr;
};

// Leaves the worktree inside an unfinished rebase. The editor turns the first "pick" into "edit",
// so git applies that commit, stops with exit code 0 and keeps HEAD detached, while the branch ref
// stays at its old tip. HEAD~1 puts just the newest commit on the list: with a.txt and b.txt it
// stops after b.txt.
void rebase_stopped_at_first_commit(const fs::path& wt) {
  auto env = test_support::hermetic_git_env();
  env["GIT_SEQUENCE_EDITOR"] = "sed -i 1s/^pick/edit/";
  auto r = test_support::run({"git", "rebase", "-q", "-i", "HEAD~1"}, wt, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// The values after `arrange` are `retirable`, `discardable` and `says`, in that order. A row that
// ends in a lone `false` must be refused even with `--discard`.
const Shape kShapes[] = {
    // ---- must keep ----
    {"an extra commit after the squash",
     [](ProgramWorld& w) {
       w.work_on("feat", {"a.txt"});
       w.land("feat", {}, "feat (#1)", true);
       git(w.checkout(), {"checkout", "-q", "feat"});
       // Not pushed and made after the squash, so a.txt is in the base while this commit exists in
       // the checkout alone.
       w.commit(w.checkout(), "extra.txt", "more\n");
       git(w.checkout(), {"checkout", "-q", "main"});
     },
     false, true},
    {"merged, then extended",
     [](ProgramWorld& w) {
       w.work_on("feat", {"a.txt"});
       w.land("feat", {"--no-ff"}, "Merge feat");
       git(w.checkout(), {"checkout", "-q", "feat"});
       // The merge made the first commit an ancestor of main, but the tip has moved past it. The
       // push also gives the origin's copy the new commit.
       w.commit(w.checkout(), "b.txt", "after the merge\n");
       git(w.checkout(), {"push", "-q", "origin", "feat"});
       git(w.checkout(), {"checkout", "-q", "main"});
     },
     false, true},
    {"an unpushed copy in another registered checkout",
     [](ProgramWorld& w) {
       w.work_on("feat", {"a.txt"});
       const fs::path other = w.registered_checkout("tool-2");
       git(other, {"checkout", "-q", "-b", "feat", "origin/feat"});
       w.commit(other, "b.txt", "only here\n");
       // Moves the second checkout off feat, so its extra commit is held by the branch ref and not
       // by a checked-out worktree. The first checkout's feat has landed in full, so judging that
       // copy alone would retire the branch.
       git(other, {"checkout", "-q", "-b", "elsewhere", "origin/main"});
       w.land("feat", {}, "feat (#1)", true);
     },
     false, true},
    {"a dead session's run clone holding a stash",
     [](ProgramWorld& w) {
       w.work_on("feat", {"a.txt"});
       const fs::path root = w.run_clone("r1", "feat");
       w.dead_session("r1", "feat");
       write_file(root / "wt" / "a.txt", "stashed edit\n");
       // Stashing leaves the worktree clean and feat fully landed, so the stash entry is the one
       // thing the removal of the run root would lose.
       git(root / "wt", {"stash", "-q"});
       w.land("feat", {}, "feat (#1)", true);
     },
     false, false, "holds a stash, which finishing the retirement would remove with its run root"},
    {"detached commits in a dead session's run clone",
     [](ProgramWorld& w) {
       w.work_on("feat", {"a.txt"});
       const fs::path root = w.run_clone("r1", "feat");
       w.dead_session("r1", "feat");
       // After detaching, the new commit is reachable from this worktree's HEAD and from no
       // branch. feat stays at its pushed tip and lands in full.
       git(root / "wt", {"checkout", "-q", "--detach"});
       w.commit(root / "wt", "d.txt", "detached work\n");
       w.land("feat", {}, "feat (#1)", true);
     },
     false, false, "/wt is not on feat but holds commits outside main, which finishing the retirement would remove with its run root"},
    {"a dirty detached worktree in a dead session's run clone",
     [](ProgramWorld& w) {
       w.work_on("feat", {"a.txt"});
       const fs::path root = w.run_clone("r1", "feat");
       w.dead_session("r1", "feat");
       // The worktree on feat stays clean. The loose file sits in a second, detached worktree
       // under the same run root, so looking just at worktrees on the branch would miss it.
       git(root / "clone", {"worktree", "add", "-q", "--detach", (root / "wt2").string(), "origin/main"});
       write_file(root / "wt2" / "loose.txt", "uncommitted\n");
       w.land("feat", {}, "feat (#1)", true);
     },
     false, false, "/wt2 is not on feat but holds uncommitted changes, which finishing the retirement would remove with its run root"},
    {"a linked worktree on another branch in a dead session's run clone",
     [](ProgramWorld& w) {
       w.work_on("feat", {"a.txt"});
       const fs::path root = w.run_clone("r1", "feat");
       w.dead_session("r1", "feat");
       git(root / "clone", {"worktree", "add", "-q", (root / "wt2").string(), "-b", "other", "origin/main"});
       // The commit belongs to "other", not to feat, but its repository lives in the run root that
       // finishing feat's retirement would remove.
       w.commit(root / "wt2", "o.txt", "other work\n");
       w.land("feat", {}, "feat (#1)", true);
     },
     false, false, "/wt2 is not on feat but holds commits outside main, which finishing the retirement would remove with its run root"},
    {"a copy mid-rebase",
     [](ProgramWorld& w) {
       w.work_on("feat", {"a.txt", "b.txt"});
       w.land("feat", {}, "feat (#1)", true);
       git(w.checkout(), {"checkout", "-q", "feat"});
       rebase_stopped_at_first_commit(w.checkout());
       // Committed on the detached HEAD of the rebase, so feat's ref still points at work that has
       // landed. The unfinished rebase is the sign that this copy is in use.
       w.commit(w.checkout(), "c.txt", "work during the rebase\n");
     },
     false},
    {"a copy being bisected from",
     [](ProgramWorld& w) {
       w.work_on("feat", {"a.txt", "b.txt", "c.txt"});
       w.land("feat", {"--no-ff"}, "Merge feat");
       git(w.checkout(), {"checkout", "-q", "feat"});
       git(w.checkout(), {"bisect", "start"});
       git(w.checkout(), {"bisect", "bad"});
       // With three commits on feat, feat~3 is the commit it forked from. Having a good and a bad
       // end, git checks out a commit between them and detaches HEAD, so the checkout no longer
       // reads as being on feat.
       git(w.checkout(), {"bisect", "good", "feat~3"});
     },
     false},
    {"a run clone's worktree mid-rebase",
     [](ProgramWorld& w) {
       w.work_on("feat", {"a.txt", "b.txt"});
       const fs::path root = w.run_clone("r1", "feat");
       w.land("feat", {}, "feat (#1)", true);
       // The same stopped rebase in a linked worktree, whose rebase state git keeps apart from
       // that of the clone's main worktree.
       rebase_stopped_at_first_commit(root / "wt");
     },
     false},
    {"a dirty worktree on the branch in a run clone",
     [](ProgramWorld& w) {
       w.work_on("feat", {"a.txt"});
       const fs::path root = w.run_clone("r1", "feat");
       write_file(root / "wt" / "new.txt", "uncommitted\n");
       w.land("feat", {}, "feat (#1)", true);
     },
     false},
    {"a forged landed-commit trailer",
     [](ProgramWorld& w) {
       const std::string tip = w.work_on("feat", {"victim.txt"});
       w.work_on("other", {"o.txt"});
       // The landing of "other" carries a trailer naming feat's tip, yet victim.txt is not in the
       // base. A trailer by itself must not count as proof that the work landed.
       w.land("other", {}, "other (#2)\n\nKorvel-Landed-Commit: " + tip, true);
     },
     false, true},
    // Wholly inside the base: nothing of it is outside, so it stays as it is.
    {"merged by a merge commit",
     [](ProgramWorld& w) {
       w.work_on("feat", {"a.txt"});
       w.land("feat", {"--no-ff"}, "Merge feat");
     },
     false},
    {"merged with -s ours",
     [](ProgramWorld& w) {
       w.work_on("feat", {"a.txt"});
       // The `ours` strategy records feat as a parent of the merge and drops its changes. feat's
       // commits are then ancestors of main although a.txt is not in main's tree.
       w.land("feat", {"-s", "ours"}, "ours");
     },
     false},
    {"a long-lived branch behind its base",
     [](ProgramWorld& w) {
       // The branch has no commit of its own: it stays at the old main while the base moves on by
       // one commit.
       git(w.checkout(), {"branch", "-q", "feat", "main"});
       git(w.checkout(), {"push", "-q", "origin", "feat"});
       w.land_commit("z.txt", "the base moved\n", "elsewhere");
     },
     false},
    // ---- must be retired ----
    {"squash-merged with identical content",
     [](ProgramWorld& w) {
       w.work_on("feat", {"a.txt", "b.txt"});
       // Moving the base before the squash makes main's tree differ from feat's by z.txt, so
       // comparing whole trees would not recognise the landing.
       w.land_commit("z.txt", "the base moved\n", "elsewhere");
       w.land("feat", {}, "feat (#1)", true);
     },
     true},
    {"rebased and merged",
     [](ProgramWorld& w) {
       w.work_on("feat", {"a.txt"});
       w.land_commit("z.txt", "the base moved\n", "elsewhere");
       git(w.lander(), {"checkout", "-q", "-B", "feat", "origin/feat"});
       // The rebase replays feat's commit on top of the moved base under a new id, and the
       // fast-forward adds no merge commit. The original commit is therefore not an ancestor of
       // main, though its change is there.
       git(w.lander(), {"rebase", "-q", "main"});
       git(w.lander(), {"checkout", "-q", "main"});
       git(w.lander(), {"merge", "-q", "--ff-only", "feat"});
       git(w.lander(), {"push", "-q", "origin", "main"});
       w.fetch();
     },
     true},
    // Work of another branch, detached work and a stash in a run clone no session of the
    // branch owns: finishing leaves that clone be, so they stay where they are.
    {"a linked worktree on another branch in an unowned run clone",
     [](ProgramWorld& w) {
       w.work_on("feat", {"a.txt"});
       // No `dead_session` follows, and that is the difference from the kept shape with the same
       // worktrees.
       const fs::path root = w.run_clone("r1", "feat");
       git(root / "clone", {"worktree", "add", "-q", (root / "wt2").string(), "-b", "other", "origin/main"});
       w.commit(root / "wt2", "o.txt", "other work\n");
       write_file(root / "wt2" / "loose.txt", "uncommitted\n");
       w.land("feat", {}, "feat (#1)", true);
     },
     true},
    {"detached commits and a stash in an unowned run clone",
     [](ProgramWorld& w) {
       w.work_on("feat", {"a.txt"});
       const fs::path root = w.run_clone("r1", "feat");
       write_file(root / "wt" / "a.txt", "stashed edit\n");
       git(root / "wt", {"stash", "-q"});
       // The stash and the detached commit both stay in the clone. After the run the checks must
       // still find them there, although feat itself is deleted from this clone.
       git(root / "wt", {"checkout", "-q", "--detach"});
       w.commit(root / "wt", "d.txt", "detached work\n");
       w.land("feat", {}, "feat (#1)", true);
     },
     true},
    {"a landed run clone whose worktree is clean",
     [](ProgramWorld& w) {
       w.work_on("feat", {"a.txt"});
       // The worktree is on feat when the branch is retired. It must survive with its HEAD at the
       // same commit, since `dirty_state` compares that as well.
       w.run_clone("r1", "feat");
       w.land("feat", {}, "feat (#1)", true);
     },
     true},
    // The origin is asked for refs/heads/feat by name: refs whose names end in it are others.
    {"beside a branch on the origin called refs/heads/feat",
     [](ProgramWorld& w) {
       w.work_on("feat", {"a.txt"});
       w.land("feat", {}, "feat (#1)", true);
       // Made without a push, so the shadow's commit first reaches the origin under the misleading
       // name below.
       const std::string shadow = w.work_on("shadow", {"shadow.txt"}, false);
       // The full ref is refs/heads/refs/heads/feat. `git ls-remote` matches a pattern against the
       // tail of a ref name, so asking for refs/heads/feat can return this one too, at a different
       // commit.
       git(w.checkout(), {"push", "-q", "origin", shadow + ":refs/heads/refs/heads/feat"});
       git(w.checkout(), {"update-ref", "refs/heads/refs/heads/feat", shadow});
     },
     true},
    {"beside a tag on the origin called refs/heads/feat",
     [](ProgramWorld& w) {
       w.work_on("feat", {"a.txt"});
       w.land("feat", {}, "feat (#1)", true);
       const std::string shadow = w.work_on("shadow", {"shadow.txt"}, false);
       git(w.checkout(), {"tag", "refs/heads/feat", shadow});
       // The tag's full name, refs/tags/refs/heads/feat, has the same tail as the branch, so this
       // is the same ambiguity from outside refs/heads.
       git(w.checkout(), {"push", "-q", "origin", "refs/tags/refs/heads/feat"});
     },
     true},
};

// Without a newline `find` returns npos and the whole text is returned.
std::string first_line(const std::string& out) { return out.substr(0, out.find('\n')); }

class RetireThroughTheProgram : public ::testing::TestWithParam<Shape> {};

// Each shape gets a world of its own. Both snapshots and the tip are taken after the shape is
// complete and before the first run, because a retirement deletes the ref the tip is read from.
TEST_P(RetireThroughTheProgram, KeepsWhatHoldsWorkAndRetiresWhatLanded) {
  const Shape& shape = GetParam();
  ProgramWorld w;
  w.SetUp();
  shape.arrange(w);
  w.age_dead_sessions();
  const std::string tip = w.rev(w.checkout(), "refs/heads/feat");
  const auto before = w.reachable();
  const auto dirty = w.dirty_state();

  // Checks the two promises against the snapshots. A commit that has gone missing is tolerated if
  // its changes are in the base; a difference in a worktree is not tolerated at all.
  auto holds = [&](const char* after) {
    SCOPED_TRACE(after);
    for (const auto& c : before)
      if (!w.reachable().count(c)) {
        EXPECT_TRUE(w.changes_in_base(c, tip)) << shape.name << ": lost " << c;
      }
    EXPECT_EQ(w.dirty_state(), dirty) << shape.name;
  };
  // Appends the branch and the repo after the verb and its flags, so {"reclaim", "--discard"}
  // becomes reclaim --discard feat --repo and the identity.
  auto korvel = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"feat", "--repo", kWorldIdentity});
    return w.world.korvel(args);
  };

  if (shape.retirable) {
    auto r = korvel({"retire"});
    EXPECT_EQ(r.exit_code, 0) << shape.name << "\n" << r.out << r.err;
    EXPECT_EQ(first_line(r.out).rfind("retired: ", 0), 0u) << shape.name << "\n" << r.out;
    // Covers run clones and extra checkouts as well as the first checkout and the origin.
    // `show-ref --verify` takes the exact ref name, so the lookalike refs of the shadow shapes do
    // not match.
    for (const auto& repo : w.repos)
      EXPECT_NE(git_result(repo, {"show-ref", "-q", "--verify", "refs/heads/feat"}).exit_code, 0)
          << shape.name << ": still in " << repo;
    holds("retire");
    // Retiring again must be harmless: it succeeds and reports the earlier retirement, not a
    // missing branch.
    auto again = korvel({"retire"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(first_line(again.out).rfind("already retired: ", 0), 0u) << again.out;
    return;
  }

  // Both verbs run on the same world, so a refusal that changed something would also show up in
  // the run after it. Exit code 4 marks a refusal.
  for (const char* verb : {"retire", "reclaim"}) {
    auto r = korvel({verb});
    EXPECT_EQ(r.exit_code, 4) << shape.name << " (" << verb << ")\n" << r.out << r.err;
    EXPECT_EQ(first_line(r.out).rfind("refused: ", 0), 0u) << shape.name << "\n" << r.out;
    if (shape.says) {
      EXPECT_NE(r.out.find(shape.says), std::string::npos) << shape.name << "\n" << r.out;
    }
    holds(verb);
  }
  auto json = w.world.korvel({"retire", "feat", "--repo", kWorldIdentity, "--json"});
  EXPECT_EQ(json.exit_code, 4);
  EXPECT_NE(json.out.find("\"outcome\":\"kept\""), std::string::npos) << json.out;

  // Comes last because for a discardable shape it really deletes the branch, after which the
  // refusals above could not be checked.
  auto discard = korvel({"reclaim", "--discard"});
  if (shape.discardable) {
    // The one hold is work nothing landed, which --discard gives up by design; worktrees stay.
    EXPECT_EQ(discard.exit_code, 0) << shape.name << "\n" << discard.out << discard.err;
    EXPECT_EQ(first_line(discard.out).rfind("retired: ", 0), 0u) << discard.out;
    // `holds` is not used here, as the discarded commits may be gone for good. The worktrees must
    // still match the snapshot.
    EXPECT_EQ(w.dirty_state(), dirty) << shape.name;
  } else {
    EXPECT_EQ(discard.exit_code, 4) << shape.name << "\n" << discard.out << discard.err;
    holds("reclaim --discard");
  }
}

// gtest accepts just letters, digits and underscores in parameter names, so other characters
// become underscores: "merged, then extended" turns into merged__then_extended. Names must still
// differ after that, since gtest rejects duplicates.
INSTANTIATE_TEST_SUITE_P(Shapes, RetireThroughTheProgram, ::testing::ValuesIn(kShapes), [](const auto& info) {
  std::string name;
  for (char c : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

TEST(RetireProgram, ARehearsalAsJsonListsWhatWouldGoAndChangesNothing) {
  ProgramWorld w;
  w.SetUp();
  w.work_on("feat", {"a.txt"});
  w.land("feat", {}, "feat (#1)", true);
  auto r = w.world.korvel({"retire", "feat", "--repo", kWorldIdentity, "--dry-run", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Searching for the opening of the object at position 0 pins the order of the first keys as well
  // as their values.
  EXPECT_EQ(r.out.find("{\"class\":\"retirable\",\"reason\":null,\"cause\":null,"), 0u) << r.out;
  EXPECT_NE(r.out.find("\"outcome\":\"would-retire\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"deleted\":[{\"kind\":\"checkout\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("{\"kind\":\"origin\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  // The branch must still exist in both places that the rehearsal listed as deleted.
  EXPECT_EQ(git_result(w.origin(), {"rev-parse", "-q", "--verify", "refs/heads/feat"}).exit_code, 0);
  EXPECT_EQ(git_result(w.checkout(), {"rev-parse", "-q", "--verify", "refs/heads/feat"}).exit_code, 0);
  auto prose = w.world.korvel({"retire", "feat", "--repo", kWorldIdentity, "--dry-run"});
  EXPECT_EQ(prose.exit_code, 0);
  EXPECT_EQ(first_line(prose.out).rfind("would retire: ", 0), 0u) << prose.out;
}

TEST(RetireProgram, AFailedDeletionExitsOne) {
  ProgramWorld w;
  w.SetUp();
  w.work_on("feat", {"a.txt"});
  w.land("feat", {}, "feat (#1)", true);
  // A failing pre-receive hook makes the origin reject every push, including the one that deletes
  // a branch. It is installed after the landing, which has to push, and needs the execute
  // permission below because git skips a hook that is not executable.
  write_file(w.origin() / "hooks" / "pre-receive", "#!/bin/sh\nexit 1\n");
  fs::permissions(w.origin() / "hooks" / "pre-receive", fs::perms::owner_all);
  auto r = w.world.korvel({"reclaim", "feat", "--repo", kWorldIdentity});
  // Exit code 1 separates a retirement that started and failed partway from a refusal, which exits
  // with 4. The origin's copy is still there.
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(first_line(r.out).rfind("retired in part: ", 0), 0u) << r.out;
  EXPECT_EQ(git_result(w.origin(), {"rev-parse", "-q", "--verify", "refs/heads/feat"}).exit_code, 0);
}

// A retry that landed replaces the old branch's work where it redid it: the supersession is recorded once however
// often it is said, and `reclaim` reads it back, whether the landing is a commit id in either
// case or the change request's address.
TEST(RetireProgram, ARecordedSupersessionIsReadBackInEveryLandingForm) {
  // `landing` receives the id of the origin's main after the retry has landed and returns the text
  // to pass on the command line.
  struct Case {
    const char* name;
    std::function<std::string(const std::string& base_tip)> landing;
  };
  const Case cases[] = {
      {"commit id", [](const std::string& tip) { return tip; }},
      {"upper-case commit id",
       [](const std::string& tip) {
         std::string up = tip;
         for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return up;
       }},
      {"change request address", [](const std::string&) { return std::string("https://example.com/acme/tool/pull/7"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramWorld w;
    w.SetUp();
    w.work_on("old", {"a.txt"});
    // The retry redoes the same file its own way.
    git(w.checkout(), {"checkout", "-q", "-b", "retry", "main"});
    // The content differs from what "old" wrote to a.txt, so the old branch's text is not in the
    // base. That is why plain `retire` refuses it below while `reclaim` accepts the supersession.
    w.commit(w.checkout(), "a.txt", "the retry's take\n", "redo a.txt");
    git(w.checkout(), {"push", "-q", "origin", "retry"});
    git(w.checkout(), {"checkout", "-q", "main"});
    w.land("retry", {}, "retry (#7)", true);
    // The squash has just been fetched, so this is the landing commit itself. The address form
    // ignores it.
    const std::string landing = c.landing(w.rev(w.checkout(), "refs/remotes/origin/main"));
    // Both rounds must succeed with the same output, while the count below finds a single event in
    // the journal streams.
    for (int round = 0; round < 2; ++round) {
      auto r = w.world.korvel({"supersede", "old", "--repo", kWorldIdentity, "--by", "retry", "--landing", landing});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, "recorded: old is superseded by retry, which landed at " + landing + "\n");
    }
    std::size_t recorded = 0;
    for (const auto& f : fs::directory_iterator(w.world.home.path() / "streams"))
      for (const auto& line : lines_of(test_support::read_file(f.path())))
        if (line.find("\"branch-superseded\"") != std::string::npos) ++recorded;
    EXPECT_EQ(recorded, 1u);

    auto retire = w.world.korvel({"retire", "old", "--repo", kWorldIdentity, "--dry-run"});
    EXPECT_EQ(retire.exit_code, 4) << retire.out << retire.err;
    auto rehearsal = w.world.korvel({"reclaim", "old", "--repo", kWorldIdentity, "--dry-run", "--json"});
    EXPECT_EQ(rehearsal.exit_code, 0) << rehearsal.out << rehearsal.err;
    EXPECT_EQ(rehearsal.out.find("{\"class\":\"superseded-with-changes\""), 0u) << rehearsal.out;
    // The landing is shown exactly as it was given, so an upper-case id is not folded to lower
    // case.
    EXPECT_NE(rehearsal.out.find("\"landing\":\"" + landing + "\""), std::string::npos) << rehearsal.out;
    auto reclaim = w.world.korvel({"reclaim", "old", "--repo", kWorldIdentity});
    EXPECT_EQ(reclaim.exit_code, 0) << reclaim.out << reclaim.err;
    // With `-q --verify` git exits with 1 for a missing ref, so the exact code distinguishes that
    // from a git command that broke in some other way.
    EXPECT_EQ(git_result(w.origin(), {"rev-parse", "-q", "--verify", "refs/heads/old"}).exit_code, 1);
    // The retirement recorded with that landing is read back too.
    auto again = w.world.korvel({"reclaim", "old", "--repo", kWorldIdentity});
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_EQ(first_line(again.out).rfind("already retired: ", 0), 0u) << again.out;
  }
}

// Both commands stop before judging a branch and exit with 2, apart from the 4 of a refusal to
// retire. The first name is malformed and is rejected without a repo being named; the second is
// valid but nothing in the world holds it.
TEST(RetireProgram, RefusalsPrintTheErrorAndExitTwo) {
  ProgramWorld w;
  w.SetUp();
  auto bad = w.world.korvel({"retire", "a..b"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err,
            "korvel: invalid input: a..b is not a valid branch name; `korvel recoverable --all` lists every "
            "preserved branch by name\n");
  // The error goes to stderr alone, so a caller that reads stdout gets nothing to misread.
  EXPECT_EQ(bad.out, "");
  auto none = w.world.korvel({"reclaim", "nowhere", "--repo", kWorldIdentity});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.err.rfind("korvel: invalid input: nothing this host keeps for ", 0), 0u) << none.err;
}

}  // namespace
}  // namespace korvel::retire::testing
