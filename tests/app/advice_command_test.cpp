// Every command line the program prints as advice runs as printed: each row lays out the situation
// through the built program, finds the command in what it printed, does what the message asks
// first where it asks anything, then runs the command and expects it to succeed. The rows share
// one world and run in order. A command whose wording is fixed and which cannot succeed as the
// situation stands is held to the refusal it gives, which names the way on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "shell_words/shell_words.hpp"
#include "stream/stream.hpp"
#include "support/command_world.hpp"
#include "support/release_world.hpp"
#include "workspace/liveness.hpp"
#include "workspace/run_roots.hpp"
#include "workspace/session_store.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::write_file;

// The helpers work on two repositories: `work`, the checkout the commands run against, and `bare`,
// which is pushed to and fetched from by path and serves as its origin. The helpers that cut a
// branch in `work` go back to main at the end, and both they and the rows count on starting there.
class Advice : public test_support::CommandWorld {
 protected:
  void SetUp() override {
    build_world({.hosted_origin = true});
    // Every test starts under this policy, where publishing opens a change request that needs
    // approval. Rows that need another policy rewrite the same file, and the new policy then holds
    // for the rows after them unless they put the old text back.
    write_file(home.path() / "rules.yml",
               "version: 4\ndefault: {publication: change-open, approvals: required}\nrules: []\n");
    quick_checks();
  }

  // Takes the arguments by value because the program's path is put in front of them. An empty
  // `cwd` serves the rows whose command does not lean on the directory; `recoverable` and
  // `integrate` are run from `work`.
  CmdResult run_in(const fs::path& cwd, std::vector<std::string> args) const {
    args.insert(args.begin(), KORVEL_BINARY);
    return test_support::run(args, cwd, env);
  }
  static void commit(const fs::path& at, const std::string& file, const std::string& message) {
    // The content is the file's own name, so two branches that add the same file through this
    // helper make the same change: `twin.txt` holds "twin.txt\n" on both sides. A row that wants a
    // conflict writes the other side itself with different text.
    write_file(at / file, file + "\n");
    // Takes up everything in the tree, including files a row has left lying there, not only
    // `file`.
    git(at, {"add", "-A"});
    git(at, {"commit", "-q", "-m", message});
  }
  // A session whose worktree carries one commit of its own, stored as open and owned by this process.
  workspace::Record session(const std::string& token, const std::string& branch) {
    workspace::Record record = session_clone(token, branch, "main");
    commit(record.worktree, branch + ".txt", "feat: " + branch);
    // Read for the pid already in the record, so that pid and start time describe one and the same
    // process. Rows that need an owner who is gone overwrite both fields and store the record
    // again.
    record.owner_started = workspace::process_start_time(record.owner_pid);
    EXPECT_TRUE(workspace::store_session_record(record).ok());
    return record;
  }
  // The session's worktree stopped in a merge that conflicts on its own file.
  static void stop_in_a_merge(const workspace::Record& r) {
    // The session's branch already adds this file with its own name as content. The other branch
    // starts from origin/main and adds it with "theirs", so the two sides add one path with
    // different text and git cannot merge them.
    git(r.clone, {"branch", "other-" + r.branch, "origin/main"});
    const fs::path side = r.run_root / "side";
    // A second worktree is used because the session's own has to stay on its branch for the merge
    // that follows.
    git(r.clone, {"worktree", "add", "-q", side.string(), "other-" + r.branch});
    write_file(side / (r.branch + ".txt"), "theirs\n");
    git(side, {"add", "-A"});
    git(side, {"commit", "-q", "-m", "feat: theirs"});
    // Removes only the directory. The branch and its commit stay in the clone, where the merge can
    // still name them.
    git(r.clone, {"worktree", "remove", "--force", side.string()});
    // The failure is the point: a merge that went through would leave nothing unfinished for the
    // row to ask about.
    EXPECT_NE(test_support::git_result(r.worktree, {"merge", "-q", "other-" + r.branch}).exit_code, 0);
  }
  // The origin refuses to delete any branch until the hook it returns is removed.
  fs::path origin_keeps_branches() const {
    // Git feeds pre-receive one "old new ref" line per updated ref, and an all-zero new id marks a
    // deletion. Ordinary pushes therefore still pass while this hook is in place, and only the
    // removal of a branch is refused.
    const fs::path hook = bare / "hooks" / "pre-receive";
    write_file(hook, "#!/bin/sh\nwhile read old new ref; do\n  case $new in 0000000000000000000000000000000000000000) "
                     "echo \"deleting $ref is not allowed\" >&2; exit 1;; esac\ndone\nexit 0\n");
    // Git skips a hook that is not executable, so without this the deletion would go through.
    fs::permissions(hook, fs::perms::owner_all, fs::perm_options::add);
    return hook;
  }
  // The branch squash-merged into main, with main pushed and fetched.
  void squash_land(const std::string& name) const {
    // Needs the checkout to be on main. A squash merge only stages the result, so the commit is
    // made separately, and it has the old main as its single parent: ancestry alone does not show
    // that the branch landed.
    git(work, {"merge", "-q", "--squash", name});
    git(work, {"commit", "-q", "-m", "feat: " + name + ", squashed"});
    git(work, {"push", "-q", bare.string(), "main"});
    git(work, {"fetch", "-q", bare.string(), "+refs/heads/*:refs/remotes/origin/*"});
  }
  // `name` superseded by a retry that redid its work and landed as pull request `number`.
  void superseded_by_a_landed_retry(const std::string& name, const std::string& retry, int number) {
    // Both tries are cut from the same main and give one file different content, so the first try
    // is neither an ancestor of the landed retry nor the same change.
    local_branch(name, name + ".txt", "feat: the first try at " + name);
    // The retry redoes the same file its own way.
    git(work, {"checkout", "-q", "-b", retry, "main"});
    write_file(work / (name + ".txt"), "the retry's take\n");
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", "feat: the retry of " + name});
    git(work, {"checkout", "-q", "main"});
    // The retry is directly ahead of main, so without --no-ff git would fast-forward and leave no
    // merge commit to carry the pull request number in its subject.
    git(work, {"merge", "-q", "--no-ff", "-m", "Merge pull request #" + std::to_string(number) + " from o/" + retry, retry});
    git(work, {"push", "-q", bare.string(), "main"});
    git(work, {"fetch", "-q", bare.string(), "+refs/heads/*:refs/remotes/origin/*"});
    // Records the link between the two branches, with a landing address that ends in the same
    // number as the merge subject. For number 12 that is "#12" in the commit and "/pull/12" here.
    CmdResult recorded = run_in({}, {"supersede", name, "--repo", work.string(), "--by", retry, "--landing",
                                     "https://github.com/o/n/pull/" + std::to_string(number)});
    EXPECT_EQ(recorded.exit_code, 0) << recorded.out << recorded.err;
  }
  // A branch in the checkout whose every commit is an incomplete step; the checkout goes back to main.
  void steps_only(const std::string& name) const {
    git(work, {"checkout", "-q", "-b", name, "main"});
    // The blank line puts the status in the last paragraph of the message, which is where git
    // looks for trailers.
    commit(work, name + ".txt", "chore: preserve work on " + name + " (incomplete step)\n\nKorvel-Status: incomplete");
    git(work, {"checkout", "-q", "main"});
  }
  // A branch in the checkout with one commit of its own; the checkout goes back to main.
  void local_branch(const std::string& name, const std::string& file, const std::string& message = "") const {
    // Cut from main as it stands at the call, so a branch made late in a run also contains what
    // earlier rows committed to main. The name has to be new in the checkout, since -b refuses an
    // existing branch; this is why rows of the same kind use different names.
    git(work, {"checkout", "-q", "-b", name, "main"});
    commit(work, file, message.empty() ? "feat: " + file : message);
    git(work, {"checkout", "-q", "main"});
  }
};

// One command the program should have printed, the program named as it runs.
struct Step {
  std::vector<std::string> words;
  int exit_code = 0;  // or the refusal of a command that names the way on itself
  // When set, this text is searched for instead of the words, while the words are still what runs.
  // It serves placeholders such as <VERSION>, which the shell would read as redirections and which
  // quoting would print differently.
  std::string as_printed;  // where the fixed wording is not shell words: the text itself
  // The last two parameters have defaults, so a plain brace list of words makes a step that has to
  // exit with 0. Wrapping the words once more adds the rest: `{{words}, 2}` expects exit code 2,
  // and a third entry gives the printed text.
  Step(std::initializer_list<std::string> w, int code = 0, std::string text = "")
      : words(w), exit_code(code), as_printed(std::move(text)) {}
};

