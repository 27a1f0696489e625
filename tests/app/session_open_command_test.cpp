// `session open` and `session adopt` through the built program, against a registered checkout
// with a local bare origin.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/session_host.hpp"
#include "ids/ids.hpp"
#include "locks/locks.hpp"
#include "support/scoped_env.hpp"
#include "records/json.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::git;
using test_support::read_file;
using test_support::SessionHost;
using test_support::str;
using test_support::write_file;

// The host's environment with no GIT_ variable at all, as on a user's machine, so that the
// in-process answers are on.
std::map<std::string, std::optional<std::string>> without_git_variables(
    std::map<std::string, std::optional<std::string>> env) {
  test_support::without_git_variables(env);
  return env;
}

class SessionOpen : public ::testing::Test {
 protected:
  SessionHost host;
  fs::path family() const {
    for (const auto& e : fs::directory_iterator(host.home.path() / "workspaces")) return e.path();
    return {};
  }
  const records::Value* opened_payload(const std::string& token, std::size_t nth = 0) const {
    static std::vector<records::Value> events;
    events = host.events(token);
    std::size_t seen = 0;
    for (const auto& e : events)
      if (str(e, "kind") == "session-opened" && seen++ == nth) return e.find("payload");
    return nullptr;
  }
  // A branch `feature` with one commit of its own, pushed to the origin and gone from the checkout.
  std::string feature_on_origin(const std::string& file = "feature.txt", const std::string& text = "feature\n") {
    git(host.work, {"checkout", "-q", "-b", "feature"});
    std::string tip = host.repo.commit(file, text, "feature work");
    git(host.work, {"push", "-q", "origin", "feature"});
    git(host.work, {"checkout", "-q", "main"});
    git(host.work, {"branch", "-q", "-D", "feature"});
    return tip;
  }
};

TEST_F(SessionOpen, AFreshSessionInARunCloneIsCutFromTheBase) {
  auto answer = host.open();
  const std::string token = str(answer, "token");
  ASSERT_EQ(token.size(), 14u);
  EXPECT_EQ(token.rfind("s-", 0), 0u);
  const fs::path run_root = family() / "runs" / token;
  EXPECT_EQ(records::to_compact(answer),
            "{\"token\":\"" + token + "\",\"worktree\":\"" + (run_root / "worktree").string() + "\",\"branch\":\"korvel/" +
                token + "\",\"base\":\"main\"}");
  EXPECT_EQ(host.git_out(run_root / "worktree", {"rev-parse", "--abbrev-ref", "HEAD"}), "korvel/" + token);
  EXPECT_EQ(host.git_out(run_root / "worktree", {"rev-parse", "HEAD"}), host.repo.head());

  auto record = host.record(token);
  EXPECT_EQ(str(record, "state"), "open");
  EXPECT_EQ(str(record, "run_root"), run_root.string());
  EXPECT_EQ(str(record, "clone"), (run_root / "clone").string());
  EXPECT_EQ(str(record, "execution_checkout"), host.work.string());
  EXPECT_EQ(str(record, "publication_checkout"), host.work.string());
  EXPECT_EQ(record.find("slot"), nullptr);
  EXPECT_EQ(record.find("stack_tip"), nullptr);  // the base is origin's default branch

  auto events = host.events(token);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(str(events[0], "kind"), "fetch");
  EXPECT_EQ(str(events[1], "kind"), "session-opened");
  const records::Value* payload = events[1].find("payload");
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(records::to_compact(*payload),
            "{\"token\":\"" + token + "\",\"identity\":\"" + str(record, "identity") + "\",\"branch\":\"korvel/" +
                token + "\",\"base\":\"main\",\"worktree\":\"" + (run_root / "worktree").string() +
                "\",\"clone\":\"" + (run_root / "clone").string() + "\",\"execution_checkout\":\"" +
                host.work.string() + "\",\"publication_checkout\":\"" + host.work.string() +
                "\",\"placement\":{\"kind\":\"run-root\"}}");
}

TEST_F(SessionOpen, APoolSlotHoldsTheSessionWhenThePoolIsAskedFor) {
  auto answer = host.open({"--pool", "2"});
  const std::string token = str(answer, "token");
  EXPECT_EQ(str(answer, "worktree"), (family() / "pool" / "1" / "worktree").string());
  auto record = host.record(token);
  ASSERT_NE(record.find("slot"), nullptr);
  EXPECT_EQ(records::to_compact(*record.find("slot")), "1");
  const records::Value* payload = opened_payload(token);
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(records::to_compact(*payload->find("placement")), "{\"kind\":\"slot\",\"slot\":1,\"created\":true}");
}

