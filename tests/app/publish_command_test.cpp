// `korvel publish` through the built program, on each policy's road: a session's clone of a
// hosted repository that git reaches as a local bare origin, the gh double as the host, and a
// registered private repository whose name is a private term.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/command_world.hpp"
#include "workspace/session_store.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::write_file;

// The session's token, and the only handle the publish command gets: the stored record leads from
// it to the clone, worktree and branch. The session's stream file is named after it as well.
const std::string kToken = "s-0123456789ab";

// Fixture for publishing an open session. SetUp stores the session's record, a test writes its
// policy with rules(), commits in the session's worktree and runs publish(); the outcome is then
// read from three places: the bare origin, the gh double's change requests and calls, and the
// session's state. A landed or merged publication closes the session, while a failed one or a held
// draft leaves it open, and most tests end by checking one side of that rule.
class PublishCommand : public test_support::CommandWorld {
 protected:
  void SetUp() override {
    build_world({.private_repository = true, .hosted_origin = true});

    // The session: a clone of the origin under its run root, the branch in a worktree.
    workspace::Record record = session_clone(kToken, "feature", "main");
    run_root = record.run_root;
    clone = record.clone;
    worktree = record.worktree;
    // The program looks the session up by its token, so the record has to be stored before the
    // first publish. ASSERT ends the setup early if it could not be.
    ASSERT_TRUE(workspace::store_session_record(record).ok());

    quick_checks();
  }

  // Replaces the whole rules file, so a test may call it again to change policy between two runs.
  // The argument is a YAML flow mapping with its braces.
  void rules(const std::string& default_section) const {
    write_file(home.path() / "rules.yml", "version: 4\ndefault: " + default_section + "\nrules: []\n");
  }
  // Commits in the session's worktree, not in the registered checkout, and returns the new HEAD.
  // The text has to differ from what the file already holds, or git finds nothing to commit.
  std::string commit(const std::string& file, const std::string& text, const std::string& message) const {
    write_file(worktree / file, text);
    git(worktree, {"add", "-A"});
    git(worktree, {"commit", "-q", "-m", message});
    return rev(worktree, "HEAD");
  }
  // Passes no working directory and no --repo, so the session is found through the token alone.
  CmdResult publish(std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv{KORVEL_BINARY, "publish", kToken};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return test_support::run(argv, {}, env);
  }
  // Reads the record in the test process, so KORVEL_HOME is pointed at the test's home for the
  // call. If the read fails, the EXPECT records it and Open is returned just to let the caller go
  // on; a caller that expects Open would then pass its own check, and the failure shows only here.
  workspace::SessionState state() const {
    test_support::ScopedEnv home_env("KORVEL_HOME", home.path().string());
    auto r = workspace::read_session_record(kToken);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->state : workspace::SessionState::Open;
  }
  bool host_was_asked_for(const std::string& verb) const { return host_calls(verb) > 0; }
  // Counts logged calls of the form `pr <verb>`, such as create, ready or merge. The size is
  // tested first so that a shorter call is skipped instead of being read past its end. The count
  // covers the calls logged since the last clear_calls().
  int host_calls(const std::string& verb) const {
    int n = 0;
    for (const auto& call : gh.calls())
      if (call.size() > 1 && call[0] == "pr" && call[1] == verb) ++n;
    return n;
  }

  fs::path run_root, clone, worktree;
};