// Rows fill this in field order. The program's answer is taken while the row is being laid out,
// whereas the commands and `first` are used only later, by expect_each_runs.
struct Advised {
  CmdResult said;  // what the program answered in the situation
  // The commands it should have printed, in the order it asks for them; a later one may be
  // printed by an earlier one instead.
  std::vector<Step> commands;
  // Runs after the row's own function has returned. Locals such as a hook path or a record must
  // therefore be captured by value, as in `[hook]` and `[r]`; the fixture's members outlive the
  // call and may be reached by reference.
  std::function<void()> first;  // what the message asks to be done before the commands, if anything
};

using Env = std::map<std::string, std::optional<std::string>>;

// Finds each command in what the program said, does what the message asks first, and runs the
// commands in order from `cwd`.
void expect_each_runs(Advised a, const fs::path& cwd, const Env& env) {
  // Both streams are joined, so a row does not depend on which of them carries the advice.
  std::string said = a.said.out + a.said.err;
  // Done before the first command, but after the text to search was captured: what the message
  // asks for cannot change what the program is held to have said.
  if (a.first) a.first();
  for (const Step& step : a.commands) {
    std::vector<std::string> typed = step.words;
    // The steps name the built program by its path, while the program prints itself as `korvel`.
    // Only the text that is searched for is changed; the run below uses the path. Steps that start
    // with `git` are left as they are.
    if (typed.front() == KORVEL_BINARY) typed.front() = "korvel";
    const std::string printed = step.as_printed.empty() ? shell_words::command_line(typed) : step.as_printed;
    // A missing text is reported without stopping, so the command still runs and one pass shows
    // whether the wording, the command or both have failed.
    EXPECT_NE(said.find(printed), std::string::npos) << "expected " << printed << " in:\n" << said;
    CmdResult ran = test_support::run(step.words, cwd, env);
    EXPECT_EQ(ran.exit_code, step.exit_code) << printed << "\n" << ran.out << ran.err;
    // Lets a later step be advised by an earlier one. An import that exits with 2, for example,
    // prints the `--as` form of itself, and that form is then found here when its own step comes
    // up.
    said += ran.out + ran.err;
  }
}