TEST_F(SessionOpen, ContinuesTheOriginsCopyOfABranch) {
  const std::string tip = feature_on_origin();
  auto answer = host.open({"--branch", "feature"});
  EXPECT_EQ(str(answer, "branch"), "feature");
  EXPECT_EQ(answer.find("conflict"), nullptr);
  EXPECT_EQ(host.git_out(str(answer, "worktree"), {"rev-parse", "HEAD"}), tip);
  const records::Value* payload = opened_payload(str(answer, "token"));
  ASSERT_NE(payload, nullptr);
  ASSERT_NE(payload->find("continued"), nullptr);
  EXPECT_EQ(payload->find("branch_prefix"), nullptr);
}

TEST_F(SessionOpen, ContinuesALocalCopyAheadOfTheOrigin) {
  feature_on_origin();
  git(host.work, {"checkout", "-q", "-b", "feature", "origin/feature"});
  const std::string ahead = host.repo.commit("more.txt", "more\n", "local only");
  git(host.work, {"checkout", "-q", "main"});
  auto answer = host.open({"--branch", "feature"});
  EXPECT_EQ(host.git_out(str(answer, "worktree"), {"rev-parse", "HEAD"}), ahead);
}

TEST_F(SessionOpen, ABranchThatExistsNowhereIsCutFresh) {
  auto answer = host.open({"--branch", "brand-new"});
  EXPECT_EQ(str(answer, "branch"), "brand-new");
  EXPECT_EQ(host.git_out(str(answer, "worktree"), {"rev-parse", "HEAD"}), host.repo.head());
  const records::Value* payload = opened_payload(str(answer, "token"));
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->find("continued"), nullptr);
}

