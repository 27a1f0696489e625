// `integrate` through the built program where a short name could mean something else: a tag
// named like the candidate, a local branch named like the base's remote-tracking branch, and an
// origin that moved on while the local base stayed behind.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/session_host.hpp"
#include "records/json.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::SessionHost;
using test_support::write_file;

struct Train {
  SessionHost host;

  Train() {
    write_file(host.home.path() / "rules.yml",
               "version: 4\ndefault: {publication: local-direct, approvals: none}\nrules: []\n");
  }
  CmdResult integrate(std::vector<std::string> args) const {
    args.insert(args.begin(), {KORVEL_BINARY, "integrate"});
    return test_support::run(args, host.work, host.env);
  }
  // A commit adding one file on top of `from`, on a new local branch; the checkout stays on main.
  std::string branch(const std::string& name, const std::string& from, const std::string& file,
                     const std::string& message) const {
    git(host.work, {"checkout", "-q", "-b", name, from});
    write_file(host.work / file, file + "\n");
    git(host.work, {"add", "-A"});
    git(host.work, {"commit", "-q", "-m", message});
    git(host.work, {"checkout", "-q", "main"});
    return host.git_out(host.work, {"rev-parse", "refs/heads/" + name});
  }
  std::string files(const std::string& rev) const {
    return host.git_out(host.work, {"ls-tree", "--name-only", "-r", rev});
  }
  std::string subjects(const std::string& rev, int n) const {
    return host.git_out(host.work, {"log", "--format=%s", "-" + std::to_string(n), rev});
  }
};