TEST_F(PublishCommand, LocalDirectSquashesOntoTheBaseAndClosesTheSession) {
  rules("{publication: local-direct, approvals: none}");
  // The footer sits on the older commit and the subject is taken from the newer one, so the
  // expected message shows that a squash keeps `Fixes #3` from a commit whose subject it drops.
  commit("a.txt", "a\n", "fix: a\n\nFixes #3");
  const std::string tip = commit("b.txt", "b\n", "feat: b");
  CmdResult r = publish();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string landed = rev(bare, "main");
  EXPECT_EQ(r.out, "merged at origin/main (" + landed + ")\n");
  EXPECT_EQ(git(bare, {"log", "-1", "--format=%B", "main"}),
            "feat: b\n\nFixes #3\n\nKorvel-Landed-Commit: " + tip + "\n\n");
  EXPECT_EQ(rev(bare, "refs/heads/feature"), "") << "only the base is pushed";
  // A landing made from the session's clone also moves main in the registered checkout, which
  // would otherwise stay behind the origin.
  EXPECT_EQ(rev(work, "main"), landed) << "the publication checkout is fast-forwarded";
  EXPECT_EQ(state(), workspace::SessionState::Closed);
  EXPECT_FALSE(host_was_asked_for("create"));
}

// local-direct has no change request to hold as a draft, so the command refuses with exit 2
// instead of landing unfinished work. The refusal still goes on to save the branch.
TEST_F(PublishCommand, ADraftUnderLocalDirectIsAFailedPublicationThatKeepsTheBranch) {
  rules("{publication: local-direct, approvals: none}");
  commit("a.txt", "a\n", "feat: a");
  CmdResult r = publish({"--draft", "--draft-reason", "still going"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "korvel: invalid input: feature was asked to publish as a draft held by the session that opened it (still "
            "going), and this identity publishes with local-direct, which squashes the branch onto main and opens no "
            "change request at all — so there is nothing to draft and the work would land while the session is still "
            "making it. Publish it under a change-* policy, or publish it without a draft\n"
            "korvel: branch \"feature\" is preserved in " +
                work.string() + "\n");
  // The session's commits were made in its own clone. Finding the same commit under
  // refs/heads/feature in the registered checkout shows that the preserved line on stderr is true.
  EXPECT_EQ(rev(work, "refs/heads/feature"), rev(worktree, "HEAD"));
  EXPECT_EQ(state(), workspace::SessionState::Open);
}

// A failure whose text merely quotes the boundary's words is still told as the branch it keeps.
TEST_F(PublishCommand, AFailureQuotingTheBoundarysWordsStillNamesTheBranchItKeeps) {
  rules("{publication: local-direct, approvals: none}");
  commit("a.txt", "a\n", "feat: a");
  // A real refusal by the boundary ends with `the branch is preserved in`, without the name, as
  // the private-term test below expects. These reasons copy the boundary's wording into an
  // ordinary refusal, so choosing the closing line by searching the error text would leave the
  // name out here. The second pass can publish again because the first failure left the session
  // open.
  for (const std::string reason : {"the public boundary check is unavailable",
                                   "public output carries a term of a private repository"}) {
    CmdResult r = publish({"--draft", "--draft-reason", reason});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("(" + reason + ")"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("korvel: branch \"feature\" is preserved in " + work.string() + "\n"), std::string::npos)
        << r.err;
  }
}

TEST_F(PublishCommand, ADraftReasonWithoutADraftIsRefusedBeforeAnything) {
  rules("{publication: change-open, approvals: required}");
  commit("a.txt", "a\n", "feat: a");
  CmdResult r = publish({"--draft-reason", "why"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "korvel: invalid input: --draft-reason says why a draft is held, and nothing asked for a draft. Add "
                   "--draft — `korvel publish " + kToken + " --draft --draft-reason TEXT` — or drop the reason\n");
  // Stricter than asking about one verb: gh must not have been called at all, and the session's
  // stream must not have been started.
  EXPECT_TRUE(gh.calls().empty());
  EXPECT_FALSE(fs::exists(home.path() / "streams" / (kToken + ".ndjson")));
}

TEST_F(PublishCommand, ABodyCarryingAPrivateTermIsRefusedAndNothingIsPushed) {
  rules("{publication: change-open, approvals: none, drafts: {disabled: true}}");
  commit("a.txt", "a\n", "feat: a");
  CmdResult r = publish({"--body", "ported from gizmo"});
  // A refusal by the boundary exits with 1, unlike the invalid-input refusals above, which exit
  // with 2.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("public output carries a term of a private repository"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("korvel: the branch is preserved in " + work.string() + "\n"), std::string::npos) << r.err;
  // Repeating the term in the error would put it in front of whoever reads the output, so the
  // refusal says only that there was one.
  EXPECT_EQ(r.err.find("gizmo"), std::string::npos) << "the refusal never names the term";
  EXPECT_EQ(rev(bare, "refs/heads/feature"), "");
  EXPECT_FALSE(host_was_asked_for("create"));
}

TEST_F(PublishCommand, ChangeOpenWithDraftsOffOpensAReadyChangeAndLeavesItOpen) {
  rules("{publication: change-open, approvals: none, drafts: {disabled: true}}");
  const std::string tip = commit("a.txt", "a\n", "feat: a");
  CmdResult r = publish({"--body", "the body"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "change request open at https://github.com/o/n/pull/1\n");
  EXPECT_EQ(rev(bare, "refs/heads/feature"), tip);
  // The change request was made through gh calls in other processes, so the double is read again
  // before it is inspected.
  gh.reload();
  auto pull = gh.pull("o/n", 1);
  EXPECT_EQ(pull.find("draft")->as_bool(), false);
  EXPECT_EQ(pull.find("body")->as_string(), "the body");
  EXPECT_EQ(pull.find("state")->as_string(), "OPEN");
  EXPECT_FALSE(host_was_asked_for("merge"));

  // Published again, the open change request is reused.
  commit("b.txt", "b\n", "feat: b");
  // The second run passes no body and brings one more commit. It must print the URL of change
  // request 1 again, because the branch already has an open one.
  CmdResult again = publish();
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "change request open at https://github.com/o/n/pull/1\n");
  EXPECT_TRUE(gh.pull("o/n", 2).is_null());
}

TEST_F(PublishCommand, AHeldDraftOpensADraftAndKeepsTheSessionOpen) {
  rules("{publication: change-open, approvals: required}");
  commit("a.txt", "a\n", "feat: a");
  CmdResult r = publish({"--draft"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A draft held on request has its own wording, different from a draft that was watched to green
  // and kept for review.
  EXPECT_EQ(r.out, "change request open as a draft at https://github.com/o/n/pull/1, which cannot land while it is one\n");
  gh.reload();
  EXPECT_EQ(gh.pull("o/n", 1).find("draft")->as_bool(), true);
  // Marking the draft ready would undo what --draft asked for, and closing the session would end
  // work that is still going on.
  EXPECT_FALSE(host_was_asked_for("ready"));
  EXPECT_EQ(state(), workspace::SessionState::Open);
}

TEST_F(PublishCommand, ChangeAutoIsArmedAndWatchedUntilMerged) {
  rules("{publication: change-auto, approvals: none, drafts: {disabled: true}}");
  commit("a.txt", "a\n", "feat: a");
  CmdResult r = publish();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "merged at https://github.com/o/n/pull/1\n");
  EXPECT_TRUE(host_was_asked_for("merge"));
  // The double really merges into the bare origin, so the landing is looked for in main's history
  // as well as in the printed line.
  EXPECT_NE(git(bare, {"log", "-1", "--format=%s", "main"}).find("feat: a"), std::string::npos);
  EXPECT_EQ(state(), workspace::SessionState::Closed);
  // Closing it retires the merged branch everywhere this host and the origin hold it.
  CmdResult closed = test_support::run({KORVEL_BINARY, "session", "close", kToken}, {}, env);
  EXPECT_EQ(closed.exit_code, 0) << closed.out << closed.err;
  // Only the beginning of stderr is compared. The reason given, the merged change request, is what
  // entitles the command to delete the branch.
  EXPECT_EQ(closed.err.rfind("korvel: retired feature: merged-change-request — https://github.com/o/n/pull/1", 0), 0u)
      << closed.out << closed.err;
  // The branch lived in three repositories: pushed to the origin, in the registered checkout and
  // in the session's clone. It has to be gone from each one.
  EXPECT_EQ(rev(bare, "refs/heads/feature"), "") << r.err;
  EXPECT_EQ(rev(work, "refs/heads/feature"), "") << r.err;
  EXPECT_EQ(rev(clone, "refs/heads/feature"), "") << r.err;
}

TEST_F(PublishCommand, ChangeOpenDraftsAreKeptForReviewOrReadiedOnce) {
  struct Case {
    const char* approvals;
    std::string out;
    int readied;
  };
  // The order of the cases matters, because both work on change request 1. The first leaves it a
  // draft with no `ready` call; the second publishes the same branch with approvals none, finds
  // that draft and marks it ready exactly once.
  const std::vector<Case> cases = {
      {"required",
       "change request's checks are green at https://github.com/o/n/pull/1, and it is kept as a draft for its user's "
       "review\n",
       0},
      {"none", "change request open at https://github.com/o/n/pull/1\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.approvals);
    rules(std::string("{publication: change-open, approvals: ") + c.approvals + "}");
    // True only in the first pass, while the session's branch still equals the origin's main. In
    // the second pass the branch is already ahead, so it is published unchanged.
    if (rev(worktree, "HEAD") == rev(bare, "main")) commit("a.txt", "a\n", "feat: a");
    // Without this the calls of the first case would be counted again in the second.
    gh.clear_calls();
    CmdResult r = publish();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(host_calls("ready"), c.readied);
    EXPECT_FALSE(host_was_asked_for("merge"));
    gh.reload();
    EXPECT_EQ(gh.pull("o/n", 1).find("draft")->as_bool(), c.readied == 0);
  }
}

// Unlike the change-auto test, this one also reads the change request's own state, which must be
// MERGED on the host and not merely announced on stdout.
TEST_F(PublishCommand, ChangeDirectWaitsForTheChecksThenMerges) {
  rules("{publication: change-direct, approvals: none, drafts: {disabled: true}}");
  commit("a.txt", "a\n", "feat: a");
  CmdResult r = publish();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "merged at https://github.com/o/n/pull/1\n");
  gh.reload();
  EXPECT_EQ(gh.pull("o/n", 1).find("state")->as_string(), "MERGED");
  EXPECT_EQ(state(), workspace::SessionState::Closed);
}

TEST_F(PublishCommand, ChangeAutoThatNeverMergesRunsOutOfTime) {
  rules("{publication: change-auto, approvals: none, drafts: {disabled: true}}");
  commit("a.txt", "a\n", "feat: a");
  gh.script({"pr", "merge"}, 0, "", "", 0, true);  // armed, and the host never merges it
  CmdResult r = publish();
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("korvel: checks unsettled: "), std::string::npos) << r.err;
  // The change request is still unmerged when the wait runs out, so the session has to stay open
  // for another attempt.
  EXPECT_EQ(state(), workspace::SessionState::Open);
}

// Every seconds setting reads its number alike, wherever the program reads it: a number too
// large for a double is an infinite number, one too small is zero, and each setting bounds the
// number in its own words. A publication refused for one pushes nothing.
TEST_F(PublishCommand, EverySecondsSettingReadsItsNumberAlike) {
  rules("{publication: change-open, approvals: none}");
  commit("a.txt", "a\n", "feat: a");
  const std::string git_range = " must be a finite number of seconds above zero, and short enough to be waited out from now";
  const std::string lock_range = " must be a finite number of seconds above zero";
  const std::string watch_range =
      " must be a finite number of seconds above zero and at most 1000000000, the ceiling chosen so a watch's deadline "
      "is always representable";
  // Each row pairs a variable with a command that reads it and with the range wording of that
  // setting. KORVEL_CHECKS_TIMEOUT_SECONDS appears twice because two commands read it, and both
  // must answer alike. Seven rows and five values make 35 runs.
  const struct {
    std::string variable;
    std::vector<std::string> args;
    std::string range;
  } settings[] = {
      {"KORVEL_GIT_TIMEOUT", {"boundary", "schema"}, git_range},
      {"KORVEL_GIT_HOOK_TIMEOUT", {"boundary", "schema"}, git_range},
      {"KORVEL_LOCK_TIMEOUT_SECONDS", {"repos"}, lock_range},
      {"KORVEL_CHECKS_TIMEOUT_SECONDS", {"rules", "check", alias}, watch_range},
      {"KORVEL_CHECKS_TIMEOUT_SECONDS", {"publish", kToken}, watch_range},
      {"KORVEL_CHECKS_POLL_SECONDS", {"publish", kToken}, watch_range},
      {"KORVEL_DRAFT_CHECKS_GRACE_SECONDS", {"publish", kToken}, watch_range},
  };
  // `number` says which of two refusals is due. The first three parse but fall outside every
  // range: infinity, minus infinity and zero. The last two are not accepted as numbers: one has a
  // leading space and a hexadecimal form, the other an underscore.
  const struct {
    std::string value;
    bool number;
  } values[] = {{"1e999", true}, {"-1e999", true}, {"1e-999", true}, {" 0x10", false}, {"1_000", false}};
  for (const auto& setting : settings) {
    for (const auto& value : values) {
      std::vector<std::string> argv{KORVEL_BINARY};
      argv.insert(argv.end(), setting.args.begin(), setting.args.end());
      // A copy for each run, so one setting's bad value cannot still be in force when the next one
      // is tried.
      auto with = env;
      with[setting.variable] = value.value;
      CmdResult r = test_support::run(argv, {}, with);
      const std::string what = setting.variable + "=" + value.value + " for " + setting.args[0];
      // For example, KORVEL_LOCK_TIMEOUT_SECONDS=1e999 gets ` must be a finite number of seconds
      // above zero`, while 1_000 gets ` must be a number of seconds`. Both are followed by the
      // rejected value in quotes, exactly as it was given.
      const std::string said = value.number ? setting.range : std::string(" must be a number of seconds");
      EXPECT_EQ(r.exit_code, 2) << what << "\n" << r.err;
      // A refused publication goes on to say where the branch is kept.
      const std::string line = "korvel: invalid input: " + setting.variable + said + ", not \"" + value.value + "\"\n";
      // substr stops at the end of a shorter string, so a run that printed too little fails the
      // comparison instead of throwing.
      EXPECT_EQ(r.err.substr(0, line.size()), line) << what;
    }
  }
  EXPECT_EQ(rev(bare, "feature"), "");
  EXPECT_FALSE(host_was_asked_for("create"));
}

// Where no hook would run in it, no publication worktree is cut: the squash is made in the object
// store. A gate or commit hook still runs in a worktree holding the base with the landing, gone
// afterwards. Either way the same lands.
TEST(LocalDirectLanding, CutsAWorktreeOnlyWhereAHookRunsInIt) {
  // Everything one landing leaves behind that can be compared between runs: the git commands used,
  // the commit's message and tree, what the hook saw, and what remained in the run root and the
  // clone.
  struct Landed {
    std::string log, message, tree, seen;
    std::vector<std::string> left;  // what the run root holds after the publication
    int worktrees = 0;              // the clone's worktrees after it
  };
  // Lands the same one-commit branch in a world of its own, with the named hook installed or with
  // none when the name is empty. It checks with EXPECT because gtest's ASSERT macros return
  // without a value, which a lambda returning Landed cannot do.
  auto land = [](const std::string& hook) {
    test_support::HostedWorld w;
    w.build_world({.hosted_origin = true});
    w.write_rules("{publication: local-direct, approvals: none}");
    workspace::Record record = w.session_clone(kToken, "feature", "main");
    EXPECT_TRUE(workspace::store_session_record(record).ok());
    const fs::path seen = w.home.path() / "seen";
    if (!hook.empty()) {
      // What the hook finds where it runs: the base's file, and the landing's once it is made.
      const fs::path file = record.clone / ".git" / "hooks" / hook;
      // The names are relative, so the output depends on the directory the hook runs in. Before
      // the landing is there, b.txt is missing: cat then prints only README, its complaint is
      // discarded, and `exit 0` keeps that from failing the hook.
      write_file(file, "#!/bin/sh\ncat README b.txt > '" + seen.string() + "' 2>/dev/null\nexit 0\n");
      fs::permissions(file, fs::perms::owner_all, fs::perm_options::add);
    }
    write_file(record.worktree / "b.txt", "b\n");
    git(record.worktree, {"add", "-A"});
    git(record.worktree, {"commit", "-q", "-m", "feat: b\n\nFixes #3"});
    const std::string tip = w.rev(record.worktree, "HEAD");
    const fs::path log = w.home.path() / "git.log";
    // Logging starts after the test's own commits, just before publish, because the checks below
    // search the log for commands the program ran.
    test_support::log_git_calls(w.home.path() / "bin", log, w.env);
    CmdResult r = w.korvel({"publish", kToken});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string message = git(w.bare, {"log", "-1", "--format=%B", "main"});
    // The tip's id differs from world to world, since a commit id covers its timestamps. Replacing
    // it with TIP makes the messages comparable; tree ids depend on content alone and need no such
    // step.
    if (const auto at = message.find(tip); at != std::string::npos) message.replace(at, tip.size(), "TIP");
    Landed landed{test_support::read_file(log), message, git(w.bare, {"rev-parse", "main^{tree}"}),
                  fs::exists(seen) ? test_support::read_file(seen) : "", {}, 0};
    for (const auto& entry : fs::directory_iterator(record.run_root)) landed.left.push_back(entry.path().filename());
    // A directory is listed in no fixed order, so the names are sorted before two runs are
    // compared.
    std::sort(landed.left.begin(), landed.left.end());
    const std::string listed = git(record.clone, {"worktree", "list", "--porcelain"});
    // Porcelain output starts each worktree's block with a `worktree ` line. After the first, the
    // search includes the preceding newline, so the same word inside a path is not counted.
    for (std::size_t at = listed.find("worktree "); at != std::string::npos; at = listed.find("\nworktree ", at + 1))
      ++landed.worktrees;
    return landed;
  };
  const Landed plain = land("");
  // Neither command may appear when no hook is installed: the squash is built without a checkout
  // to merge in.
  EXPECT_EQ(plain.log.find("worktree add"), std::string::npos) << plain.log;
  EXPECT_EQ(plain.log.find("merge --squash"), std::string::npos) << plain.log;
  EXPECT_EQ(plain.message, "feat: b\n\nFixes #3\n\nKorvel-Landed-Commit: TIP\n\n");
  EXPECT_EQ(std::count_if(plain.left.begin(), plain.left.end(), [](const std::string& e) { return e.starts_with("publish-"); }),
            0);
  // The clone itself counts as one worktree and the session's as the other, so two means that
  // nothing extra is still registered.
  EXPECT_EQ(plain.worktrees, 2);
  // The hooks fire at different moments. post-checkout runs when the worktree has just been cut
  // from the base, so it finds only README's `hello`; commit-msg and pre-push come once the
  // landing's b.txt is in place.
  const struct {
    std::string hook, seen;
  } rows[] = {{"pre-push", "hello\nb\n"}, {"commit-msg", "hello\nb\n"}, {"post-checkout", "hello\n"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.hook);
    const Landed hooked = land(row.hook);
    EXPECT_NE(hooked.log.find("worktree add"), std::string::npos) << hooked.log;
    EXPECT_EQ(hooked.seen, row.seen);
    // With or without a worktree, the message and tree must be the same, so the plain run serves
    // as the reference for each hooked one.
    EXPECT_EQ(hooked.message, plain.message);
    EXPECT_EQ(hooked.tree, plain.tree);
    EXPECT_EQ(hooked.left, plain.left) << "nothing cut for the landing is left";
    EXPECT_EQ(hooked.worktrees, 2);
  }
}

}  // namespace
}  // namespace korvel::app
