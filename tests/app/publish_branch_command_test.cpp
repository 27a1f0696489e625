// `korvel publish-branch` and `korvel recover` through the built program: a checkout whose origin
// is a hosted address that git reaches as a local bare repository, and the gh double for the host.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/command_world.hpp"
#include "verified/verified.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::write_file;

// Fixture for the two commands that publish a branch by its name. SetUp prepares the checkout
// `work`, the bare repository `bare` that stands in for its origin, and change-auto rules with
// required approvals; a test that should land without a change request overwrites rules.yml with
// local-direct before it runs the command. The tests then judge a run from outside: by its exit
// code and output, by the refs it left in both repositories, by what it wrote under the home
// directory, and by the calls the gh double logged.
class BranchVerbCommand : public test_support::CommandWorld {
 protected:
  void SetUp() override {
    build_world();
    write_file(home.path() / "rules.yml",
               "version: 4\nrules: []\ndefault: {publication: change-auto, approvals: required}\n");
  }

  // Cuts `name` from the checkout's main, makes one commit per message and returns the tip. The
  // files are numbered from 0.txt again for each branch, and each holds its commit's message, so
  // two branches cut from the same main both write 0.txt. A message equal to what main already
  // holds in that file would leave nothing to commit. The name must be new, since `checkout -b`
  // refuses an existing branch.
  std::string branch(const std::string& name, const std::vector<std::string>& messages) const {
    git(work, {"checkout", "-q", "-b", name, "main"});
    int n = 0;
    for (const auto& m : messages) {
      write_file(work / (std::to_string(n++) + ".txt"), m + "\n");
      git(work, {"add", "-A"});
      git(work, {"commit", "-q", "-m", m});
    }
    // Going back to main leaves the new branch checked out nowhere in `work` while the program
    // reads and updates it.
    git(work, {"checkout", "-q", "main"});
    return rev(work, name);
  }
  // Counts the entries directly under workspaces/<family>, one for each run root. A family that
  // was never created counts as 0; without that check the directory iterator would throw on the
  // missing path.
  std::size_t run_roots(const char* family) const {
    fs::path dir = home.path() / "workspaces" / family;
    if (!fs::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
};

// Each refusal here must exit 2 with exact text and leave no trace. `feature/x` is never created,
// so its cases also show that the title is judged before the branch is looked up: an answer about
// a missing branch would fail the comparison.
TEST_F(BranchVerbCommand, RefusalsBeforeAnythingIsRead) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string repo = work.string();
  // A stack base as `stack-base` leaves one on the origin: two parents merged onto main.
  const std::string stack = "agent/stack-base/plan-7/node-2";
  git(work, {"checkout", "-q", "-b", stack, "main"});
  // Each parent is cut from main, not from the other, and then merged into the stack branch.
  // `--no-ff` matters for p1: the stack branch still equals main at that point, so git would
  // otherwise fast-forward and record no merge. The loop variable is a std::string so that `parent
  // + ".txt"` concatenates instead of adding a pointer to a literal.
  for (const std::string parent : {"p1", "p2"}) {
    git(work, {"checkout", "-q", "-b", parent, "main"});
    write_file(work / (parent + ".txt"), parent + "\n");
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", "feat: " + parent});
    git(work, {"checkout", "-q", stack});
    git(work, {"merge", "-q", "--no-ff", "--no-edit", parent});
  }
  git(work, {"checkout", "-q", "main"});
  // The push goes to the bare repository by path, because the checkout's own origin is a hosted
  // address.
  git(work, {"push", "-q", bare.string(), stack});
  const std::string stack_refusal =
      "korvel: invalid input: branch " + stack +
      " is a stack base: it merges its parents for the changes drafted against it and is never landed itself — each "
      "parent lands through its own change request, and `korvel stack-base` advances it. Nothing was published\n";
  // The recover case with a blank title also passes both --body and a --body-file that does not
  // exist, so the title's refusal has to come before either of those is looked at. The trailer
  // case repeats a letter forty times, the length of a full SHA-1 commit id, which gives the title
  // the exact shape of a recorded landing.
  const Case cases[] = {
      {{"publish-branch", "feature/x", "--repo", repo, "--title", " \t "},
       "korvel: invalid input: the explicit title is blank\n"},
      {{"recover", "feature/x", "--repo", repo, "--title", "  ", "--body", "b", "--body-file", "/nonexistent"},
       "korvel: invalid input: the explicit title is blank\n"},
      // A landing whose subject reads as the program's own trailer would be taken for that step.
      {{"publish-branch", "feature/x", "--repo", repo, "--title", "Korvel-Landed-Commit: " + std::string(40, 'a')},
       "korvel: invalid input: the explicit title begins as a Korvel- trailer, the lines korvel records its own "
       "steps with, so it would be read as one; begin it otherwise\n"},
      {{"publish-branch", stack, "--repo", repo}, stack_refusal},
      {{"recover", stack, "--repo", repo}, stack_refusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    CmdResult r = korvel(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // No streams directory means that no run had begun to record itself. The gh double may have been
  // called for other things, but not for a change request.
  EXPECT_FALSE(fs::exists(home.path() / "streams"));
  for (const auto& call : gh.calls()) EXPECT_NE(call.front(), "pr");
}

// The two commands divide the work between them: one unattested marker sends a branch to recover,
// and none sends it to publish-branch. Each refusal spells out the other command with the branch
// and repository filled in, so changing either command line means changing the other command's
// message too.
TEST_F(BranchVerbCommand, PublishBranchRefusesIncompleteWorkAndRecoverRefusesCompleteWork) {
  // The first commit is complete and the second ends in the marker, which is why the refusal
  // counts 1 marker although the branch is two commits ahead of main.
  branch("feature/half", {"feat: done", "feat: half (incomplete step)"});
  branch("feature/done", {"feat: done"});
  const std::string repo = work.string();
  CmdResult half = korvel({"publish-branch", "feature/half", "--repo", repo});
  EXPECT_EQ(half.exit_code, 2);
  EXPECT_EQ(half.err,
            fmt::format("korvel: invalid input: branch feature/half carries incomplete provenance (1 unattested "
                        "marker(s)): a step stopped before it finished, and publishing it means attesting that a green "
                        "verification cleared what stopped. `publish-branch` publishes completed work; land this one "
                        "with `korvel recover feature/half --repo {}`, which writes that attestation\n",
                        repo));
  CmdResult done = korvel({"recover", "feature/done", "--repo", repo});
  EXPECT_EQ(done.exit_code, 2);
  EXPECT_EQ(done.err,
            fmt::format("korvel: invalid input: branch \"feature/done\" carries no unattested incomplete provenance: it "
                        "has commits ahead of main, and all of them are complete. `recover` publishes interrupted "
                        "work; publish a completed branch with `korvel publish-branch feature/done --repo {}`\n",
                        repo));
  // rev gives an empty string for a ref that does not exist, so these two lines say that neither
  // branch reached the origin.
  EXPECT_EQ(rev(bare, "refs/heads/feature/half"), "");
  EXPECT_EQ(rev(bare, "refs/heads/feature/done"), "");
  for (const auto& call : gh.calls()) EXPECT_NE(call.front(), "pr");
}

// The publication is expected to fail after the attestation commit was made. What matters is that
// this commit is not lost with the failed run: the local branch must end one commit ahead of where
// it started.
TEST_F(BranchVerbCommand, RecoverAttestsTheMarkedWorkAndHandsItBackWhenThePublicationStops) {
  const std::string marked = branch("feature/r", {"feat: the part that finished", "feat: half (incomplete step)"});
  CmdResult r = korvel({"recover", "feature/r", "--repo", work.string(), "--term-scope-empty"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("korvel: ", 0), 0u) << r.err;
  SCOPED_TRACE(r.err);
  // The attestation made in the run came back with the branch.
  EXPECT_EQ(rev(work, "feature/r^"), marked);
  // The trailer names the marked commit by its full id. The expected text ends in two newlines
  // because %B keeps the message's own final newline and git log adds another.
  EXPECT_EQ(git(work, {"log", "-1", "--format=%B", "feature/r"}),
            "chore: attest verified recovery of preserved work\n\nKorvel-Recovered-Incomplete: " + marked + "\n\n");
  // The stream is named after the command and the branch, with the slash in feature/r turned into
  // a hyphen so that it stays a single file name.
  std::string stream = test_support::read_file(home.path() / "streams" / "recover-feature-r.ndjson");
  // The payload is matched as literal text, so key order and the lack of spaces count. Doubled
  // braces are fmt's escape for single ones. The attestation id must be the tip the local branch
  // has now, which ties the event to the commit that was handed back.
  EXPECT_NE(stream.find(fmt::format(R"("payload":{{"branch":"feature/r","markers":["{}"],"attestation":"{}"}})", marked,
                                    rev(work, "feature/r"))),
            std::string::npos)
      << stream;
  // The identity comes from the hosted address, not from the path of the bare repository that git
  // really talks to.
  EXPECT_NE(stream.find(R"("identity":"github.com/o/n")"), std::string::npos);
}

// Work made only of interrupted steps has no commit that describes a change: recover titles it
// with what its steps describe, their marker left off, unless it is given a title.
TEST_F(BranchVerbCommand, RecoverTitlesWorkMadeOnlyOfIncompleteStepsWithWhatTheyDescribe) {
  // Under local-direct the recovered work is squashed onto main, so the title that recover chose
  // can be read there as the landing's subject.
  write_file(home.path() / "rules.yml", "version: 4\nrules: []\ndefault: {publication: local-direct, approvals: none}\n");
  const fs::path hook = work / ".git" / "hooks" / "pre-push";
  write_file(hook, "#!/bin/sh\nexit 0\n");
  // Git ignores a hook file that is not executable, so without the added owner permissions this
  // gate would not run at all.
  fs::permissions(hook, fs::perms::owner_all, fs::perm_options::add);
  struct Case {
    std::string branch;
    std::vector<std::string> messages;
    std::vector<std::string> title;  // the --title words, if any
    std::string subject;             // of the commit that lands it
  };
  // The first case carries both signs of an interrupted step, the subject's suffix and the status
  // trailer, and neither may reach the landing's subject. In the second, `feat: half of the
  // parser` wins over `wip: the start` and loses its suffix. In the third, the given title
  // replaces what the step says.
  const std::vector<Case> cases = {
      {"steps/preserved",
       {"chore: preserve work on steps/preserved (incomplete step)\n\nPreserved by korvel after the session did not "
        "complete.\n\nKorvel-Status: incomplete"},
       {},
       "chore: preserve work on steps/preserved"},
      {"steps/ranked",
       {"wip: the start\n\nKorvel-Status: incomplete", "feat: half of the parser (incomplete step)"},
       {},
       "feat: half of the parser"},
      {"steps/titled", {"wip: anything\n\nKorvel-Status: incomplete"}, {"--title", "fix: what it mends"},
       "fix: what it mends"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.branch);
    branch(c.branch, c.messages);
    std::vector<std::string> args{"recover", c.branch, "--repo", work.string(), "--term-scope-empty"};
    args.insert(args.end(), c.title.begin(), c.title.end());
    CmdResult r = korvel(args);
    // The remaining checks read the landing on main, so a failed run ends the test here instead of
    // comparing against the previous case's landing.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "merged at " + rev(bare, "refs/heads/main") + "\n");
    EXPECT_EQ(git(bare, {"log", "-1", "--format=%s", "main"}), c.subject + "\n");
    // The cases share one repository, and branch() cuts from the local main. Without this pull the
    // next branch would start from before the last landing, and its 0.txt would collide with the
    // 0.txt that landing added.
    git(work, {"pull", "-q", "--ff-only", bare.string(), "main"});
  }
}

// Sets up both halves of an earlier publication by hand, the local record and the open change
// request on the host, and expects the next run to join them up instead of starting over.
TEST_F(BranchVerbCommand, AVerifiedPublicationIsResumedWithoutANewRunOrPush) {
  const std::string tip = branch("feature/v", {"feat: verified"});
  git(work, {"push", "-q", bare.string(), "feature/v"});
  {
    // The record is written by a library call inside the test process, which does not get the
    // environment that korvel() passes to the program. KORVEL_HOME therefore has to point at the
    // test's home during the call, and the block confines the override to it.
    test_support::ScopedEnv home_env("KORVEL_HOME", home.path().string());
    verified::VerifiedPublication publication{"github.com/o/n", "feature/v", "main", work, work,
                                              trailers::TrailerKeys::defaults()};
    // The record is made for this exact tip, which is also what was pushed above; the resume
    // message quotes the same commit.
    verified::record_verified_publication(publication, tip, "7", "https://github.com/o/n/pull/7");
  }
  auto& hosted = gh.hosted("o/n");
  hosted.set("origin", records::Value(bare.string()));
  auto pull = records::Value::object();
  pull.set("number", records::Value(7));
  pull.set("head", records::Value("feature/v"));
  pull.set("base", records::Value("main"));
  pull.set("title", records::Value("feat: verified"));
  pull.set("state", records::Value("OPEN"));
  auto pulls = records::Value::array();
  pulls.push(std::move(pull));
  hosted.set("pulls", std::move(pulls));
  // The change request exists only in the test's copy of the double until it is saved, and the
  // program reaches the double from another process.
  gh.save();

  CmdResult r = korvel({"publish-branch", "feature/v", "--repo", work.string(), "--term-scope-empty"});
  EXPECT_NE(r.err.find(fmt::format("korvel: resuming the verified publication of feature/v at {}: "
                                   "https://github.com/o/n/pull/7 is open and nothing it was verified with has "
                                   "changed, so it is taken up at its checks\n",
                                   tip)),
            std::string::npos)
      << r.err;
  // A fresh publication would leave a run root here, as the local-direct tests below find, so zero
  // means that nothing was built again.
  EXPECT_EQ(run_roots("publications"), 0u);
  for (const auto& call : gh.calls()) {
    // The first word of each call is read next, so an empty call must stop the test before that.
    ASSERT_FALSE(call.empty());
    EXPECT_FALSE(call.size() > 1 && call[0] == "pr" && call[1] == "create");
  }
}

TEST_F(BranchVerbCommand, PublishBranchLandsALocalDirectBranchOnItsBase) {
  write_file(home.path() / "rules.yml", "version: 4\nrules: []\ndefault: {publication: local-direct, approvals: none}\n");
  const std::string tip = branch("feature/l", {"feat: landed locally"});
  CmdResult r = korvel({"publish-branch", "feature/l", "--repo", work.string(), "--term-scope-empty"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string landed = rev(bare, "refs/heads/main");
  EXPECT_EQ(r.out, "merged at " + landed + "\n");
  // The landing is a new commit, so ids cannot be compared. Main had not moved since the branch
  // was cut, so squashing the branch must give exactly the branch's tree.
  EXPECT_EQ(rev(bare, "refs/heads/main^{tree}"), rev(work, "feature/l^{tree}"));
  // The trailer ties the landing to the tip it came from, a link that git history alone does not
  // hold after a squash.
  EXPECT_NE(git(bare, {"log", "-1", "--format=%B", "main"}).find("Korvel-Landed-Commit: " + tip), std::string::npos);
  for (const auto& call : gh.calls()) EXPECT_NE(call.front(), "pr");
}

// A branch landed after main moved on and changed the same file: its recorded landing is what every
// answer takes it by. Status calls it landed, recoverable leaves it out, and retirement proves it.
TEST_F(BranchVerbCommand, ABranchLandedAfterTheBaseMovedOnIsLandedForEveryAnswer) {
  write_file(home.path() / "rules.yml", "version: 4\nrules: []\ndefault: {publication: local-direct, approvals: none}\n");
  const std::string lines = "one\ntwo\nthree\nfour\nfive\nsix\nseven\neight\n";
  write_file(work / "shared.txt", lines);
  git(work, {"add", "-A"});
  git(work, {"commit", "-q", "-m", "chore: shared"});
  // Main is pushed before the branch is cut, so the shared file belongs to the common base and
  // both later edits are changes to it.
  git(work, {"push", "-q", bare.string(), "main:main"});
  git(work, {"checkout", "-q", "-b", "feature/m", "main"});
  // substr(4) skips `one` and its newline, so only the first line changes. Main later drops the
  // last six characters, `eight` and its newline, and writes EIGHT. Six untouched lines lie
  // between the two edits, so they merge without a conflict.
  write_file(work / "shared.txt", "ONE\n" + lines.substr(4));
  git(work, {"add", "-A"});
  git(work, {"commit", "-q", "-m", "feat: the first line"});
  git(work, {"checkout", "-q", "main"});
  // Main moves on and changes the same file elsewhere.
  write_file(work / "shared.txt", lines.substr(0, lines.size() - 6) + "EIGHT\n");
  git(work, {"add", "-A"});
  git(work, {"commit", "-q", "-m", "chore: the last line"});
  git(work, {"push", "-q", bare.string(), "main:main"});
  git(work, {"fetch", "-q", bare.string(), "+refs/heads/*:refs/remotes/origin/*"});

  CmdResult landed = korvel({"publish-branch", "feature/m", "--repo", work.string(), "--term-scope-empty"});
  ASSERT_EQ(landed.exit_code, 0) << landed.err;
  ASSERT_EQ(landed.out, "merged at " + rev(bare, "refs/heads/main") + "\n");
  git(work, {"fetch", "-q", bare.string(), "+refs/heads/*:refs/remotes/origin/*"});
  // The text is 40 characters long. Leaving out 4 at the front and 6 at the end gives lines.size()
  // - 10, the 30 characters of the six middle lines. Both edits around them show that the landing
  // kept main's change as well as the branch's.
  ASSERT_EQ(git(bare, {"show", "main:shared.txt"}), "ONE\n" + lines.substr(4, lines.size() - 10) + "EIGHT\n");

  // status gets no --repo here and is run with the checkout as its working directory.
  CmdResult status = test_support::run({KORVEL_BINARY, "status", "feature/m", "--json"}, work, env);
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find("\"state\":\"landed\""), std::string::npos) << status.out;

  CmdResult listed = korvel({"recoverable", "--repo", work.string(), "--json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out.find("\"branch\":\"feature/m\""), std::string::npos) << listed.out;

  // A dry run returns the judgement without removing the branch, which the retire-finished call
  // below still has to find. The proof must be the recorded landing, and the branch must not be
  // counted as holding unique commits.
  CmdResult judged = korvel({"retire", "feature/m", "--repo", work.string(), "--dry-run", "--json"});
  ASSERT_EQ(judged.exit_code, 0) << judged.err;
  EXPECT_EQ(judged.out.find("unmerged-unique-commits"), std::string::npos) << judged.out;
  EXPECT_NE(judged.out.find("\"kind\":\"recorded-landing\""), std::string::npos) << judged.out;

  CmdResult finished = korvel({"retire-finished", "--repo", work.string(), "--dry-run", "--json"});
  ASSERT_EQ(finished.exit_code, 0) << finished.err;
  EXPECT_NE(finished.out.find("feature/m"), std::string::npos) << finished.out;
  EXPECT_EQ(finished.out.find("unmerged-unique-commits"), std::string::npos) << finished.out;
}

// The base carries the branch's work already (the host squashed it in and moved on): nothing is
// published, and the workspace the run read the branch into holds no one's only copy.
TEST_F(BranchVerbCommand, NothingToPublishReleasesTheWorkspaceOfWorkTheBaseCarries) {
  write_file(home.path() / "rules.yml", "version: 4\nrules: []\ndefault: {publication: local-direct, approvals: none}\n");
  branch("feature/c", {"feat: carried already"});
  // A squash merge stages the content without recording the branch as a parent, so feature/c is
  // not an ancestor of main even though main holds its work.
  git(work, {"merge", "-q", "--squash", "feature/c"});
  git(work, {"commit", "-q", "-m", "feat: carried already (#4)"});
  // This extra file makes main's tree differ from the branch's, so comparing whole trees would not
  // show that the work is already there.
  write_file(work / "elsewhere.txt", "the base moved on\n");
  git(work, {"add", "-A"});
  git(work, {"commit", "-q", "-m", "chore: elsewhere"});
  git(work, {"push", "-q", bare.string(), "main:main"});
  git(work, {"fetch", "-q", bare.string(), "+refs/heads/*:refs/remotes/origin/*"});
  CmdResult r = korvel({"publish-branch", "feature/c", "--repo", work.string(), "--term-scope-empty"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "nothing to publish: the base already carries this branch's content\n");
  EXPECT_EQ(r.err.find("kept the workspace"), std::string::npos) << r.err;
  // Exactly one run root must exist before the next line dereferences the first directory entry.
  ASSERT_EQ(run_roots("publications"), 1u);
  const fs::path root = fs::directory_iterator(home.path() / "workspaces" / "publications")->path();
  // Releasing removes the clone but leaves the run root with a `released` entry in it, which is
  // why the count above is one and not zero.
  EXPECT_TRUE(fs::exists(root / "released"));
  EXPECT_FALSE(fs::exists(root / "clone"));
}

// A gate that leaves a commit only a tag of the run clone holds: the release keeps the workspace.
TEST_F(BranchVerbCommand, AWorkspaceHoldingACommitOnlyItsTagsHoldIsKept) {
  write_file(home.path() / "rules.yml", "version: 4\nrules: []\ndefault: {publication: local-direct, approvals: none}\n");
  branch("feature/g", {"feat: gated"});
  const fs::path hooks = home.path() / "hooks";
  // `commit-tree` makes a commit on top of HEAD with the same tree and moves no branch, so the tag
  // is the only ref that reaches it. `-f` lets the hook run more than once without failing on a
  // tag that already exists.
  write_file(hooks / "pre-push",
             "#!/bin/sh\ngit tag -f gate-made \"$(git commit-tree HEAD^{tree} -p HEAD -m 'made by the gate')\"\n");
  fs::permissions(hooks / "pre-push", fs::perms::owner_all, fs::perm_options::add);
  // The hooks directory is outside the repository and is set in the checkout's config by absolute
  // path. The tag found in the run clone at the end shows that the gate ran there too.
  git(work, {"config", "core.hooksPath", hooks.string()});
  CmdResult r = korvel({"publish-branch", "feature/g", "--repo", work.string(), "--term-scope-empty"});
  // Keeping the workspace is only reported on stderr: the branch has landed, so the command still
  // succeeds.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(run_roots("publications"), 1u);
  const fs::path root = fs::directory_iterator(home.path() / "workspaces" / "publications")->path();
  EXPECT_NE(r.err.find("korvel: kept the workspace this publish-branch built in, " + root.string() +
                       ": its clone holds refs/tags/gate-made — a ref whose commits " + work.string() +
                       ", the checkout the branch was read out of, does not carry — so it may be the only copy, and "
                       "nothing under it was removed. `korvel sweep` reclaims it once that no longer holds\n"),
            std::string::npos)
      << r.err;
  // The mirror image of the release in the test above: no `released` entry, and the clone is still
  // there with the tag that made it worth keeping.
  EXPECT_FALSE(fs::exists(root / "released"));
  EXPECT_EQ(git(root / "clone", {"tag", "--list", "gate-made"}), "gate-made\n");
}

}  // namespace
}  // namespace korvel::app