// Each row lays a name over what the train must read; what lands is the candidate's own work.
TEST(IntegrateNames, WhatLandsIsTheCandidateBranchWhateverElseSharesItsName) {
  struct Row {
    std::string name;
    std::string candidate;
    std::function<void(Train&)> shadow;
    std::string landed_files;
  } rows[] = {
      {"a tag named like the candidate", "v1",
       [](Train& t) {
         t.branch("tagged", "main", "tagged.txt", "feat: tagged");
         git(t.host.work, {"tag", "v1", "refs/heads/tagged"});
         git(t.host.work, {"branch", "-q", "-D", "tagged"});
       },
       "README.md\nv1.txt"},
      {"a local branch named like the base's remote-tracking branch", "docs",
       [](Train& t) { t.branch("origin/main", "main", "leak.txt", "feat: leak"); }, "README.md\ndocs.txt"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Train t;
    t.branch(row.candidate, "main", row.candidate + ".txt", "docs: " + row.candidate + " notes");
    row.shadow(t);
    CmdResult r = t.integrate({row.candidate});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Integration train for main:\n  " + row.candidate + ": merged\nBase advanced: yes\nPushed: no\n");
    EXPECT_EQ(t.files("refs/heads/main"), row.landed_files);
    EXPECT_EQ(t.subjects("refs/heads/main", 1), "docs: " + row.candidate + " notes");
  }
}

// A branch git accepts, of two 200-byte components: every command that names a file or a
// directory after the branch lands it, and what it records is kept.
TEST(IntegrateNames, ABranchOfTwo200ByteComponentsIsHandledByEveryCommandThatNamesAFileAfterIt) {
  const std::string long_branch = std::string(200, 'a') + "/" + std::string(200, 'b');
  struct Row {
    std::string command;
    std::vector<std::string> args;
    std::string out;         // what the answer starts with
    std::string stream;      // the start of the journal stream's name the command records in
  } rows[] = {
      {"integrate", {"integrate", long_branch}, "Integration train for main:\n  " + long_branch + ": merged\n",
       "integrate-"},
      {"publish-branch", {"publish-branch", long_branch, "--title", "docs: long notes"}, "", "publish-branch-aaaa"},
      {"preserve", {"preserve", long_branch}, "preserved: branch \"" + long_branch + "\"", "preserve-aaaa"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    Train t;
    const std::string tip = t.branch(long_branch, "main", "long.txt", "docs: long notes");
    std::vector<std::string> args{KORVEL_BINARY};
    args.insert(args.end(), row.args.begin(), row.args.end());
    if (row.command != "integrate") args.insert(args.end(), {"--repo", t.host.work.string()});
    CmdResult r = test_support::run(args, t.host.work, t.host.env);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind(row.out, 0), 0u) << r.out;
    EXPECT_EQ(r.err.find("too long"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("cannot"), std::string::npos) << r.err;
    bool recorded = false;
    for (const auto& e : fs::directory_iterator(t.host.home.path() / "streams")) {
      const std::string name = e.path().filename().string();
      EXPECT_LE(name.size(), 255u);
      if (name.rfind(row.stream, 0) == 0) recorded = !test_support::read_file(e.path()).empty();
    }
    EXPECT_TRUE(recorded) << row.stream;
    if (row.command == "publish-branch") {
      EXPECT_EQ(t.host.git_out(t.host.repo.origin, {"log", "-1", "--format=%s", "main"}), "docs: long notes");
    } else if (row.command == "preserve") {
      EXPECT_EQ(t.host.git_out(t.host.repo.origin, {"rev-parse", "refs/heads/" + long_branch}), tip);
    }
  }
}

// A conflicted path that is not UTF-8 is a conflict like any other: the candidate is skipped
// with the path shown escaped, and the train goes on.
TEST(IntegrateNames, AConflictOnAPathThatIsNotUtf8IsNamedEscaped) {
  Train t;
  const std::string path = "caf\xE9.txt";
  git(t.host.work, {"checkout", "-q", "-b", "clash", "main"});
  write_file(t.host.work / path, "branch\n");
  git(t.host.work, {"add", "-A"});
  git(t.host.work, {"commit", "-q", "-m", "feat: clash"});
  git(t.host.work, {"checkout", "-q", "main"});
  write_file(t.host.work / path, "base\n");
  git(t.host.work, {"add", "-A"});
  git(t.host.work, {"commit", "-q", "-m", "feat: base side"});
  t.branch("after", "main", "after.txt", "feat: after");
  CmdResult r = t.integrate({"clash", "after"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Integration train for main:\n  clash: skipped (conflict with an earlier candidate in caf\\xE9.txt)\n"
                   "  after: merged\nBase advanced: yes\nPushed: no\n");
}

// Someone else's commit on origin's base: it stays their commit, and the candidate's squash
// carries only the candidate's work; a base that has diverged from origin's is refused unmoved.
TEST(IntegrateNames, TheBaseIsBroughtLevelWithOriginBeforeAnythingLands) {
  for (bool diverged : {false, true}) {
    SCOPED_TRACE(diverged ? "diverged" : "behind");
    Train t;
    const fs::path other = t.host.home.path() / "other";
    git(t.host.home.path(), {"clone", "-q", t.host.repo.origin.string(), other.string()});
    write_file(other / "theirs.txt", "theirs\n");
    git(other, {"add", "-A"});
    git(other, {"commit", "-q", "-m", "feat: someone else's feature"});
    git(other, {"push", "-q", "origin", "main"});
    if (diverged) {
      write_file(t.host.work / "local.txt", "local\n");
      git(t.host.work, {"add", "-A"});
      git(t.host.work, {"commit", "-q", "-m", "fix: local only"});
    }
    const std::string before = t.host.git_out(t.host.work, {"rev-parse", "refs/heads/main"});
    const std::string a = t.branch("A", "main", "a.txt", "docs: A notes");
    CmdResult r = t.integrate({"A", "--push"});
    if (diverged) {
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_NE(r.err.find("main in " + t.host.work.string() + " and origin/main have diverged"), std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("re-run `korvel integrate A --push`"), std::string::npos) << r.err;
      EXPECT_EQ(t.host.git_out(t.host.work, {"rev-parse", "refs/heads/main"}), before);
      EXPECT_EQ(t.host.git_out(t.host.work, {"rev-parse", "refs/heads/A"}), a);
      continue;
    }
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Integration train for main:\n  A: merged\nBase advanced: yes\nPushed: yes\n");
    EXPECT_EQ(t.subjects("refs/heads/main", 3), "docs: A notes\nfeat: someone else's feature\ninitial");
    EXPECT_EQ(t.host.git_out(t.host.work, {"show", "--format=", "--name-only", "refs/heads/main"}), "a.txt");
    EXPECT_EQ(t.host.git_out(t.host.repo.origin, {"rev-parse", "main"}),
              t.host.git_out(t.host.work, {"rev-parse", "refs/heads/main"}));
  }
}

// A train killed right after it merged origin's base into a candidate: the candidate's branch
// is where it was, no worktree holds it, and the next train cleans up and lands it.
TEST(IntegrateNames, ATrainKilledMidBuildLeavesTheBranchAsItWasAndTheNextTrainLandsIt) {
  Train t;
  const fs::path other = t.host.home.path() / "other";
  git(t.host.home.path(), {"clone", "-q", t.host.repo.origin.string(), other.string()});
  write_file(other / "theirs.txt", "theirs\n");
  git(other, {"add", "-A"});
  git(other, {"commit", "-q", "-m", "feat: theirs"});
  git(other, {"push", "-q", "origin", "main"});
  const std::string a = t.branch("A", "main", "a.txt", "docs: A notes");
  // Once, in a candidate's worktree: kill the korvel that runs this merge.
  const fs::path hook = t.host.work / ".git" / "hooks" / "post-merge";
  write_file(hook,
             "#!/bin/sh\n"
             "case \"$(pwd)\" in */workspaces/integrations/*) ;; *) exit 0 ;; esac\n"
             "pid=$$\n"
             "while [ \"$pid\" -gt 1 ]; do\n"
             "  if [ \"$(cat /proc/$pid/comm)\" = korvel ]; then kill -9 \"$pid\"; exit 0; fi\n"
             "  pid=$(awk '{print $4}' /proc/$pid/stat)\n"
             "done\n");
  fs::permissions(hook, fs::perms::owner_all);
  CmdResult killed = t.integrate({"A"});
  ASSERT_EQ(killed.exit_code, 128 + 9) << killed.out << killed.err;
  fs::remove(hook);

  EXPECT_EQ(t.host.git_out(t.host.work, {"rev-parse", "refs/heads/A"}), a);
  const std::string listed = t.host.git_out(t.host.work, {"worktree", "list", "--porcelain"});
  EXPECT_EQ(listed.find("branch refs/heads/A"), std::string::npos) << listed;

  CmdResult next = t.integrate({"A"});
  ASSERT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(next.out, "Integration train for main:\n  A: merged\nBase advanced: yes\nPushed: no\n");
  EXPECT_EQ(t.subjects("refs/heads/main", 2), "docs: A notes\nfeat: theirs");
  const std::string after = t.host.git_out(t.host.work, {"worktree", "list", "--porcelain"});
  EXPECT_EQ(after.find("/workspaces/integrations/"), std::string::npos) << after;
  const fs::path integrations = t.host.home.path() / "workspaces" / "integrations";
  EXPECT_TRUE(!fs::exists(integrations) || fs::is_empty(integrations));
}

// A hook's lines that kill the korvel it runs under (the nearest korvel among its ancestors).
const std::string kKillsItsKorvel =
    "pid=$$\n"
    "while [ \"$pid\" -gt 1 ]; do\n"
    "  if [ \"$(cat /proc/$pid/comm)\" = korvel ]; then kill -9 \"$pid\"; break; fi\n"
    "  pid=$(awk '{print $4}' /proc/$pid/stat)\n"
    "done\n";

// A push that outlives its killed train still holds the repository's turn: the next train
// waits in the merge queue until the push (and its hook) has ended.
TEST(IntegrateNames, APushThatOutlivesAKilledTrainKeepsTheNextOneWaiting) {
  Train t;
  t.branch("A", "main", "a.txt", "docs: A notes");
  t.branch("B", "main", "b.txt", "docs: B notes");
  const fs::path done = t.host.home.path() / "push-hook-done";
  const fs::path hook = t.host.work / ".git" / "hooks" / "pre-push";
  // The hook kills its train, then goes on until the next train has joined the queue behind the
  // push's ticket (however slowly that train starts; at most a minute), and one second more, a
  // wait the next train must record (half of it is asked, for a train that stalls between
  // joining and starting its clock).
  const std::string queued = "'" + (t.host.home.path() / "locks").string() + "'/queue-*.json";
  write_file(hook,
             std::string("#!/bin/sh\n") + kKillsItsKorvel +
             "n=0\n"
             "while [ \"$(cat " + queued + " 2>/dev/null | grep -o '\"[0-9a-f]*-[0-9a-f]*-[0-9a-f]*\"' | wc -l)\" -lt 2 ] &&\n"
             "      [ $n -lt 600 ]; do sleep 0.1; n=$((n + 1)); done\n"
             "sleep 1\n"
             "touch '" + done.string() + "'\n");
  fs::permissions(hook, fs::perms::owner_all);
  CmdResult killed = t.integrate({"A", "--push"});
  ASSERT_EQ(killed.exit_code, 128 + 9) << killed.out << killed.err;
  ASSERT_FALSE(fs::exists(done));
  fs::remove(hook);

  CmdResult next = t.integrate({"B"});
  ASSERT_EQ(next.exit_code, 0) << next.err;
  EXPECT_TRUE(fs::exists(done));
  // The wait the second train recorded covers the rest of the first one's push.
  std::string journal;
  for (const auto& e : fs::directory_iterator(t.host.home.path() / "streams"))
    if (e.path().filename().string().rfind("integrate-", 0) == 0) journal += test_support::read_file(e.path());
  const auto at = journal.rfind("\"elapsed\":");
  ASSERT_NE(at, std::string::npos) << journal;
  EXPECT_GE(std::stod(journal.substr(at + 10)), 0.5) << journal.substr(at, 40);
  EXPECT_NE(journal.find("\"queue_position\":2", at), std::string::npos) << journal.substr(at, 60);
}

// A train killed before its push moves nothing: the base and the candidates stay where they were,
// and what status then advises for each lands it once, under its own subject, with the base level
// with origin's after.
TEST(IntegrateNames, ATrainKilledBeforeItsPushLeavesTheBaseAsItWas) {
  Train t;
  const std::string a = t.branch("A", "main", "a.txt", "docs: A notes");
  const std::string b = t.branch("B", "main", "b.txt", "docs: B notes");
  const std::string before = t.host.git_out(t.host.work, {"rev-parse", "refs/heads/main"});
  // The gate kills its train and refuses, so nothing is pushed.
  const fs::path hook = t.host.work / ".git" / "hooks" / "pre-push";
  write_file(hook,
             std::string("#!/bin/sh\n") + kKillsItsKorvel +
             "exit 1\n");
  fs::permissions(hook, fs::perms::owner_all);
  CmdResult killed = t.integrate({"A", "B", "--push"});
  ASSERT_EQ(killed.exit_code, 128 + 9) << killed.out << killed.err;
  fs::remove(hook);
  EXPECT_EQ(t.host.git_out(t.host.work, {"rev-parse", "refs/heads/main"}), before);
  EXPECT_EQ(t.host.git_out(t.host.repo.origin, {"rev-parse", "main"}), before);
  EXPECT_EQ(t.host.git_out(t.host.work, {"rev-parse", "refs/heads/A"}), a);
  EXPECT_EQ(t.host.git_out(t.host.work, {"rev-parse", "refs/heads/B"}), b);

  for (const std::string branch : {"A", "B"}) {
    SCOPED_TRACE(branch);
    CmdResult said = t.host.korvel({"status", branch, "--json"});
    ASSERT_EQ(said.exit_code, 0) << said.err;
    auto parsed = records::parse_json(said.out);
    ASSERT_TRUE(parsed.ok()) << said.out;
    const records::Value* command = parsed->find("next") ? parsed->find("next")->find("command") : nullptr;
    ASSERT_TRUE(command && command->is_string()) << said.out;
    std::vector<std::string> words;
    std::istringstream split(command->as_string());
    for (std::string word; split >> word;) words.push_back(word);
    ASSERT_GT(words.size(), 1u);
    CmdResult ran = t.host.korvel(std::vector<std::string>(words.begin() + 1, words.end()));
    EXPECT_EQ(ran.exit_code, 0) << command->as_string() << "\n" << ran.out << ran.err;
  }
  EXPECT_EQ(t.host.git_out(t.host.repo.origin, {"log", "--format=%s", "-3", "main"}), "docs: B notes\ndocs: A notes\ninitial");
  git(t.host.work, {"fetch", "-q", "origin"});
  EXPECT_EQ(t.host.git_out(t.host.work, {"rev-list", "--count", "origin/main..refs/heads/main"}), "0")
      << "the checkout's base holds nothing origin's lacks";
}

// A train that cannot start, or stops after landing something, says so: a detached base is
// refused unmoved, and a refused push names the candidates that landed locally before it.
TEST(IntegrateNames, ARefusedOrStoppedTrainSaysWhatBecameOfTheBase) {
  struct Row {
    std::string name;
    std::function<void(Train&)> lay_out;
    std::vector<std::string> args;
    std::string fragment;
    bool base_moves;
  } rows[] = {
      {"a detached base", [](Train& t) { git(t.host.work, {"checkout", "-q", "--detach", "main"}); }, {"A"},
       "has no branch checked out (its HEAD is detached), and the train lands only on the branch its checkout is on. "
       "Check out the base branch there, then re-run `korvel integrate A`",
       false},
      {"a refused push after a landing",
       [](Train& t) {
         const fs::path hook = t.host.work / ".git" / "hooks" / "pre-push";
         write_file(hook, "#!/bin/sh\necho 'policy says no' >&2\nexit 1\n");
         fs::permissions(hook, fs::perms::owner_all);
       },
       {"A", "--push"}, "; what the train built (A) did not reach main in ", false},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Train t;
    t.branch("A", "main", "a.txt", "docs: A notes");
    const std::string before = t.host.git_out(t.host.work, {"rev-parse", "refs/heads/main"});
    row.lay_out(t);
    CmdResult r = t.integrate(row.args);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find(row.fragment), std::string::npos) << r.err;
    EXPECT_EQ(t.host.git_out(t.host.work, {"rev-parse", "refs/heads/main"}) != before, row.base_moves);
  }
}

}  // namespace
}  // namespace korvel::app