TEST_F(SessionOpen, AConflictWithTheBaseIsLeftInProgressAndReported) {
  const std::string tip = feature_on_origin("README.md", "feature side\n");
  const std::string base_tip = host.repo.commit("README.md", "main side\n", "main moves");
  git(host.work, {"push", "-q", "origin", "main"});
  auto r = host.korvel({"session", "open", host.work.string(), "--branch", "feature"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto answer = records::parse_json(r.out);
  ASSERT_TRUE(answer.ok());
  const std::string token = str(*answer, "token");
  ASSERT_NE(answer->find("conflict"), nullptr) << r.out;
  EXPECT_EQ(records::to_compact(*answer->find("conflict")),
            "{\"paths\":[\"README.md\"],\"base_commit\":\"" + base_tip + "\",\"branch_tip\":\"" + tip + "\"}");
  EXPECT_EQ(r.err, "korvel: session " + token + " opened with a merge in progress: " + base_tip +
                       " conflicts with branch feature in README.md. Conclude it in " + str(*answer, "worktree") +
                       " — resolve, stage and commit the merge — before publishing; publication refuses the session "
                       "until then\n");
  const records::Value* payload = opened_payload(token);
  ASSERT_NE(payload, nullptr);
  ASSERT_NE(payload->find("conflict"), nullptr);
  ASSERT_NE(payload->find("base_merge"), nullptr);
}

TEST_F(SessionOpen, RefusingConflictsLeavesTheBranchUntouchedAndExitsThree) {
  const std::string tip = feature_on_origin("README.md", "feature side\n");
  host.repo.commit("README.md", "main side\n", "main moves");
  git(host.work, {"push", "-q", "origin", "main"});
  auto r = host.korvel({"session", "open", host.work.string(), "--branch", "feature", "--refuse-conflicts"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("conflicts with branch feature in README.md at " + tip), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(host.home.path() / "sessions") && !fs::is_empty(host.home.path() / "sessions"));
}

TEST_F(SessionOpen, TheRefusalsOfTheRequestItself) {
  const std::string repo = host.work.string();
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string err;
  };
  const std::vector<Case> cases = {
      // The base the origin's HEAD names: what to do is to leave --branch out, not what was typed.
      {{"--branch", "main"}, 2,
       "korvel: invalid input: branch \"main\" is the base this session publishes into (the branch origin's HEAD "
       "names), so it would be published into itself and every publication of it would answer that there is nothing "
       "to publish. Leave --branch out to have a branch cut from it for this work (--branch-name names it), or give "
       "--base another branch for this work to be merged with and published into\n"},
      {{"--branch", "x\"y", "--base", "x\"y"}, 2,
       "korvel: invalid input: branch \"x\\\"y\" is also this session's base, so it would be published into itself "
       "and every publication of it would answer that there is nothing to publish. Give --base the branch this work "
       "is merged with and published into, or leave it out to publish into the branch origin's HEAD names\n"},
      {{"--branch", "a", "--branch-name", "b c"}, 2,
       "korvel: invalid input: this request names both a branch to continue (\"a\") and a name to cut (\"b c\"), "
       "which are two answers to one question. Pass `--branch a` to continue that branch — one that already exists "
       "is opened at its own tip — or `--branch-name b c` to have a fresh branch cut from that name, never both\n"},
      {{"--execution-checkout", "nobody"}, 2, "korvel: invalid input: \"nobody\" is not a registered checkout\n"},
      {{"--branch", "bad..name"}, 2,
       "korvel: invalid input: \"bad..name\" is a name git would not accept: it is not a valid branch name\n"},
      {{"--label", "bad key=1"}, 2, ""},
      {{"--pool", "0", "--overflow", "0"}, 2, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"session", "open", repo};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = host.korvel(args);
    EXPECT_EQ(r.exit_code, c.exit) << args.back() << ": " << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.out, "");
  }
  // None of them made a session.
  EXPECT_FALSE(fs::exists(host.home.path() / "sessions") && !fs::is_empty(host.home.path() / "sessions"));
}

TEST_F(SessionOpen, ABaseTheOriginDoesNotHaveIsNamedInKorvelsWords) {
  auto r = host.korvel({"session", "open", "work", "--base", "nosuch"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(r.err.find("fatal:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" has no branch \"nosuch\", so no session can start from it: name a branch the origin holds "
                       "with --base (`git -C "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(host.home.path() / "sessions") && !fs::is_empty(host.home.path() / "sessions"));
}

// A record another korvel process forgot between this one's listing of the records and its read
// of that one (here: a name that the listing finds and no file stands behind) is no session: every
// command that reads all records goes on without it.
TEST_F(SessionOpen, ARecordForgottenSinceTheListingIsNoSession) {
  auto first = host.open();
  const fs::path sessions = host.home.path() / "sessions";
  fs::create_symlink(sessions / "s-gone00000000.gone", sessions / "s-gone00000000.json");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"session", "open", "work"}, {"session", "holders", "work"}, {"sweep"},
        {"retire-finished"}}) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    auto r = host.korvel(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("s-gone00000000"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(fs::exists(sessions / (str(first, "token") + ".json")));
}

TEST_F(SessionOpen, AnExecutionCheckoutThatIsNoLongerAGitCheckoutIsRefused) {
  fs::remove_all(host.work / ".git");
  auto r = host.korvel({"session", "open", "work"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "korvel: invalid input: " + host.work.string() + " is not a git checkout\n");
}

TEST_F(SessionOpen, LabelsAreStampedOnTheRecord) {
  auto answer = host.open({"--label", "team=core", "--label", "run=7"});
  auto record = host.record(str(answer, "token"));
  ASSERT_NE(record.find("labels"), nullptr);
  EXPECT_EQ(records::to_compact(*record.find("labels")), "{\"run\":\"7\",\"team\":\"core\"}");
}

TEST_F(SessionOpen, ABranchNameAlreadyTakenGetsTheNextNumber) {
  git(host.work, {"branch", "fix"});
  git(host.work, {"push", "-q", "origin", "fix:fix-2"});
  auto answer = host.open({"--branch-name", "fix"});
  EXPECT_EQ(str(answer, "branch"), "fix-3");
  auto prefixed = host.open({"--branch-name", "Fix: login #12", "--branch-prefix", "agents/"});
  EXPECT_EQ(str(prefixed, "branch"), "agents/Fix-login-12");
  const records::Value* payload = opened_payload(str(prefixed, "token"));
  ASSERT_NE(payload, nullptr);
  ASSERT_NE(payload->find("branch_prefix"), nullptr);
  EXPECT_EQ(records::to_compact(*payload->find("branch_prefix")),
            "{\"prefix\":\"agents/\",\"from\":\"--branch-prefix on this open\"}");
}

TEST_F(SessionOpen, ASecondOpenOfAnOpenSessionsBranchResumesIt) {
  feature_on_origin();
  auto first = host.open({"--branch", "feature"});
  auto again = host.open({"--branch", "feature", "--label", "round=2"});
  EXPECT_EQ(str(again, "token"), str(first, "token"));
  auto record = host.record(str(first, "token"));
  EXPECT_EQ(records::to_compact(*record.find("labels")), "{\"round\":\"2\"}");
  const records::Value* payload = opened_payload(str(first, "token"), 1);
  ASSERT_NE(payload, nullptr);
  ASSERT_NE(payload->find("reused"), nullptr);
  EXPECT_EQ(payload->find("continued"), nullptr);
  // Without a branch nothing is resumed.
  EXPECT_NE(str(host.open(), "token"), str(first, "token"));
}

TEST_F(SessionOpen, ResumingASessionLeftMidMergeReportsThatMerge) {
  const std::string tip = feature_on_origin("README.md", "feature side\n");
  const std::string base_tip = host.repo.commit("README.md", "main side\n", "main moves");
  git(host.work, {"push", "-q", "origin", "main"});
  auto r = host.korvel({"session", "open", "work", "--branch", "feature"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto first = records::parse_json(r.out);
  ASSERT_TRUE(first.ok());

  // Refusing conflicts, the unfinished merge stops the resume before the record is claimed.
  auto refused = host.korvel({"session", "open", "work", "--branch", "feature", "--refuse-conflicts"});
  EXPECT_EQ(refused.exit_code, 3) << refused.err;
  EXPECT_NE(refused.err.find("holds an unfinished merge of " + base_tip), std::string::npos) << refused.err;

  auto again = host.korvel({"session", "open", "work", "--branch", "feature"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  auto resumed = records::parse_json(again.out);
  ASSERT_TRUE(resumed.ok());
  EXPECT_EQ(str(*resumed, "token"), str(*first, "token"));
  ASSERT_NE(resumed->find("conflict"), nullptr) << again.out;
  EXPECT_EQ(records::to_compact(*resumed->find("conflict")),
            "{\"paths\":[\"README.md\"],\"base_commit\":\"" + base_tip + "\",\"branch_tip\":\"" + tip + "\"}");
  EXPECT_NE(again.err.find("opened with a merge in progress"), std::string::npos) << again.err;
  const records::Value* payload = opened_payload(str(*first, "token"), 1);
  ASSERT_NE(payload, nullptr);
  ASSERT_NE(payload->find("reused"), nullptr);
  ASSERT_NE(payload->find("conflict"), nullptr);

  // Resolved and staged, not committed: the notice names the merge and lists no empty paths.
  const fs::path worktree = str(*resumed, "worktree");
  write_file(worktree / "README.md", "both sides\n");
  git(worktree, {"add", "README.md"});
  auto staged = host.korvel({"session", "open", "work", "--branch", "feature"});
  ASSERT_EQ(staged.exit_code, 0) << staged.err;
  EXPECT_NE(staged.err.find("korvel: session " + str(*first, "token") + " opened with a merge in progress: " + base_tip +
                            " is merged into branch feature with nothing left unmerged, and no commit concludes it."),
            std::string::npos)
      << staged.err;
  EXPECT_EQ(staged.err.find(" in ."), std::string::npos) << staged.err;
}

TEST_F(SessionOpen, TwoOpenRecordsOfOneBranchMeanNothingIsResumed) {
  feature_on_origin();
  auto first = host.open({"--branch", "feature"});
  // A second record of the same branch, made by hand from the first.
  records::Value copy = host.record(str(first, "token"));
  const std::string twin = "s-000000000000";
  copy.set("token", twin);
  write_file(host.record_path(twin), records::to_pretty(copy) + "\n");
  auto third = host.open({"--branch", "feature"});
  EXPECT_NE(str(third, "token"), str(first, "token"));
  EXPECT_NE(str(third, "token"), twin);
  // The earlier records of the branch now name the new session as their retry.
  EXPECT_EQ(str(host.record(str(first, "token")), "retried_by"), str(third, "token"));
  EXPECT_EQ(str(host.record(twin), "retried_by"), str(third, "token"));
}

TEST_F(SessionOpen, AFailedPlacementInAFreshRunRootTakesTheRunRootAway) {
  feature_on_origin();
  git(host.work, {"checkout", "-q", "-b", "feature", "main"});
  host.repo.commit("other.txt", "other\n", "diverged locally");
  git(host.work, {"checkout", "-q", "main"});
  auto r = host.korvel({"session", "open", "work", "--branch", "feature"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_NE(r.err.find("neither copy carries the other"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(family() / "runs"));
  EXPECT_FALSE(fs::exists(host.home.path() / "sessions") && !fs::is_empty(host.home.path() / "sessions"));
  // The stream shows how far the open got.
  std::vector<std::string> streams;
  for (const auto& e : fs::directory_iterator(host.home.path() / "streams")) streams.push_back(e.path().stem());
  ASSERT_EQ(streams.size(), 1u);
  auto events = host.events(streams[0]);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(str(events[0], "kind"), "fetch");
}

TEST_F(SessionOpen, ARunRootWhoseCloneCouldNotBeMadeIsLeftForTheSweep) {
  // A git first on the search path that refuses to clone and runs the real one otherwise.
  test_support::git_first_on_path(
      host.home.path() / "bin",
      "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = clone ] && { echo 'no clones today' >&2; exit 1; }; done\n"
      "exec '" + test_support::real_git() + "' \"$@\"\n",
      host.env);
  auto r = host.korvel({"session", "open", "work"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_NE(r.err.find("no clones today"), std::string::npos) << r.err;
  std::vector<fs::path> runs;
  for (const auto& e : fs::directory_iterator(family() / "runs")) runs.push_back(e.path());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].filename().string().rfind("s-", 0), 0u);
  EXPECT_FALSE(fs::exists(host.home.path() / "sessions") && !fs::is_empty(host.home.path() / "sessions"));
}

// The copy to continue leaves the checkout between the moment the open finds it and the moment it
// fetches it (a retirement of the branch running at the same time): a `git` first on PATH deletes
// it there, as that retirement would, just before the fetch.
TEST_F(SessionOpen, ACopyRetiredWhileTheSessionOpensIsRefusedAndLeavesNoRunRoot) {
  git(host.work, {"checkout", "-q", "-b", "feature"});
  host.repo.commit("feature.txt", "feature\n", "feature work");
  git(host.work, {"checkout", "-q", "main"});
  auto env = host.env;
  env["REAL_GIT"] = test_support::real_git();
  test_support::git_first_on_path(host.home.path() / "bin",
                                  "#!/bin/sh\ncase \"$*\" in *\"+refs/heads/feature:refs/korvel/continued\"*) "
                                  "\"$REAL_GIT\" -C " + host.work.string() +
                                      " branch -q -D feature ;; esac\nexec \"$REAL_GIT\" \"$@\"\n",
                                  env);
  auto r = test_support::run({KORVEL_BINARY, "session", "open", host.work.string(), "--branch", "feature"}, {}, env);
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "korvel: invalid input: branch \"feature\" left " + host.work.string() +
                       " while this session was being opened — it was retired or deleted there meanwhile — so that copy "
                       "cannot be continued, and nothing was opened. `korvel recoverable` shows where its work is; then "
                       "open this session again, which continues the copy that is left\n");
  EXPECT_TRUE(!fs::exists(family() / "runs") || fs::is_empty(family() / "runs")) << "a run root was left behind";
  EXPECT_TRUE(!fs::exists(host.home.path() / "sessions") || fs::is_empty(host.home.path() / "sessions"));
}

// A run root no session record names any more is pruned by the next open unless it holds work:
// commits only a tag or a note holds, or a worktree in the middle of an operation, keep it.
TEST_F(SessionOpen, AnAbandonedRunRootHoldingWorkOnlyItHoldsIsNotPruned) {
  struct Row {
    std::string name;
    std::function<void(const fs::path& worktree)> arrange;
    bool kept;
  };
  auto commit_then_leave = [](const fs::path& wt, const std::vector<std::string>& keep) {
    write_file(wt / "only-here.txt", "only the run root holds this\n");
    git(wt, {"add", "-A"});
    git(wt, {"commit", "-q", "-m", "only here"});
    std::vector<std::string> args = keep;
    args.push_back("HEAD");
    git(wt, args);
    git(wt, {"reset", "-q", "--hard", "HEAD~1"});
  };
  const std::vector<Row> rows = {
      {"a commit only a tag holds", [&](const fs::path& wt) { commit_then_leave(wt, {"tag", "kept"}); }, true},
      {"a commit only a ref of korvel's holds",
       [&](const fs::path& wt) { commit_then_leave(wt, {"update-ref", "refs/korvel/kept"}); }, true},
      {"a commit only a note holds",
       [](const fs::path& wt) { git(wt, {"notes", "add", "-m", "a note only here", "HEAD"}); }, true},
      {"a bisect in progress", [](const fs::path& wt) { git(wt, {"bisect", "start"}); }, true},
      {"nothing of its own", [](const fs::path&) {}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto first = host.open();
    const std::string token = str(first, "token");
    const fs::path run_root = family() / "runs" / token;
    row.arrange(run_root / "worktree");
    fs::remove(host.record_path(token));
    host.open();
    EXPECT_EQ(fs::exists(run_root / "clone"), row.kept);
  }
}

TEST_F(SessionOpen, AFailedPlacementInARecycledSlotGivesTheSlotBack) {
  write_file(host.home.path() / "workspaces.yml", "version: 1\ndefault:\n  pool: 1\n");
  auto first = host.open();
  auto closed = host.korvel({"session", "close", str(first, "token")});
  ASSERT_EQ(closed.exit_code, 0) << closed.err;
  // Placement fails in the recycled worktree: the continued branch conflicts with its base.
  feature_on_origin("README.md", "feature side\n");
  host.repo.commit("README.md", "main side\n", "main moves");
  git(host.work, {"push", "-q", "origin", "main"});
  auto r = host.korvel({"session", "open", "work", "--branch", "feature", "--refuse-conflicts"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  const fs::path slot = family() / "pool" / "1";
  EXPECT_EQ(host.git_out(slot / "worktree", {"rev-parse", "--abbrev-ref", "HEAD"}), "HEAD");
  EXPECT_EQ(host.git_out(slot / "worktree", {"status", "--porcelain"}), "");
  // The branch made in the slot clone is gone again: the execution checkout holds its commits.
  EXPECT_EQ(test_support::git_result(slot / "clone", {"rev-parse", "--verify", "-q", "refs/heads/feature"}).exit_code,
            1);
  // The slot serves the next open.
  auto next = host.open();
  EXPECT_EQ(str(next, "worktree"), (slot / "worktree").string());
  const records::Value* payload = opened_payload(str(next, "token"));
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(records::to_compact(*payload->find("placement")), "{\"kind\":\"slot\",\"slot\":1,\"created\":false}");
}

TEST_F(SessionOpen, AClosedSessionsBranchOpenedAgainMarksItContinued) {
  feature_on_origin();
  auto first = host.open({"--branch", "feature"});
  ASSERT_EQ(host.korvel({"session", "close", str(first, "token")}).exit_code, 0);
  auto second = host.open({"--branch", "feature"});
  EXPECT_NE(str(second, "token"), str(first, "token"));
  EXPECT_EQ(str(host.record(str(first, "token")), "retried_by"), str(second, "token"));
}

// A slot's clone is given from the checkout's view of origin only what its session reads (the
// base and the session's branch), and nothing when it already holds them as they are: pull-request
// heads the checkout fetches are neither copied into the slot nor listed on each open. Asked once
// through git and once with the in-process answers on (no GIT_ variable), which answer alike.
TEST_F(SessionOpen, ASlotsCloneIsGivenOnlyTheBaseAndTheBranchOfTheCheckoutsViewOfOrigin) {
  git(host.work, {"push", "-q", "origin", "HEAD:refs/pull/1/head"});
  git(host.work, {"config", "--add", "remote.origin.fetch", "+refs/pull/*/head:refs/remotes/origin/pr/*"});
  git(host.work, {"fetch", "-q", "origin"});
  ASSERT_NE(host.git_out(host.work, {"rev-parse", "--verify", "-q", "refs/remotes/origin/pr/1"}), "");
  const std::string feature = feature_on_origin();
  write_file(host.home.path() / "workspaces.yml", "version: 1\ndefault:\n  pool: 1\n");
  const fs::path log = host.home.path() / "git-calls";
  auto through_git = host.env;
  test_support::log_git_calls(host.home.path() / "bin", log, through_git);
  const auto in_process = without_git_variables(through_git);
  auto copies_into_clone = [&] {
    std::vector<std::string> fetches;
    const std::string text = fs::exists(log) ? read_file(log) : std::string();
    for (std::size_t at = 0; at < text.size();) {
      std::size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      const std::string line = text.substr(at, nl - at);
      if (line.find("fetch ") == 0 && line.find(" --no-tags " + host.work.string() + " ") != std::string::npos)
        fetches.push_back(line.substr(line.find(host.work.string()) + host.work.string().size() + 1));
      at = nl + 1;
    }
    fs::remove(log);
    return fetches;
  };
  struct Step {
    const char* what;
    std::vector<std::string> options;
    bool moves_main;
    bool native;
    std::vector<std::string> copied;  // the refspecs of the fetch into the clone, when one runs
  };
  const std::string main_spec = "+refs/remotes/origin/main:refs/remotes/origin/main";
  const std::vector<Step> steps{
      {"the slot cut", {}, false, false, {}},
      {"origin's main moved", {}, true, true, {main_spec}},
      {"nothing moved", {}, false, true, {}},
      {"a branch origin holds", {"--branch", "feature"}, false, true,
       {"+refs/remotes/origin/feature:refs/remotes/origin/feature"}},
      {"origin's main moved, through git", {}, true, false, {main_spec}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.moves_main) {
      git(host.work, {"commit", "-q", "--allow-empty", "-m", std::string("feat: ") + step.what});
      git(host.work, {"push", "-q", "origin", "main"});
    }
    std::vector<std::string> args{KORVEL_BINARY, "session", "open", host.work.string()};
    args.insert(args.end(), step.options.begin(), step.options.end());
    auto opened = test_support::run(args, {}, step.native ? in_process : through_git);
    ASSERT_EQ(opened.exit_code, 0) << opened.err;
    auto answer = records::parse_json(opened.out);
    ASSERT_TRUE(answer.ok()) << opened.out;
    const fs::path clone = family() / "pool" / "1" / "clone";
    EXPECT_EQ(copies_into_clone(), step.copied);
    EXPECT_EQ(host.git_out(clone, {"for-each-ref", "refs/remotes/origin/pr"}), "");
    EXPECT_EQ(host.git_out(clone, {"rev-parse", "refs/remotes/origin/main"}),
              host.git_out(host.work, {"rev-parse", "refs/remotes/origin/main"}));
    if (!step.options.empty()) {
      EXPECT_EQ(host.git_out(clone, {"rev-parse", "refs/remotes/origin/feature"}), feature);
      EXPECT_EQ(host.git_out(str(*answer, "worktree"), {"rev-parse", "HEAD"}), feature);
    } else {
      EXPECT_EQ(host.git_out(str(*answer, "worktree"), {"rev-parse", "HEAD"}), host.repo.head());
    }
    ASSERT_EQ(host.korvel({"session", "close", str(*answer, "token")}).exit_code, 0);
    fs::remove(log);
  }
}

// What an open asks of the checkout (its origin, its hooks, whether object retention is pinned,
// origin's HEAD and its copy of the base) is read in process without listing its references: here they cannot
// be listed in process at all (a name that is not UTF-8, which git takes), and still no git is
// started to ask them.
TEST_F(SessionOpen, WhatAnOpenAsksOfTheCheckoutIsReadWithoutListingItsReferences) {
  write_file(host.home.path() / "workspaces.yml", "version: 1\ndefault:\n  pool: 1\n");
  git(host.work, {"update-ref", "refs/keep/\xff", "HEAD"});
  git(host.work, {"remote", "set-head", "origin", "main"});
  const fs::path log = host.home.path() / "git-calls";
  auto env = without_git_variables(host.env);
  test_support::log_git_calls(host.home.path() / "bin", log, env);
  for (int round = 0; round < 2; ++round) {
    auto opened = test_support::run({KORVEL_BINARY, "session", "open", host.work.string()}, {}, env);
    ASSERT_EQ(opened.exit_code, 0) << opened.err;
    auto answer = records::parse_json(opened.out);
    ASSERT_TRUE(answer.ok()) << opened.out;
    const std::string calls = read_file(log);
    fs::remove(log);
    std::vector<std::string> unasked{"remote get-url", "rev-parse --git-common-dir", "rev-parse --is-inside-work-tree",
                                     "rev-parse --verify", "config --get core.hooksPath", "symbolic-ref --short",
                                     "ls-remote"};
    // Object retention is pinned by the first open, and found pinned by the next.
    if (round > 0) unasked.push_back("config gc.");
    for (const std::string& asked : unasked) EXPECT_EQ(calls.find(asked), std::string::npos) << asked << "\n" << calls;
    ASSERT_EQ(host.korvel({"session", "close", str(*answer, "token")}).exit_code, 0);
  }
}

class SessionAdopt : public SessionOpen {};

TEST_F(SessionAdopt, ARunRootSomeoneElseWorksInIsOccupied) {
  auto answer = host.open();
  const std::string token = str(answer, "token");
  const fs::path run_root = fs::path(str(answer, "worktree")).parent_path();
  test_support::ScopedEnv env("KORVEL_HOME", host.home.path().string());
  auto held = locks::try_lock("run:" + run_root.string(), false);
  ASSERT_TRUE(held.ok() && held->has_value());
  auto r = host.korvel({"session", "adopt", token});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "korvel: invalid input: session \"" + token + "\" is occupied by another process (opened by pid " +
                       records::to_compact(*host.record(token).find("owner_pid")) +
                       "); wait for it or close the session\n");
}

TEST_F(SessionAdopt, TakesTheSessionOverWhateverItsRecordedOwner) {
  auto answer = host.open();
  const std::string token = str(answer, "token");
  // Once with the recorded owner gone, once with a live one (this test): neither is asked.
  for (bool live : {false, true}) {
    records::Value record = host.record(token);
    record.set("owner_pid", live ? static_cast<unsigned>(::getpid()) : 999999u);
    write_file(host.record_path(token), records::to_pretty(record) + "\n");
    auto r = host.korvel({"session", "adopt", token});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, records::to_compact(answer) + "\n");
    EXPECT_EQ(r.err, "");
    auto after = host.record(token);
    EXPECT_EQ(str(after, "state"), "open");
    // The caller owns it now.
    EXPECT_EQ(records::to_compact(*after.find("owner_pid")), std::to_string(::getpid()));
  }
}

TEST_F(SessionAdopt, KeepsUncommittedWorkAsAnIncompleteStepAndSaysSo) {
  auto answer = host.open();
  const std::string token = str(answer, "token");
  const fs::path worktree = str(answer, "worktree");
  write_file(worktree / "left.txt", "half done\n");
  auto r = host.korvel({"session", "adopt", token});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string step = host.git_out(worktree, {"rev-parse", "--short=12", "HEAD"});
  EXPECT_EQ(r.err, "korvel: committed the worktree's uncommitted work as " + step +
                       ", marked an incomplete step: left.txt\n"
                       "korvel: this branch carries incomplete-step provenance, so it must pass its merge path "
                       "through `korvel recover` before it may be published.\n");
  EXPECT_EQ(host.git_out(worktree, {"status", "--porcelain"}), "");
  EXPECT_NE(host.git_out(worktree, {"log", "-1", "--format=%s"}).find("(incomplete step)"), std::string::npos);
}

TEST_F(SessionAdopt, RecreatesAWorktreeThatWasRemoved) {
  auto answer = host.open();
  const std::string token = str(answer, "token");
  const fs::path worktree = str(answer, "worktree");
  fs::remove_all(worktree);
  auto r = host.korvel({"session", "adopt", token});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(host.git_out(worktree, {"rev-parse", "--abbrev-ref", "HEAD"}), str(answer, "branch"));
}

TEST_F(SessionAdopt, TheRefusalsOfAPlaceThatIsGone) {
  auto answer = host.open();
  const std::string token = str(answer, "token");
  const fs::path run_root = fs::path(str(answer, "worktree")).parent_path();

  auto unknown = host.korvel({"session", "adopt", "s-ffffffffffff"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.err,
            "korvel: invalid input: no session \"s-ffffffffffff\" is open; `korvel session open` prints a token\n");

  fs::remove_all(run_root / "clone");
  auto gone = host.korvel({"session", "adopt", token});
  EXPECT_EQ(gone.exit_code, 2);
  EXPECT_EQ(gone.err, "korvel: invalid input: session \"" + token +
                          "\" has been reclaimed: only the newest 3 abandoned sessions holding unpublished work are "
                          "kept. Its branch \"korvel/" +
                          token + "\" was handed to " + host.work.string() + " before it went.\n");
  EXPECT_EQ(gone.out, "");
}

}  // namespace
}  // namespace korvel::app