// The table runs in parts, each in a world of its own, so that no one test runs for minutes.
class AdviceRows : public Advice {
 protected:
  // Rows [first, last) of the table, in order.
  void run_rows(std::size_t first, std::size_t last) {
    struct Case {
      std::string situation;
      std::function<Advised()> lay_out;
    };
    // Building the table runs nothing; a situation is set up only when its `lay_out` is called. A
    // row may lean on the branches, rules and hooks that earlier rows of the same part have left,
    // so the order is part of the table.
    const std::vector<Case> cases = {
        {"a draft reason given without a draft",
         [&] {
           session("s-00000000a001", "reasoned");
           // TEXT is the literal word the message prints where the reason goes. It is also a valid
           // argument, so the command succeeds with it as the reason.
           return Advised{run_in({}, {"publish", "s-00000000a001", "--draft-reason", "why"}),
                          {{KORVEL_BINARY, "publish", "s-00000000a001", "--draft", "--draft-reason", "TEXT"}},
                          {}};
         }},
        {"a change verb on a session that opened no change request",
         [&] {
           // The session has a commit but was not published, so there is no change request for
           // `change ready` to act on. The advice is the command that opens one as a draft.
           session("s-00000000a002", "unopened");
           return Advised{run_in({}, {"change", "ready", "s-00000000a002"}),
                          {{KORVEL_BINARY, "publish", "s-00000000a002", "--draft"}},
                          {}};
         }},
        {"preserving a branch the origin holds elsewhere",
         [&] {
           local_branch("elsewhere", "theirs.txt");
           // The origin's `kept` holds theirs.txt and the checkout's holds ours.txt, both cut from
           // main, so neither contains the other. The files differ, which lets the pull in the
           // follow-up merge without a conflict.
           git(work, {"push", "-q", bare.string(), "elsewhere:refs/heads/kept"});
           local_branch("kept", "ours.txt");
           return Advised{run_in({}, {"preserve", "kept", "--repo", work.string()}),
                          {{KORVEL_BINARY, "preserve", "kept", "--repo", work.string()}},
                          // Reconcile the two in the checkout, as the refusal asks.
                          [&] {
                            git(work, {"checkout", "-q", "kept"});
                            // Merging instead of rebasing keeps both histories. The local branch
                            // then contains the origin's copy, and the preserve that was refused
                            // can push as a fast-forward.
                            git(work, {"pull", "-q", "--no-rebase", "--no-edit", bare.string(), "kept"});
                            git(work, {"checkout", "-q", "main"});
                          }};
         }},
        {"preserving a name git would not take",
         [&] {
           // A space is not allowed in a git branch name, so the name cannot be preserved and the
           // advice is to list what can be recovered, first plainly and then with --all.
           return Advised{run_in({}, {"preserve", "a b", "--repo", work.string()}),
                          {{KORVEL_BINARY, "recoverable"}, {KORVEL_BINARY, "recoverable", "--all"}},
                          {}};
         }},
        {"opening a session on a branch whose local and origin copies diverged",
         [&] {
           // Diverged in the same way as `kept`, with names and files of its own because the
           // earlier row's branches are still in the checkout.
           local_branch("elsewhere2", "theirs2.txt");
           git(work, {"push", "-q", bare.string(), "elsewhere2:refs/heads/split"});
           local_branch("split", "ours2.txt");
           return Advised{run_in({}, {"session", "open", work.string(), "--branch", "split"}),
                          {{"git", "-C", work.string(), "fetch", "origin", "split"}},
                          {}};
         }},
        {"an incomplete step left in the checkout",
         [&] {
           // The branch has one ordinary commit and then an incomplete one. The rows about
           // branches made only of incomplete steps leave out the ordinary commit.
           local_branch("halfway", "halfway.txt");
           git(work, {"checkout", "-q", "halfway"});
           commit(work, "further.txt", "wip: further\n\nKorvel-Status: incomplete");
           git(work, {"checkout", "-q", "main"});
           return Advised{run_in(work, {"recoverable"}),
                          {{KORVEL_BINARY, "recover", "halfway", "--repo", work.string()}},
                          {}};
         }},
        {"a branch made only of incomplete steps, listed",
         [&] {
           steps_only("only-steps");
           return Advised{run_in(work, {"recoverable"}),
                          {{KORVEL_BINARY, "recover", "only-steps", "--repo", work.string()}},
                          {}};
         }},
        {"a branch made only of incomplete steps, asked after",
         [&] {
           steps_only("only-steps-too");
           // Asked from no particular directory, so the advised command has to name the repository
           // with --repo to work wherever it is typed.
           return Advised{run_in({}, {"status", "only-steps-too"}),
                          {{KORVEL_BINARY, "recover", "only-steps-too", "--repo", work.string()}},
                          {}};
         }},
        {"a pool slot whose maintenance logged what it ran",
         [&] {
           // The maintenance command prints a line, so that there is a log to point at. The file
           // is removed again once the answer is captured, since the home is shared and later rows
           // are laid out without a pool.
           write_file(home.path() / "workspaces.yml",
                      "version: 1\ndefault:\n  pool: 2\n  maintain:\n    command: [sh, -c, 'echo maintained']\n"
                      "    timeout: 20s\n");
           // A session is opened and closed first so that the pool has a slot for the maintenance
           // to work on.
           CmdResult opened = run_in({}, {"session", "open", work.string()});
           EXPECT_EQ(opened.exit_code, 0) << opened.err;
           std::smatch m;
           const std::string token =
               std::regex_search(opened.out, m, std::regex("\"token\":\"(s-[0-9a-f]+)\"")) ? m[1].str() : "?";
           CmdResult closed = run_in({}, {"session", "close", token});
           EXPECT_EQ(closed.exit_code, 0) << closed.err;
           CmdResult said = run_in({}, {"pool", "maintain", identity});
           const std::string id =
               std::regex_search(said.out, m, std::regex("log: korvel artifact cat (a-[0-9a-f]+)")) ? m[1].str() : "?";
           // The log is read after this, so the row also shows that the artifact does not need the
           // configuration that produced it.
           fs::remove(home.path() / "workspaces.yml");
           return Advised{said, {{KORVEL_BINARY, "artifact", "cat", id}}, {}};
         }},
        {"a live session holds an unpublished branch",
         [&] {
           // The session is stored as owned by the test process itself, which is running, so it
           // counts as live and the advice is to close it instead of publishing the branch.
           session("s-00000000a003", "held");
           return Advised{run_in(work, {"recoverable"}), {{KORVEL_BINARY, "session", "close", "s-00000000a003"}}, {}};
         }},
        // Its owner is gone, and status and recoverable name the one command that lands it.
        {"a session left open by an owner that is gone",
         [&] {
           workspace::Record r = session("s-00000000a0e1", "left-open");
           // Both owner fields are replaced and the record is stored over the one session() wrote.
           // The worktree and its commit stay as they were, so the work can still be published.
           r.owner_pid = 999999;
           r.owner_started = 1;
           EXPECT_TRUE(workspace::store_session_record(r).ok());
           const std::string advised = run_in({}, {"status", "s-00000000a0e1"}).out;
           // Checks the wording of `status` on its own, including the "next:" heading. The command
           // itself runs once, from the answer of `recoverable`.
           EXPECT_NE(advised.find("next:\n  korvel publish s-00000000a0e1\n"), std::string::npos) << advised;
           return Advised{run_in(work, {"recoverable"}), {{KORVEL_BINARY, "publish", "s-00000000a0e1"}}, {}};
         }},
        {"a branch whose change the base already carries from elsewhere",
         [&] {
           local_branch("twin", "twin.txt");
           // The same file with the same content is committed on main, so the base carries the
           // change under a different commit. Pushing and fetching moves origin/main, which is the
           // base the advised diff names.
           commit(work, "twin.txt", "feat: the same change");
           git(work, {"push", "-q", bare.string(), "main"});
           git(work, {"fetch", "-q", bare.string(), "+refs/heads/*:refs/remotes/origin/*"});
           return Advised{run_in(work, {"recoverable", "--all"}),
                          {{"git", "-C", work.string(), "diff", "origin/main...twin", "--stat"}},
                          {}};
         }},
        {"a session branch the base may carry, read in a run clone whose local base is stale",
         [&] {
           workspace::Record r = session("s-00000000a00b", "stale");
           // The base gains the same change elsewhere; the clone's origin/main sees it, its main does not.
           commit(work, "stale.txt", "feat: the same change again");
           git(work, {"push", "-q", bare.string(), "main"});
           git(work, {"fetch", "-q", bare.string(), "+refs/heads/*:refs/remotes/origin/*"});
           git(r.clone, {"fetch", "-q", bare.string(), "+refs/heads/*:refs/remotes/origin/*"});
           // The row proves something only while the two differ: the advice has to name
           // origin/main, and with equal commits a diff against the stale local main would show
           // the same thing.
           EXPECT_NE(rev(r.clone, "main"), rev(r.clone, "origin/main"));
           return Advised{run_in(work, {"recoverable", "--all"}),
                          {{"git", "-C", r.clone.string(), "diff", "origin/main...stale", "--stat"}},
                          {}};
         }},
        {"retiring a squash-landed branch whose origin will not delete its copy",
         [&] {
           local_branch("merged", "merged.txt");
           // Gives the origin a copy that retiring will try to delete. The hook can go in after
           // the squash has landed because it refuses deletions alone.
           git(work, {"push", "-q", bare.string(), "merged"});
           squash_land("merged");
           const fs::path hook = origin_keeps_branches();
           return Advised{run_in({}, {"retire", "merged", "--repo", work.string()}),
                          {{KORVEL_BINARY, "retire", "merged", "--repo", identity}},
                          // Once the origin deletes again, as the report asks.
                          [hook] { fs::remove(hook); }};
         }},
        {"retiring a branch a landed retry superseded",
         [&] {
           superseded_by_a_landed_retry("first-try", "retry", 12);
           // `retire` is asked for a branch that did not land itself but was replaced by one that
           // did. The row expects it to hand over to `reclaim`.
           return Advised{run_in({}, {"retire", "first-try", "--repo", work.string()}),
                          {{KORVEL_BINARY, "reclaim", "first-try", "--repo", identity}},
                          {}};
         }},
        {"reclaiming a superseded branch whose origin will not delete its copy",
         [&] {
           superseded_by_a_landed_retry("second-try", "second-retry", 13);
           // Pushed after the retry has landed, so the origin has a copy for `reclaim` to delete
           // and for the hook to keep.
           git(work, {"push", "-q", bare.string(), "second-try"});
           const fs::path hook = origin_keeps_branches();
           CmdResult said = run_in({}, {"reclaim", "second-try", "--repo", work.string()});
           // Searching backwards from position 0 can match only at the very start, so the report
           // has to open with this line.
           EXPECT_EQ(said.out.rfind("retired in part: second-try of github.com/o/n", 0), 0u) << said.out;
           return Advised{said,
                          {{KORVEL_BINARY, "reclaim", "second-try", "--repo", identity}},
                          [hook] { fs::remove(hook); }};
         }},
        {"retiring finished branches where the origin will not delete one",
         [&] {
           // The origin's copy is one commit behind, so the pass takes the branch up as its own work.
           local_branch("finished-here", "finished-here.txt");
           git(work, {"push", "-q", bare.string(), "finished-here"});
           git(work, {"checkout", "-q", "finished-here"});
           // Committed after the push, which leaves the origin's copy one commit behind the branch
           // that is then squashed into main.
           commit(work, "finished-here-more.txt", "feat: more of finished-here");
           git(work, {"checkout", "-q", "main"});
           squash_land("finished-here");
           const fs::path hook = origin_keeps_branches();
           CmdResult said = run_in({}, {"retire-finished", "--repo", work.string()});
           // The leading newline requires the report to start a line of its own after earlier
           // output. The pass covers several branches, and this one need not come first.
           EXPECT_NE(said.out.find("\nretired in part: finished-here of github.com/o/n"), std::string::npos) << said.out;
           return Advised{said,
                          {{KORVEL_BINARY, "retire", "finished-here", "--repo", identity}},
                          [hook] { fs::remove(hook); }};
         }},
        {"sweeping a home whose repository keeps run clones",
         [&] {
           auto family = workspace::run_root_family_dir(identity);
           EXPECT_TRUE(family.ok());
           // An empty directory is enough to make the sweep point at this repository. The result
           // is guarded by hand because a gtest ASSERT returns without a value and cannot be used
           // in a function that returns one, and EXPECT goes on after a failure.
           if (family.ok()) fs::create_directories(*family / "runs");
           return Advised{run_in({}, {"sweep", "--dry-run"}), {{KORVEL_BINARY, "recoverable", "--repo", identity}}, {}};
         }},
        {"sweeping a home whose repository keeps a pool",
         [&] {
           auto family = workspace::run_root_family_dir(identity);
           EXPECT_TRUE(family.ok());
           // The `runs` directory of the row before is still there, and the `recoverable` command
           // is expected along with the two pool commands.
           if (family.ok()) fs::create_directories(*family / "pool");
           return Advised{run_in({}, {"sweep", "--dry-run"}),
                          {{KORVEL_BINARY, "pool", "status", identity},
                           {KORVEL_BINARY, "pool", "prune", identity},
                           {KORVEL_BINARY, "recoverable", "--repo", identity}},
                          {}};
         }},
        // The words are fixed: a family no registered repository owns names its repository "REPO",
        // which names none, and the pool refuses it, naming what it takes.
        {"sweeping a pool no registered repository owns",
         [&] {
           auto family = workspace::run_root_family_dir(identity);
           EXPECT_TRUE(family.ok());
           // A sibling of the identity's own family directory, so it sits where families are kept
           // but belongs to no registered repository.
           if (family.ok()) fs::create_directories(family->parent_path() / "unowned" / "pool");
           return Advised{run_in({}, {"sweep", "--dry-run"}), {{{KORVEL_BINARY, "pool", "status", "REPO"}, 2}}, {}};
         }},
        {"asking after a change request whose stream names no branch",
         [&] {
           auto s = stream::open("s-00000000a00c");
           EXPECT_TRUE(s.ok());
           if (s.ok()) {
             // The stream carries the identity as a label and the address in its event, and no
             // branch. Asking by address can therefore lead only to the stream's own events, under
             // its token.
             stream::with_label(*s, "identity", identity);
             records::Value opened = records::Value::object();
             opened.set("url", records::Value("https://github.com/o/n/pull/41"));
             stream::record_operation_event(*s, stream::EventKind::ChangeOpened, stream::Phase::Review,
                                            std::move(opened), {}, stream::EventOutcome::none());
           }
           return Advised{run_in({}, {"status", "https://github.com/o/n/pull/41"}),
                          {{KORVEL_BINARY, "events", "s-00000000a00c"}},
                          {}};
         }},
        {"publishing a branch the origin's gate refuses",
         [&] {
           local_branch("gated", "gated.txt");
           const fs::path hook = bare / "hooks" / "pre-receive";
           // Refuses every push, unlike the hook that only keeps branches from being deleted. What
           // it prints ends up in the artifact the message names.
           write_file(hook, "#!/bin/sh\necho 'the gate says no' >&2\nexit 1\n");
           fs::permissions(hook, fs::perms::owner_all, fs::perm_options::add);
           CmdResult said = run_in({}, {"publish-branch", "gated", "--repo", work.string()});
           std::smatch m;
           const std::string text = said.out + said.err;
           // The message puts the command in backticks, so the id is read up to the closing one.
           // The hook is removed afterwards for the sake of later rows; reading the artifact does
           // not need that.
           std::string id = std::regex_search(text, m, std::regex("`korvel artifact cat ([^`\\s]+)`")) ? m[1].str() : "?";
           return Advised{said, {{KORVEL_BINARY, "artifact", "cat", id}}, [hook] { fs::remove(hook); }};
         }},
        {"publishing a session whose worktree holds an unfinished merge",
         [&] {
           workspace::Record r = session("s-00000000a004", "merging");
           stop_in_a_merge(r);
           // The two commands belong together: the abort puts the worktree back on its own commit,
           // and only then can the publish that was refused go through.
           return Advised{run_in({}, {"publish", "s-00000000a004"}),
                          {{"git", "-C", r.worktree.string(), "merge", "--abort"},
                           {KORVEL_BINARY, "publish", "s-00000000a004"}},
                          {}};
         }},
        {"integrating under a change-request policy",
         [&] {
           // The policy in force opens change requests, so a local train may not land the branch.
           // The advice is the command that publishes it under that policy.
           local_branch("trained", "trained.txt");
           return Advised{run_in(work, {"integrate", "trained"}),
                          {{KORVEL_BINARY, "publish-branch", "trained", "--repo", work.string()}},
                          {}};
         }},
        {"integrating under a change-request policy, naming the base, a missing branch and one twice",
         [&] {
           local_branch("trained-too", "trained-too.txt");
           // Only `trained-too` can be published here: `main` is the base, `absent` does not exist
           // and `a..b` is no valid branch name. The branch is given twice, yet a single command
           // is expected for it.
           return Advised{run_in(work, {"integrate", "main", "trained-too", "absent", "trained-too", "a..b"}),
                          {{KORVEL_BINARY, "publish-branch", "trained-too", "--repo", work.string()}},
                          {}};
         }},
        {"recovering a branch whose steps all completed",
         [&] {
           local_branch("finished", "finished.txt");
           // The branch has no incomplete step to resume, so `recover` points to publishing it.
           // Once the policy lands locally, the same question is answered with `integrate`.
           return Advised{run_in({}, {"recover", "finished", "--repo", work.string()}),
                          {{KORVEL_BINARY, "publish-branch", "finished", "--repo", work.string()}},
                          {}};
         }},
        {"closing a session whose clone holds a branch the execution checkout will not take",
         [&] {
           workspace::Record r = session("s-00000000a005", "closing");
           // Made by hand in the clone with a commit found nowhere else. The temporary worktree
           // goes away, but the branch keeps the commit, and closing the session would lose it
           // unless it can be handed over.
           git(r.clone, {"branch", "by-hand", "origin/main"});
           git(r.clone, {"worktree", "add", "-q", (r.run_root / "side").string(), "by-hand"});
           write_file(r.run_root / "side" / "only-here.txt", "unique\n");
           git(r.run_root / "side", {"add", "-A"});
           git(r.run_root / "side", {"commit", "-q", "-m", "feat: only in the clone"});
           git(r.clone, {"worktree", "remove", "--force", (r.run_root / "side").string()});
           local_branch("by-hand", "by-hand.txt");  // a by-hand of its own, which the clone's does not carry
           return Advised{run_in({}, {"session", "close", "s-00000000a005"}),
                          // The seven words name no new name; the import answers with the one it takes.
                          {{{KORVEL_BINARY, "import", "by-hand", "--repo", work.string(), "--from", r.clone.string()}, 2},
                           {KORVEL_BINARY, "import", "by-hand", "--repo", work.string(), "--from", r.clone.string(),
                            "--as", "preserved/by-hand"},
                           {KORVEL_BINARY, "session", "close", "s-00000000a005"}},
                          {}};
         }},
        {"adopting a session whose worktree holds an unfinished merge",
         [&] {
           workspace::Record r = session("s-00000000a006", "adopting");
           stop_in_a_merge(r);
           // Changed only after the merge has been stopped, and stored again so that the record on
           // disk has no living owner when the session is adopted.
           r.owner_pid = 999999;  // its owner is gone
           r.owner_started = 1;
           EXPECT_TRUE(workspace::store_session_record(r).ok());
           return Advised{run_in({}, {"session", "adopt", "s-00000000a006"}),
                          {{"git", "-C", r.worktree.string(), "merge", "--abort"},
                           {KORVEL_BINARY, "session", "adopt", "s-00000000a006"}},
                          {}};
         }},
        {"publishing a branch whose copies in two checkouts diverged",
         [&] {
           workspace::Record r = session("s-00000000a007", "twofold");
           // Closed, so that no open session holds the branch and the two copies stand as equals:
           // one in the clone, one in the checkout, each with a commit of its own.
           r.state = workspace::SessionState::Closed;
           EXPECT_TRUE(workspace::store_session_record(r).ok());
           local_branch("twofold", "twofold-here.txt");
           // Both commits are read before the program runs, so the diff expected below is built
           // from the copies as the row made them.
           const std::string here = rev(work, "twofold"), there = rev(r.clone, "twofold");
           CmdResult said = run_in({}, {"publish-branch", "twofold", "--repo", work.string()});
           // Whichever copy it names first, the fetch brings the other in and the diff compares the two.
           const bool clone_first = said.err.find("`git -C " + r.clone.string() + " fetch") != std::string::npos;
           const fs::path first = clone_first ? r.clone : work, other = clone_first ? work : r.clone;
           const std::string from = clone_first ? there : here, to = clone_first ? here : there;
           return Advised{said,
                          {{"git", "-C", first.string(), "fetch", other.string(), "twofold"},
                           {"git", "-C", first.string(), "diff", "--stat", from, to}},
                          {}};
         }},
        {"publishing a session whose record names a stack commit its clone lacks",
         [&] {
           workspace::Record r = session("s-00000000a008", "stacked");
           // Forty hex digits have the shape of a commit id, but no commit in the clone answers to
           // it. The session cannot be published from its record, while the branch can be from the
           // checkout.
           r.stack_tip = std::string(40, 'e');
           EXPECT_TRUE(workspace::store_session_record(r).ok());
           return Advised{run_in({}, {"publish", "s-00000000a008"}),
                          {{KORVEL_BINARY, "publish-branch", "stacked", "--repo", work.string()}},
                          {}};
         }},
        {"closing a session whose worktree holds a repository of its own",
         [&] {
           workspace::Record r = session("s-00000000a009", "nesting");
           const fs::path inner = r.worktree / "inner";
           fs::create_directories(inner);
           git(inner, {"init", "-q", "-b", "main"});
           // The inner repository has a commit of its own, which the session's branch does not
           // carry and which would go with the worktree.
           commit(inner, "inner.txt", "feat: inner");
           return Advised{run_in({}, {"session", "close", "s-00000000a009"}),
                          {{KORVEL_BINARY, "session", "close", "s-00000000a009"}},
                          // Move it out of the worktree, as the refusal asks.
                          [&, inner] { fs::rename(inner, dir.path() / "inner"); }};
         }},
        {"adopting a session whose slot was returned when it closed",
         [&] {
           local_branch("returned", "returned.txt");  // handed to the execution checkout
           // Written by hand instead of through session(): the row needs a closed session with a
           // slot number, and it creates none of the directories the record names. The work
           // survives as a branch in the checkout, which is why opening a new session on that
           // branch can succeed.
           workspace::Record r;
           r.token = "s-00000000a00a";
           r.identity = identity;
           r.alias = alias;
           r.branch = "returned";
           r.base = "main";
           r.slot = 1;
           r.run_root = home.path() / "pool" / "1";
           r.clone = r.run_root / "clone";
           r.worktree = r.run_root / "worktree";
           r.execution_checkout = work;
           r.publication_checkout = work;
           r.state = workspace::SessionState::Closed;
           r.owner_pid = 999999;
           r.owner_started = 1;
           EXPECT_TRUE(workspace::store_session_record(r).ok());
           return Advised{run_in({}, {"session", "adopt", "s-00000000a00a"}),
                          {{KORVEL_BINARY, "session", "open", alias, "--branch", "returned"}},
                          {}};
         }},
        {"publishing a branch whose push landed and whose change request the host would not open",
         [&] {
           local_branch("unanswered", "unanswered.txt");
           // Makes the host fail on `pr create` while the push to the origin has nothing in its
           // way, so the branch arrives without a change request. Clearing the script lets the
           // same command be run again over the branch already pushed.
           gh.script({"pr", "create"}, 1, "", "HTTP 502: bad gateway\n", 0, true);
           return Advised{run_in({}, {"publish-branch", "unanswered", "--repo", work.string()}),
                          {{KORVEL_BINARY, "publish-branch", "unanswered", "--repo", work.string()}},
                          // Once the host answers, as the refusal asks.
                          [&] { gh.clear_scripts(); }};
         }},
        {"opening a session refusing conflicts on a branch that conflicts with the base",
         [&] {
           local_branch("clash", "clash.txt");
           git(work, {"push", "-q", bare.string(), "clash"});
           // The branch adds this file with its own name as content and the base now adds it with
           // other text, so a merge has to stop. The base is pushed because the conflict is judged
           // against the origin's main.
           write_file(work / "clash.txt", "the base's own\n");
           git(work, {"add", "-A"});
           git(work, {"commit", "-q", "-m", "feat: the base's clash"});
           git(work, {"push", "-q", bare.string(), "main"});
           git(work, {"fetch", "-q", bare.string(), "+refs/heads/*:refs/remotes/origin/*"});
           return Advised{run_in({}, {"session", "open", work.string(), "--branch", "clash", "--refuse-conflicts"}),
                          // As it stands the branch still conflicts with the base, which publishing merges in:
                          // the command refuses the same way and names the resolution.
                          {{{KORVEL_BINARY, "publish-branch", "clash", "--repo", work.string()}, 3}},
                          {}};
         }},
        // Publishing the branch stopped on a conflict with the base: status asks for the same
        // resolution first, since the command alone conflicts again.
        {"asking after a branch whose publication stopped on a conflict with the base",
         [&] {
           local_branch("clashing", "clashing.txt");
           // Only the base is pushed here. The branch stays in the checkout, and its stopped
           // publication is what `status` is asked about afterwards.
           write_file(work / "clashing.txt", "the base's own\n");
           git(work, {"add", "-A"});
           git(work, {"commit", "-q", "-m", "feat: the base's clashing"});
           git(work, {"push", "-q", bare.string(), "main"});
           git(work, {"fetch", "-q", bare.string(), "+refs/heads/*:refs/remotes/origin/*"});
           CmdResult stopped = run_in({}, {"publish-branch", "clashing", "--repo", work.string()});
           // Exit code 3 is what these rows expect of a publication that stops on a conflict, as
           // against 2 for input that is refused.
           EXPECT_EQ(stopped.exit_code, 3) << stopped.out << stopped.err;
           CmdResult said = run_in({}, {"status", "clashing"});
           EXPECT_NE(said.out.find("origin/main conflicts with branch \"clashing\" in clashing.txt, and publishing it as "
                                   "it stands conflicts again"),
                     std::string::npos)
               << said.out;
           EXPECT_NE(said.out.find("resolve the conflict on it in " + work.string() + ", by merging origin/main into it"),
                     std::string::npos)
               << said.out;
           return Advised{said,
                          {{KORVEL_BINARY, "publish-branch", "clashing", "--repo", work.string()}},
                          // Resolve it on the branch, as the advice asks.
                          [&] {
                            git(work, {"checkout", "-q", "clashing"});
                            // The merge has to stop on the conflict. The file is then written with
                            // the settled text, and the commit concludes the merge. The branch now
                            // contains the base, so publishing it meets no conflict.
                            EXPECT_NE(test_support::git_result(work, {"merge", "-q", "origin/main"}).exit_code, 0);
                            write_file(work / "clashing.txt", "both\n");
                            git(work, {"add", "-A"});
                            git(work, {"commit", "-q", "--no-edit"});
                            git(work, {"checkout", "-q", "main"});
                          }};
         }},
        // The same for a session: the resolution goes in its worktree.
        {"asking after a session whose publication stopped on a conflict with the base",
         [&] {
           workspace::Record r = session("s-00000000a00f", "clashing-session");
           write_file(work / "clashing-session.txt", "the base's own\n");
           git(work, {"add", "-A"});
           git(work, {"commit", "-q", "-m", "feat: the base's clashing-session"});
           git(work, {"push", "-q", bare.string(), "main"});
           // The session was cut before the base gained its own version of the file, so syncing
           // with the origin's main stops on it.
           CmdResult stopped = run_in({}, {"publish", "s-00000000a00f"});
           EXPECT_EQ(stopped.exit_code, 3) << stopped.out << stopped.err;
           CmdResult said = run_in({}, {"status", "s-00000000a00f"});
           const std::string wt = r.worktree.string();
           EXPECT_NE(said.out.find("resolve the conflict on it in " + wt + ", by merging origin/main into it with `git -C " +
                                   wt + " merge origin/main`"),
                     std::string::npos)
               << said.out;
           return Advised{said,
                          {{KORVEL_BINARY, "publish", "s-00000000a00f"}},
                          // Resolve it in the session's worktree, as the advice asks.
                          [r] {
                            // The row itself does not fetch into the session's clone, so
                            // origin/main there must have been moved by the stopped publish for
                            // this merge to conflict.
                            EXPECT_NE(test_support::git_result(r.worktree, {"merge", "-q", "origin/main"}).exit_code, 0);
                            write_file(r.worktree / "clashing-session.txt", "both\n");
                            git(r.worktree, {"add", "-A"});
                            git(r.worktree, {"commit", "-q", "--no-edit"});
                          }};
         }},
        // The identity merges directly from here until it lands locally.
        {"a session whose direct merge the host refused",
         [&] {
           // Not put back at the end of the row: the next one relies on direct merging too, and
           // the row after that replaces the file with a local policy.
           write_file(home.path() / "rules.yml",
                      "version: 4\ndefault: {publication: change-direct, approvals: none, drafts: {disabled: true}}\n"
                      "rules: []\n");
           session("s-00000000a00d", "refused");
           // An open pull request for the session's branch that the host will not merge. The
           // publish finds it there instead of opening a new one, and the refused merge ends it
           // with exit code 1.
           records::Value pull = records::Value::object();
           pull.set("number", records::Value(static_cast<std::int64_t>(60)));
           pull.set("head", records::Value("refused"));
           pull.set("base", records::Value("main"));
           pull.set("title", records::Value("feat: refused"));
           pull.set("state", records::Value("OPEN"));
           pull.set("blocked", records::Value(true));
           // The program runs in processes of its own, so it sees a pull request only once it is
           // saved. Each edit of the host in these rows goes through reload, change and save in
           // that order.
           gh.reload();
           gh.hosted("o/n").find("pulls")->as_array().push_back(std::move(pull));
           gh.save();
           CmdResult published = run_in({}, {"publish", "s-00000000a00d"});
           EXPECT_EQ(published.exit_code, 1) << published.out << published.err;
           return Advised{run_in({}, {"status", "s-00000000a00d"}),
                          {{KORVEL_BINARY, "publish", "s-00000000a00d"}},
                          // Once the base's policy lets it merge, as the reason asks.
                          [&] {
                            gh.reload();
                            // Finds the pull request by its number written as text and unblocks
                            // that one alone, so the same publish can now merge it.
                            for (records::Value& p : gh.hosted("o/n").find("pulls")->as_array())
                              if (records::to_compact(*p.find("number")) == "60") p.set("blocked", records::Value(false));
                            gh.save();
                          }};
         }},
        // A person replaced the head on origin after it was published from the session: a push from
        // the session is refused until what the origin holds is brought in.
        {"a session whose head on origin a person replaced",
         [&] {
           workspace::Record r = session("s-00000000a00e", "replaced");
           records::Value pull = records::Value::object();
           pull.set("number", records::Value(static_cast<std::int64_t>(61)));
           pull.set("head", records::Value("replaced"));
           pull.set("base", records::Value("main"));
           pull.set("title", records::Value("feat: replaced"));
           pull.set("state", records::Value("OPEN"));
           // Blocked so that the first publish pushes the head but cannot merge it. That leaves a
           // published head on the origin for someone else to replace.
           pull.set("blocked", records::Value(true));
           gh.reload();
           gh.hosted("o/n").find("pulls")->as_array().push_back(std::move(pull));
           gh.save();
           CmdResult published = run_in({}, {"publish", "s-00000000a00e"});
           EXPECT_EQ(published.exit_code, 1) << published.out << published.err;
           git(work, {"checkout", "-q", "-b", "theirs-replaced", "main"});
           commit(work, "theirs-replaced.txt", "feat: a person's own take");
           // The replacement is cut from main and lacks the session's commit, so it is no
           // fast-forward and has to be forced.
           git(work, {"push", "-q", "--force", bare.string(), "theirs-replaced:refs/heads/replaced"});
           git(work, {"checkout", "-q", "main"});
           gh.reload();
           for (records::Value& p : gh.hosted("o/n").find("pulls")->as_array())
             if (records::to_compact(*p.find("number")) == "61") p.set("blocked", records::Value(false));
           gh.save();
           CmdResult said = run_in({}, {"status", "s-00000000a00e"});
           EXPECT_NE(said.out.find("was replaced: it no longer carries"), std::string::npos) << said.out;
           return Advised{said,
                          {{"git", "-C", r.worktree.string(), "fetch", "origin", "replaced"},
                           {"git", "-C", r.worktree.string(), "merge", "--no-edit", "FETCH_HEAD"},
                           {KORVEL_BINARY, "publish", "s-00000000a00e"}},
                          {}};
         }},
        // From here on the identity lands locally.
        {"recovering an incomplete step that nothing on the merge path judges",
         [&] {
           // Stays in force for the remaining rows. Those that need a change-request policy for a
           // moment save the text first and write it back.
           write_file(home.path() / "rules.yml",
                      "version: 4\ndefault: {publication: local-direct, approvals: none}\nrules: []\n");
           local_branch("unjudged", "unjudged.txt");
           git(work, {"checkout", "-q", "unjudged"});
           commit(work, "unjudged-more.txt", "wip: more\n\nKorvel-Status: incomplete");
           git(work, {"checkout", "-q", "main"});
           // Absent while the question is asked, and written only by the follow-up. Both advised
           // commands run with the hook in place, and it stays there for the rows after this one.
           const fs::path hook = work / ".git" / "hooks" / "pre-push";
           return Advised{run_in({}, {"recover", "unjudged", "--repo", work.string()}),
                          {{KORVEL_BINARY, "repos", "--audit-gates"},
                           {KORVEL_BINARY, "recover", "unjudged", "--repo", work.string()}},
                          // Give it a gate, as the refusal asks.
                          [hook] {
                            write_file(hook, "#!/bin/sh\nexit 0\n");
                            fs::permissions(hook, fs::perms::owner_all, fs::perm_options::add);
                          }};
         }},
        {"recovering a completed branch where the policy lands locally",
         [&] {
           local_branch("complete", "complete.txt");
           return Advised{run_in({}, {"recover", "complete", "--repo", work.string()}),
                          {{KORVEL_BINARY, "integrate", "complete"}},
                          {}};
         }},
        {"integrating onto a base worktree that holds uncommitted work",
         [&] {
           local_branch("untidy", "untidy.txt");
           // An untracked file on main, the branch the train would land on. The follow-up commits
           // it under its own name, after which the unchanged command succeeds.
           write_file(work / "stray.txt", "stray\n");
           return Advised{run_in(work, {"integrate", "untidy"}),
                          {{KORVEL_BINARY, "integrate", "untidy"}},
                          // Commit what it holds, as the refusal asks.
                          [&] { commit(work, "stray.txt", "chore: stray"); }};
         }},
        {"a train asked to push that skips its only candidate while the base is ahead of origin's",
         [&] {
           local_branch("unattested", "unattested.txt");
           git(work, {"checkout", "-q", "unattested"});
           commit(work, "unattested-more.txt", "wip: more\n\nKorvel-Status: incomplete");
           git(work, {"checkout", "-q", "main"});
           // Gives main a commit the origin lacks, whatever earlier rows have pushed. The only
           // candidate ends in an incomplete step and is skipped, so the train has nothing of its
           // own to push, and both the push and the recovery are left to advise.
           commit(work, "unsent.txt", "feat: unsent");
           return Advised{run_in(work, {"integrate", "unattested", "--push"}),
                          {{"git", "-C", work.string(), "push", "origin", "refs/heads/main:refs/heads/main"},
                           {KORVEL_BINARY, "recover", "unattested", "--repo", work.string()}},
                          {}};
         }},
        {"a train skipping a candidate whose provenance is written under another trailer prefix",
         [&] {
           local_branch("foreign", "foreign.txt");
           git(work, {"checkout", "-q", "foreign"});
           // The rules in force at this point do not name the Acme- prefix, so the status cannot
           // be read as the repository's own.
           commit(work, "foreign-more.txt", "wip: theirs\n\nAcme-Status: incomplete");
           git(work, {"checkout", "-q", "main"});
           return Advised{run_in(work, {"integrate", "foreign"}),
                          {{KORVEL_BINARY, "recover", "foreign", "--repo", work.string()}},
                          // Read that prefix, as the skip asks.
                          [&] {
                            // This prefix is not taken out again. The rows below that swap the
                            // policy write a file without it and then restore this text from what
                            // they saved.
                            write_file(home.path() / "rules.yml",
                                       "version: 4\ntrailer_prefix: Acme-\ndefault: {publication: local-direct, approvals: "
                                       "none}\nrules: []\n");
                          }};
         }},
        {"a train skipping a candidate made only of incomplete steps",
         [&] {
           steps_only("steps-train");
           return Advised{run_in(work, {"integrate", "steps-train"}),
                          {{KORVEL_BINARY, "recover", "steps-train", "--repo", work.string()}},
                          {}};
         }},
        // Under local-direct no change request is ever opened: publishing the session lands it.
        {"a change verb on a session whose identity lands locally",
         [&] {
           session("s-00000000c903", "locally");
           CmdResult said = run_in({}, {"change", "ready", "s-00000000c903"});
           // Under the earlier policy the same question is answered with `publish --draft`. Here
           // that would lead nowhere, so the message must not offer it.
           EXPECT_EQ(said.err.find("--draft"), std::string::npos) << said.err;
           return Advised{said, {{KORVEL_BINARY, "publish", "s-00000000c903"}}, {}};
         }},
        {"a draft reason given without a draft where the identity lands locally",
         [&] {
           session("s-00000000c905", "reasoned-locally");
           CmdResult said = run_in({}, {"publish", "s-00000000c905", "--draft-reason", "why"});
           EXPECT_EQ(said.err.find("--draft --draft-reason"), std::string::npos) << said.err;
           return Advised{said, {{KORVEL_BINARY, "publish", "s-00000000c905"}}, {}};
         }},
        // The session's publication stops on a conflict and leaves a copy behind in its clone; the
        // conflict is resolved in the checkout and landed from there. The copy left behind is carried
        // by the landing, and the open session is what is left to finish.
        {"a sync conflict resolved in the checkout and landed, its session still open",
         [&] {
           const fs::path rules = home.path() / "rules.yml";
           const std::string before = test_support::read_file(rules);
           // Publishing has to sync with the origin's base for this conflict to arise, so the row
           // works under direct merging and puts the local policy back before it asks for the
           // status.
           write_file(rules, "version: 4\ndefault: {publication: change-direct, approvals: none}\nrules: []\n");
           session("s-00000000c801", "resolved");
           write_file(work / "resolved.txt", "theirs\n");
           git(work, {"add", "-A"});
           git(work, {"commit", "-q", "-m", "feat: another resolved.txt"});
           git(work, {"push", "-q", bare.string(), "main"});
           CmdResult stopped = run_in({}, {"publish", "s-00000000c801"});
           EXPECT_EQ(stopped.exit_code, 3) << stopped.out << stopped.err;
           // Nothing in this row creates the branch in the checkout, so it relies on the session
           // and its stopped publish having left it there.
           git(work, {"checkout", "-q", "resolved"});
           EXPECT_NE(test_support::git_result(work, {"merge", "-q", "main"}).exit_code, 0);
           write_file(work / "resolved.txt", "both\n");
           git(work, {"add", "-A"});
           git(work, {"commit", "-q", "--no-edit"});
           git(work, {"checkout", "-q", "main"});
           CmdResult landed = run_in({}, {"publish-branch", "resolved", "--repo", work.string()});
           EXPECT_EQ(landed.exit_code, 0) << landed.out << landed.err;
           write_file(rules, before);
           CmdResult said = run_in({}, {"status", "resolved"});
           EXPECT_NE(said.out.find("  state: landed\n"), std::string::npos) << said.out;
           return Advised{said, {{KORVEL_BINARY, "session", "close", "s-00000000c801"}}, {}};
         }},
        // A session that can no longer publish: its worktree is gone.
        {"a change verb on a session whose worktree is gone",
         [&] {
           const fs::path rules = home.path() / "rules.yml";
           const std::string before = test_support::read_file(rules);
           write_file(rules, "version: 4\ndefault: {publication: change-open, approvals: required}\nrules: []\n");
           // The session is set up in full and then loses its worktree, so its record and branch
           // are still there. Offering to publish it would be advice that cannot run, which the
           // check on the message rules out.
           fs::remove_all(session("s-00000000c901", "treeless").worktree);
           CmdResult said = run_in({}, {"change", "ready", "s-00000000c901"});
           EXPECT_EQ(said.err.find("publish s-00000000c901"), std::string::npos) << said.err;
           // Written back before the row returns, so the advised `status` runs under the local
           // policy although the question was asked under change-open.
           write_file(rules, before);
           return Advised{said, {{KORVEL_BINARY, "status", "s-00000000c901"}}, {}};
         }},
        // Its change request moved to another base on the host: publishing again would open a second.
        {"a change verb on a session whose change request was retargeted",
         [&] {
           const fs::path rules = home.path() / "rules.yml";
           const std::string before = test_support::read_file(rules);
           write_file(rules, "version: 4\ndefault: {publication: change-open, approvals: required}\nrules: []\n");
           session("s-00000000c904", "moved");
           CmdResult opened = run_in({}, {"publish", "s-00000000c904"});
           EXPECT_EQ(opened.exit_code, 0) << opened.out << opened.err;
           const std::string url = opened.out.substr(opened.out.find("https://"));
           const std::string number = url.substr(url.rfind('/') + 1, url.find_first_of(", \n", url.rfind('/')) - url.rfind('/') - 1);
           // The new base has to exist on the origin before the change request can be moved onto
           // it.
           git(work, {"push", "-q", bare.string(), "main:refs/heads/develop"});
           // The move is made through the host's own program and not through korvel, so korvel has
           // to find out from the host that the base has changed.
           CmdResult moved = test_support::run(
               {gh.program().string(), "api", "repos/o/n/pulls/" + number, "--method", "PATCH", "-f", "base=develop"},
               {}, env);
           EXPECT_EQ(moved.exit_code, 0) << moved.out << moved.err;
           CmdResult said = run_in({}, {"change", "ready", "s-00000000c904"});
           EXPECT_EQ(said.err.find("publish s-00000000c904"), std::string::npos) << said.err;
           EXPECT_NE(said.err.find("is open into develop now"), std::string::npos) << said.err;
           write_file(rules, before);
           // Status names the move back onto main.
           return Advised{said,
                          {{KORVEL_BINARY, "status", "s-00000000c904"},
                           {KORVEL_BINARY, "change", "retarget", "https://github.com/o/n/pull/" + number, "--base", "main"}},
                          {}};
         }},
        // Last: it moves the origin's base.
        {"opening a session while the execution checkout's base is ahead of origin's",
         [&] {
           // The commit is left unpushed on main. The advised push then sends it to the origin,
           // which changes the base for anything that would follow.
           commit(work, "ahead.txt", "feat: ahead");
           return Advised{run_in({}, {"session", "open", work.string()}),
                          {{"git", "-C", work.string(), "push", "origin", "main"}},
                          {}};
         }},
        // After everything else: it takes the checkout's origin away. The words are fixed and name the
        // command to re-run, not its branches; alone it names no branch to land and says so.
        {"a train asked to push from a checkout without an origin",
         [&] {
           local_branch("originless", "originless.txt");
           git(work, {"remote", "remove", "origin"});
           return Advised{run_in(work, {"integrate", "originless", "--push"}),
                          {{{KORVEL_BINARY, "integrate"}, 2}},
                          {}};
         }},
    };
    // A start beyond the table would run no row and still pass, so a table that has shrunk below a
    // part's start fails here.
    ASSERT_LT(first, cases.size());
    // The upper bound is capped at the table's size, which lets the last part ask for SIZE_MAX and
    // take in rows added at the end.
    for (std::size_t i = first; i < std::min(last, cases.size()); ++i) {
      SCOPED_TRACE(cases[i].situation);
      expect_each_runs(cases[i].lay_out(), work, env);
    }
  }
};

// The bounds are row indexes, so a row inserted early in the table shifts those after it across
// the cuts. Every part begins with a fresh world under the change-open policy.
TEST_F(AdviceRows, EveryPrintedCommandRunsAsPrinted) { run_rows(0, 14); }
TEST_F(AdviceRows, EveryPrintedCommandFurtherOnRunsAsPrinted) { run_rows(14, 28); }
// The rows from the refused direct merge to the end have to stay in one part: they inherit the
// policy that earlier rows among them wrote, and a cut in between would start the later ones under
// change-open again.
TEST_F(AdviceRows, EveryLastPrintedCommandRunsAsPrinted) { run_rows(28, SIZE_MAX); }

// The base ahead of origin's in its checkout is unpublished work, and no command lands it into
// itself: publishing it would push it onto origin's base past every policy.
TEST_F(Advice, TheBaseItselfIsNeverPublishedIntoItself) {
  // Read before anything runs, to be compared after each refusal: the origin's main must not have
  // moved.
  const std::string origin_main = rev(bare, "main");
  commit(work, "base-ahead.txt", "feat: base ahead");
  CmdResult listed = run_in(work, {"recoverable"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("    Not resumable as it is: main is the base itself, and its work lands only from a "
                            "branch of its own. Cut one from main in " + work.string() + " and publish that branch\n"),
            std::string::npos)
      << listed.out;
  EXPECT_EQ(listed.out.find("publish-branch main"), std::string::npos) << listed.out;
  // Both verbs could carry main to the origin, so they are held to the same refusal, word for
  // word, with exit code 2.
  for (const char* verb : {"publish-branch", "recover"}) {
    SCOPED_TRACE(verb);
    CmdResult r = run_in({}, {verb, "main", "--repo", work.string()});
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_EQ(r.err, "korvel: invalid input: branch \"main\" is the base of identity \"github.com/o/n\", so publishing it "
                     "would push it straight onto origin's main with nothing judging it, and no change request can run "
                     "from a branch into itself. Nothing was pushed. Put its commits on a branch of their own, cut from "
                     "it, and publish that branch\n");
    EXPECT_EQ(rev(bare, "main"), origin_main);
  }
  // The host's state is read again first, since a request made by the program would have been
  // recorded in another process.
  gh.reload();
  EXPECT_TRUE(gh.pull("o/n", 1).is_null()) << "nothing was asked of the host";
}


// The release records' advice, over a repository whose release targets the home declares.
TEST(ReleaseAdvice, EveryPrintedCommandRunsAsPrinted) {
  using test_support::ReleaseWorld;
  ReleaseWorld world;
  const fs::path work = world.repo.work;
  // Three targets with different ways to learn of a release: `site` has a probe the rows can set,
  // `docs` is left to a person, and `bundle` runs a script that does not exist until a later row
  // writes it.
  world.declare(world.shell_target("site") + ReleaseWorld::human_target("docs", "publish the docs") +
                    "      - {name: bundle, style: automated, probe: {script: released.sh, timeout_seconds: 10}}\n",
                "site");
  const std::string token = "s-0000000000e1";
  ReleaseWorld::store(world.record(token, "feature"));
  // Sets origin/HEAD, which names the remote's default branch in this checkout.
  git(work, {"remote", "set-head", "origin", "main"});
  git(work, {"fetch", "-q", "origin"});
  git(work, {"checkout", "-q", "-b", "feature", "main"});
  world.repo.commit("a.txt", "a.txt\n", "feat: a.txt");
  git(work, {"checkout", "-q", "main"});
  Env env(test_support::hermetic_git_env().begin(), test_support::hermetic_git_env().end());
  env["KORVEL_HOME"] = world.home.path().string();
  env["KORVEL_LOCK_TIMEOUT_SECONDS"] = "5";
  auto korvel = [&](std::vector<std::string> args) {
    args.insert(args.begin(), KORVEL_BINARY);
    return test_support::run(args, work, env);
  };
  // Lands the branch as publishing does: merged on the origin, the landing on the session's stream.
  auto land = [&] {
    git(work, {"merge", "-q", "--no-ff", "-m", "Merge feature", "feature"});
    git(work, {"push", "-q", "origin", "main"});
    git(work, {"fetch", "-q", "origin"});
    // Called while the checkout is on main, right after the merge, so the commit recorded as the
    // landing is the merge commit. One row calls it; the rows before that one need the work not to
    // have landed.
    ReleaseWorld::land(token, world.repo.head());
  };
  // Ends in a bare `--version` on purpose: `with` copies the words and appends the value, so the
  // list itself can be used again with another version.
  const std::vector<std::string> docs{"release", "acknowledge", token, "--target", "docs", "--version"};
  auto with = [](std::vector<std::string> words, std::initializer_list<std::string> more) {
    words.insert(words.end(), more);
    return words;
  };
  struct Case {
    std::string situation;
    std::function<Advised()> lay_out;
  };
  const std::vector<Case> cases = {
      {"acknowledging a release of work that has not landed",
       [&] { return Advised{korvel(with(docs, {"1.0.0"})), {{KORVEL_BINARY, "status", token}}, {}}; }},
      {"asking after a target the repository does not declare",
       [&] {
         return Advised{korvel({"release", "status", token, "--target", "blog"}),
                        {{KORVEL_BINARY, "release", "targets", "example.com/acme/tool"}},
                        {}};
       }},
      {"an automated target whose landing has no baseline",
       [&] {
         land();
         // The probe gets its answer only after the landing, so no version was on record at that
         // moment. The version it reports now, 2.0.0, is the one the advised command carries.
         world.set_probe("site", "echo 2.0.0");
         return Advised{korvel({"release", "status", token}),
                        {{KORVEL_BINARY, "release", "acknowledge", token, "--target", "site", "--version", "2.0.0"}},
                        {}};
       }},
      {"acknowledging another version over an acknowledged release",
       [&] {
         // The first acknowledgement is part of the setup and has to succeed. The second names a
         // different version for the same target, which is refused until --supersede is added.
         EXPECT_EQ(korvel(with(docs, {"1.0.0"})).exit_code, 0);
         return Advised{korvel(with(docs, {"1.1.0"})),
                        {{KORVEL_BINARY, "release", "acknowledge", token, "--target", "docs", "--version", "1.1.0",
                          "--supersede"}},
                        {}};
       }},
      {"work the base carries with nothing recording that it landed",
       [&] {
         // A second session whose change reaches main as a separate commit with the same content.
         // No landing is put on its stream, so only the content of the base speaks for it.
         ReleaseWorld::store(world.record("s-0000000000e2", "second"));
         git(work, {"checkout", "-q", "-b", "second", "main"});
         world.repo.commit("b.txt", "b.txt\n", "feat: b.txt");
         git(work, {"checkout", "-q", "main"});
         world.repo.commit("b.txt", "b.txt\n", "feat: b.txt, made again");
         git(work, {"push", "-q", "origin", "main"});
         git(work, {"fetch", "-q", "origin"});
         return Advised{korvel({"release", "status", "s-0000000000e2"}), {{KORVEL_BINARY, "status", "s-0000000000e2"}}, {}};
       }},
      // The placeholder stands where the probe gave no version, and is not shell words: the version the
      // release carries goes in its place, and the words as they stand are refused.
      {"a script probe that cannot run, at a landing without a baseline",
       [&] {
         // The script is in neither branch yet, so the probe cannot run and gives no version. The
         // advice then prints a placeholder, which is refused with 2 if it is typed as it stands.
         git(work, {"checkout", "-q", "feature"});
         return Advised{korvel({"release", "status", token, "--target", "bundle"}),
                        {{{KORVEL_BINARY, "release", "acknowledge", token, "--target", "bundle", "--version", "<VERSION>"},
                          2,
                          "korvel release acknowledge " + token + " --target bundle --version <VERSION>"}},
                        {}};
       }},
      // The words are fixed, and sync moves no checkout off a branch: it refuses, naming the branch it wants.
      {"a script probe while the publication checkout is on another branch",
       [&] {
         git(work, {"checkout", "-q", "main"});
         write_file(work / "released.sh", "#!/bin/sh\nexit 0\n");
         fs::permissions(work / "released.sh", fs::perms::owner_all, fs::perm_options::add);
         // Shows first that the probe works on main: the script prints nothing and succeeds, which
         // reads as no release. The script is untracked and stays through the switch, so the
         // branch is the only thing that differs in the question below.
         EXPECT_EQ(korvel({"release", "status", token, "--target", "bundle"}).out, "not released: at landing no release at landing, now no release\n");
         git(work, {"checkout", "-q", "feature"});
         return Advised{korvel({"release", "status", token, "--target", "bundle"}), {{{KORVEL_BINARY, "sync"}, 2}}, {}};
       }},
      // The repository declares a target of its own and no probe: a person acknowledges its release.
      // <VERSION> stands for the version released, which nothing here knows; the command names the rest.
      {"a declared target without a probe, at a landing",
       [&] {
         git(work, {"checkout", "-q", "main"});
         // Left in the checkout for the next row, which asks for the repository's targets and
         // expects to find this one.
         write_file(work / "release-targets.toml", "schema_version = 3\n[[target]]\nid = \"crate:tool\"\nname = "
                                                   "\"cli\"\nwhat = \"the program\"\npublished_by = \"ci\"\n");
         return Advised{korvel({"release", "status", token, "--target", "cli"}),
                        {{{KORVEL_BINARY, "release", "acknowledge", token, "--target", "cli", "--version", "1.0.0"},
                          0,
                          "korvel release acknowledge " + token + " --target cli --version <VERSION>"}},
                        {}};
       }},
      {"the targets of a repository that declares one without a probe",
       [&] {
         return Advised{korvel({"release", "targets", "example.com/acme/tool"}),
                        {{{KORVEL_BINARY, "release", "acknowledge", token, "--target", "cli", "--version", "1.0.0"},
                          0,
                          "korvel release acknowledge <REFERENCE> --target cli --version <VERSION>"}},
                        {}};
       }},
  };
  // All rows run here in one world and in order. Several depend on the branch the row before left
  // checked out, or on the landing, script and target file made earlier.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.situation);
    expect_each_runs(c.lay_out(), work, env);
  }
}

}  // namespace
}  // namespace korvel::app
