// `recoverable --all --json` answered in-process beside the same report with every repository
// question put to git (a GIT_ variable in the environment turns the in-process answers off; this
// one, git's children never see),
// over the branch shapes whose comparisons differ most: renames, binary files, mode changes,
// deletions and empty commits.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/json.hpp"
#include "support/fixtures.hpp"
#include "support/session_world.hpp"
#include "workspace/session_store.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test_support::git;
using test_support::SessionWorld;
using test_support::write_file;


test_support::CmdResult report(const SessionWorld& world, bool native,
                               const std::optional<fs::path>& path_first = std::nullopt) {
  // No GIT_ variable at all, as on a user's machine, so that the in-process answers are on.
  std::map<std::string, std::optional<std::string>> env;
  test_support::without_git_variables(env);
  env["HOME"] = world.home.path().string();
  env["KORVEL_HOME"] = world.home.path().string();
  if (!native) env["GIT_NO_REPLACE_OBJECTS"] = "1";
  if (path_first) env["PATH"] = path_first->string() + ":" + std::string(std::getenv("PATH"));
  return test_support::run({KORVEL_BINARY, "recoverable", "--all", "--json"}, world.home.path(), env);
}

// The net_negative member of each entry, compact, by branch ("" where there is none).
std::map<std::string, std::string> net_negatives(const std::string& answer) {
  std::map<std::string, std::string> out;
  auto parsed = records::parse_json(answer);
  EXPECT_TRUE(parsed.ok()) << answer;
  if (!parsed.ok() || !parsed->is_array()) return out;
  for (const auto& entry : parsed->as_array()) {
    const records::Value* branch = entry.find("branch");
    const records::Value* name = branch ? branch->find("branch") : nullptr;
    if (name == nullptr || !name->is_string()) continue;
    const records::Value* net = entry.find("net_negative");
    out[name->as_string()] = net && !net->is_null() ? records::to_compact(*net) : std::string();
  }
  return out;
}

TEST(RecoverableNative, InProcessAnswersAreGitsAnswers) {
  SessionWorld world;
  const fs::path w = world.repo.work;
  write_file(w / "keep.txt", "one\ntwo\nthree\nfour\n");
  write_file(w / "tool.sh", "echo hi\n");
  write_file(w / "blob.bin", std::string("\0\1\2\3binary", 10));
  git(w, {"add", "-A"});
  git(w, {"commit", "-q", "-m", "feat: files"});
  git(w, {"push", "-q", "origin", "main"});
  auto on_branch = [&](const std::string& name, const std::vector<std::vector<std::string>>& steps) {
    git(w, {"checkout", "-q", "-b", name, "main"});
    for (const auto& s : steps) git(w, s);
    git(w, {"commit", "-q", "--allow-empty", "-m", "feat: " + name});
    git(w, {"checkout", "-q", "main"});
  };
  on_branch("renamed", {{"mv", "keep.txt", "kept.txt"}});
  on_branch("mode", {{"update-index", "--chmod=+x", "tool.sh"}, {"checkout", "--", "tool.sh"}});
  on_branch("deleted", {{"rm", "-q", "keep.txt"}});
  on_branch("empty", {});
  git(w, {"checkout", "-q", "-b", "binary", "main"});
  write_file(w / "blob.bin", std::string("\0\4\5\6other", 10));
  git(w, {"commit", "-q", "-am", "feat: binary"});
  git(w, {"checkout", "-q", "main"});
  // One that reached main by its content: its own commit beside a squash of it.
  git(w, {"checkout", "-q", "-b", "squashed", "main"});
  write_file(w / "s.txt", "s\n");
  git(w, {"add", "-A"});
  git(w, {"commit", "-q", "-m", "feat: squashed"});
  git(w, {"checkout", "-q", "main"});
  git(w, {"merge", "-q", "--squash", "squashed"});
  git(w, {"commit", "-q", "-m", "feat: squashed (#1)"});

  auto native = report(world, true);
  auto by_git = report(world, false);
  ASSERT_EQ(native.exit_code, 0) << native.err;
  ASSERT_EQ(by_git.exit_code, 0) << by_git.err;
  for (const std::string branch : {"renamed", "mode", "deleted", "empty", "binary", "squashed"})
    EXPECT_NE(native.out.find("\"branch\":\"" + branch + "\""), std::string::npos) << branch << "\n" << native.out;
  EXPECT_EQ(native.out, by_git.out);
}

// Whether landing a branch would remove more lines than it adds, in-process and by git alike:
// git counts wherever some path loses lines, and its count is the answer.
TEST(RecoverableNative, NetNegativeIsGitsCountOfTheBranchsLines) {
  SessionWorld world;
  const fs::path w = world.repo.work;
  write_file(w / "keep.txt", "one\ntwo\nthree\nfour\n");
  write_file(w / "notes.txt", "a\nb\nc\nd\ne\n");
  write_file(w / "blob.bin", std::string("\0\1\n\n\nbinary", 11));
  write_file(w / ".gitattributes", "notes.txt binary\n");
  git(w, {"add", "-A"});
  git(w, {"commit", "-q", "-m", "feat: files"});
  git(w, {"push", "-q", "origin", "main"});
  struct Row {
    std::string branch;
    std::vector<std::pair<std::string, std::optional<std::string>>> files;  // none: removed
    std::string net_negative;
  } rows[] = {
      {"adds", {{"new.txt", "x\ny\n"}}, ""},
      {"grows", {{"keep.txt", "one\ntwo\nthree\nfour\nfive\n"}}, ""},
      {"shrinks", {{"keep.txt", "one\nfour\n"}}, "{\"added\":0,\"removed\":2}"},
      {"rewrites", {{"keep.txt", "uno\ndos\n"}}, "{\"added\":2,\"removed\":4}"},
      {"loses-its-newline", {{"keep.txt", "one\ntwo\nthree\nfour"}}, ""},
      {"trades-lines", {{"keep.txt", "one\n"}, {"more.txt", "1\n2\n3\n4\n"}}, ""},
      {"deletes", {{"keep.txt", std::nullopt}}, "{\"added\":0,\"removed\":4}"},
      {"becomes-a-directory", {{"keep.txt", std::nullopt}, {"keep.txt/inner", "1\n"}}, "{\"added\":1,\"removed\":4}"},
      // Files git does not count: binary content, and one the attributes call binary.
      {"shrinks-a-binary", {{"blob.bin", std::string("\0\2", 2)}}, ""},
      {"shrinks-a-file-marked-binary", {{"notes.txt", "a\n"}}, ""},
  };
  for (const auto& row : rows) {
    git(w, {"checkout", "-q", "-b", row.branch, "main"});
    for (const auto& [file, text] : row.files) {
      if (text) {
        write_file(w / file, *text);
      } else {
        git(w, {"rm", "-q", file});
      }
    }
    git(w, {"add", "-A"});
    git(w, {"commit", "-q", "-m", "feat: " + row.branch});
    git(w, {"checkout", "-q", "main"});
  }

  auto native = report(world, true);
  auto by_git = report(world, false);
  ASSERT_EQ(native.exit_code, 0) << native.err;
  ASSERT_EQ(by_git.exit_code, 0) << by_git.err;
  EXPECT_EQ(native.out, by_git.out);
  auto found = net_negatives(native.out);
  for (const auto& row : rows) {
    ASSERT_TRUE(found.count(row.branch)) << row.branch << "\n" << native.out;
    EXPECT_EQ(found[row.branch], row.net_negative) << row.branch;
  }
}

// The git command lines a report started, by verb, from a wrapper that logs them.
struct GitRuns {
  fs::path bin, log;
  explicit GitRuns(const SessionWorld& world) : bin(world.home.path() / "bin"), log(world.home.path() / "git-runs") {
    test_support::write_git_script(
        bin, "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec '" + test_support::real_git() + "' \"$@\"\n");
  }
  std::map<std::string, int> verbs() const {
    std::map<std::string, int> out;
    std::string text = fs::exists(log) ? test_support::read_file(log) : std::string();
    for (std::size_t at = 0; at < text.size();) {
      std::size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      std::string run = text.substr(at, nl - at);
      ++out[run.substr(0, run.find(' '))];
      at = nl + 1;
    }
    return out;
  }
};

// The report asks git nothing it can answer itself: branches that only add work start no git,
// and origin's default branch and its heads are asked of the remote once each, whoever in the report asks.
TEST(RecoverableNative, BranchesThatLoseNoLinesAreReportedWithoutStartingGit) {
  SessionWorld world;
  const fs::path w = world.repo.work;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "work-" + std::to_string(i);
    git(w, {"checkout", "-q", "-b", name, "main"});
    world.repo.commit(name + ".txt", name + "\n", "feat: " + name);
    git(w, {"checkout", "-q", "main"});
  }
  GitRuns git_runs(world);
  auto r = report(world, true, git_runs.bin);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (int i = 0; i < 5; ++i) EXPECT_NE(r.out.find("\"branch\":\"work-" + std::to_string(i) + "\""), std::string::npos);
  auto verbs = git_runs.verbs();
  const fs::path log = git_runs.log;
  EXPECT_EQ(verbs["diff"], 0) << test_support::read_file(log);
  EXPECT_EQ(verbs["for-each-ref"], 0) << test_support::read_file(log);
  // The checkout has no origin/HEAD, so the remote is asked which branch its HEAD names: once; and
  // what its branches are now, once, so that the work is judged against what it holds.
  EXPECT_EQ(verbs["ls-remote"], 2) << test_support::read_file(log);
}

// A main far longer than any branch, with merges and a clock that once ran a day back, and
// branches forked from old and new points, one merging main in, one whose change request main
// names, one whose subject main repeats: every walk of the report (the branches' own commits,
// what each holds beyond origin, the base's messages since each fork) is read in process, the
// base's history once, and the answers are git's.
TEST(RecoverableNative, LongMainWithMergesIsWalkedInProcess) {
  SessionWorld world;
  const fs::path w = world.repo.work;
  const std::string root = test_support::git(w, {"rev-parse", "HEAD"}).substr(0, 40);
  std::string stream;
  long when = 1700000000;
  int mark = 0;
  auto commit = [&](const std::string& ref, const std::string& message, const std::string& from,
                    const std::string& merge, const std::string& file) {
    ++mark;
    when += 60;
    long t = mark == 400 ? when - 86400 : when;
    stream += "commit " + ref + "\nmark :" + std::to_string(mark) + "\ncommitter A <a@example.com> " +
              std::to_string(t) + " +0000\ndata " + std::to_string(message.size()) + "\n" + message + "\n";
    if (!from.empty()) stream += "from " + from + "\n";
    if (!merge.empty()) stream += "merge " + merge + "\n";
    std::string content = "line " + std::to_string(mark) + "\n";
    stream += "M 100644 inline " + file + "\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
    return ":" + std::to_string(mark);
  };
  std::string tip = root;
  std::map<int, std::string> main_at;
  for (int i = 1; i <= 700; ++i) {
    std::string message = "feat: main " + std::to_string(i);
    if (i == 520) message = "fix: a subject the branch repeats";
    if (i == 610) message = "feat: the old fork's work (#12)";
    if (i % 25 == 0) {
      std::string side = commit("refs/heads/side", "feat: side " + std::to_string(i), main_at[i - 3], "",
                                "side" + std::to_string(i % 7) + ".txt");
      tip = commit("refs/heads/main", "Merge side " + std::to_string(i), tip, side, "m" + std::to_string(i % 40) + ".txt");
    } else {
      tip = commit("refs/heads/main", message, tip, "", "m" + std::to_string(i % 40) + ".txt");
    }
    main_at[i] = tip;
  }
  std::string old = commit("refs/heads/old-fork", "feat: old one", main_at[50], "", "old1.txt");
  old = commit("refs/heads/old-fork", "feat: old two", old, "", "old2.txt");
  old = commit("refs/heads/old-fork", "Merge main into old-fork", old, main_at[300], "old3.txt");
  commit("refs/heads/old-fork", "feat: old three\n\nKorvel-Change-Url: https://github.com/o/n/pull/12\n", old, "",
         "old4.txt");
  std::string recent = commit("refs/heads/recent", "feat: recent one", main_at[696], "", "recent1.txt");
  commit("refs/heads/recent", "feat: recent two", recent, "", "recent2.txt");
  commit("refs/heads/same-subject", "fix: a subject the branch repeats", main_at[100], "", "same.txt");
  auto imported = test_support::run({"git", "fast-import", "--quiet", "--force"}, w, {}, stream);
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  git(w, {"reset", "-q", "--hard", "main"});
  git(w, {"branch", "-q", "-D", "side"});
  git(w, {"push", "-q", "origin", "main"});

  GitRuns runs(world);
  auto native = report(world, true, runs.bin);
  ASSERT_EQ(native.exit_code, 0) << native.err;
  auto by_git = report(world, false);
  ASSERT_EQ(by_git.exit_code, 0) << by_git.err;
  for (const std::string branch : {"old-fork", "recent", "same-subject"})
    EXPECT_NE(native.out.find("\"branch\":\"" + branch + "\""), std::string::npos) << branch << "\n" << native.out;
  EXPECT_EQ(native.out, by_git.out);
  auto verbs = runs.verbs();
  const std::string listed = test_support::read_file(runs.log);
  for (const std::string verb : {"log", "rev-list", "merge-base", "diff", "for-each-ref"})
    EXPECT_EQ(verbs[verb], 0) << verb << "\n" << listed;
}

// Commits whose header names UTF-8 as their encoding (git prints their messages as they stand)
// are read in process like those without one: a base holding them is not handed to git.
TEST(RecoverableNative, MessagesThatNameUtf8AreReadInProcess) {
  SessionWorld world;
  const fs::path w = world.repo.work;
  git(w, {"checkout", "-q", "-b", "forked", "main"});
  world.repo.commit("forked.txt", "forked\n", "feat: work a base commit repeats");
  git(w, {"checkout", "-q", "main"});
  world.repo.commit("main.txt", "main\n", "feat: main moves on");
  // A commit object written by hand, as other tools write them, with the encoding spelled two ways.
  for (const std::string encoding : {"UTF-8", "utf8"}) {
    const std::string parent = git(w, {"rev-parse", "HEAD"}).substr(0, 40);
    const std::string tree = git(w, {"rev-parse", "HEAD^{tree}"}).substr(0, 40);
    const std::string object = "tree " + tree + "\nparent " + parent +
                               "\nauthor A <a@example.com> 1700000000 +0000\ncommitter A <a@example.com> 1700000000 +0000\n"
                               "encoding " + encoding + "\n\nfeat: work a base commit repeats \xc3\xa9 " + encoding + "\n";
    auto written = test_support::run({"git", "hash-object", "-t", "commit", "-w", "--stdin"}, w, {}, object);
    ASSERT_EQ(written.exit_code, 0) << written.err;
    git(w, {"reset", "-q", "--hard", written.out.substr(0, 40)});
  }
  git(w, {"push", "-q", "origin", "main"});

  GitRuns runs(world);
  auto native = report(world, true, runs.bin);
  ASSERT_EQ(native.exit_code, 0) << native.err;
  auto by_git = report(world, false);
  ASSERT_EQ(by_git.exit_code, 0) << by_git.err;
  EXPECT_NE(native.out.find("\"branch\":\"forked\""), std::string::npos) << native.out;
  EXPECT_EQ(native.out, by_git.out);
  auto verbs = runs.verbs();
  EXPECT_EQ(verbs["log"], 0) << test_support::read_file(runs.log);
}

// Landings the base records (a trailer naming the commit that landed) are weighed for each
// branch forked below them: whether the branch holds that commit is asked in process, not of git
// once per branch and landing, and the report is git's.
TEST(RecoverableNative, RecordedLandingsAreWeighedWithoutAskingGitPerBranch) {
  SessionWorld world;
  const fs::path w = world.repo.work;
  std::vector<std::string> landed;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "landed-" + std::to_string(i);
    git(w, {"checkout", "-q", "-b", name, "main"});
    world.repo.commit(name + ".txt", name + "\n", "feat: " + name);
    landed.push_back(git(w, {"rev-parse", "HEAD"}).substr(0, 40));
    git(w, {"checkout", "-q", "main"});
  }
  // One branch goes on from a commit that landed, so that some answers are yes.
  for (int i = 0; i < 5; ++i) {
    const std::string name = "work-" + std::to_string(i);
    git(w, {"checkout", "-q", "-b", name, i == 0 ? "landed-0" : "main"});
    world.repo.commit(name + ".txt", name + "\n", "feat: " + name);
    git(w, {"checkout", "-q", "main"});
  }
  for (std::size_t i = 0; i < landed.size(); ++i) {
    git(w, {"merge", "-q", "--squash", "landed-" + std::to_string(i)});
    git(w, {"commit", "-q", "-m", "feat: landed " + std::to_string(i) + "\n\nKorvel-Landed-Commit: " + landed[i]});
    git(w, {"branch", "-q", "-D", "landed-" + std::to_string(i)});
  }
  git(w, {"push", "-q", "origin", "main"});

  GitRuns runs(world);
  auto cold = report(world, true, runs.bin);
  ASSERT_EQ(cold.exit_code, 0) << cold.err;
  auto by_git = report(world, false);
  ASSERT_EQ(by_git.exit_code, 0) << by_git.err;
  EXPECT_EQ(cold.out, by_git.out);
  for (int i = 0; i < 5; ++i)
    EXPECT_NE(cold.out.find("\"branch\":\"work-" + std::to_string(i) + "\""), std::string::npos) << cold.out;
  for (bool warm : {false, true}) {
    if (warm) {
      fs::remove(runs.log);
      auto again = report(world, true, runs.bin);
      ASSERT_EQ(again.exit_code, 0) << again.err;
      EXPECT_EQ(again.out, cold.out);
    }
    const std::string listed = fs::exists(runs.log) ? test_support::read_file(runs.log) : std::string();
    EXPECT_EQ(runs.verbs()["merge-base"], 0) << (warm ? "warm\n" : "cold\n") << listed;
    // Nor is a branch's or a landing's commit looked for by git, one run a branch.
    for (std::size_t at = 0; at < listed.size();) {
      std::size_t nl = std::min(listed.find('\n', at), listed.size());
      const std::string run = listed.substr(at, nl - at);
      at = nl + 1;
      if (run.rfind("cat-file", 0) != 0) continue;
      EXPECT_EQ(run.find("refs/heads/"), std::string::npos) << run;
      for (const auto& id : landed) EXPECT_EQ(run.find(id), std::string::npos) << run;
    }
  }
}

// A second report over the same commits reads back what the first one learned about them: it
// walks no history (the commit below the lowest fork, which every walk from a fork reads, is
// made unreadable in between) and starts no git for the walks, and its answer is the first one's.
TEST(RecoverableNative, AWarmReportReadsNoHistoryBelowTheForks) {
  SessionWorld world;
  const fs::path w = world.repo.work;
  std::string below;
  std::vector<std::string> forks;
  for (int i = 1; i <= 120; ++i) {
    world.repo.commit("m" + std::to_string(i % 7) + ".txt", std::to_string(i) + "\n", "feat: main " + std::to_string(i));
    if (i == 94) below = world.repo.head();
    if (i == 95 || i == 100 || i == 105) forks.push_back(world.repo.head());
  }
  for (std::size_t k = 0; k < forks.size(); ++k) {
    const std::string name = "work-" + std::to_string(k);
    git(w, {"checkout", "-q", "-b", name, forks[k]});
    world.repo.commit(name + ".txt", name + "\n", "feat: " + name);
    git(w, {"checkout", "-q", "main"});
  }
  git(w, {"push", "-q", "origin", "main"});
  // Every object loose, so that one can be taken away.
  ASSERT_EQ(test_support::run({"git", "count-objects"}, w).out.rfind("0 objects", 0), std::string::npos);
  ASSERT_TRUE(fs::is_empty(w / ".git/objects/pack") || !fs::exists(w / ".git/objects/pack"));

  auto cold = report(world, true);
  ASSERT_EQ(cold.exit_code, 0) << cold.err;
  for (std::size_t k = 0; k < forks.size(); ++k)
    EXPECT_NE(cold.out.find("\"branch\":\"work-" + std::to_string(k) + "\""), std::string::npos) << cold.out;

  const fs::path object = w / ".git/objects" / below.substr(0, 2) / below.substr(2);
  ASSERT_TRUE(fs::exists(object));
  fs::rename(object, world.home.path() / "taken-away");
  GitRuns runs(world);
  auto warm = report(world, true, runs.bin);
  ASSERT_EQ(warm.exit_code, 0) << warm.err;
  EXPECT_EQ(warm.out, cold.out);
  auto verbs = runs.verbs();
  const std::string listed = fs::exists(runs.log) ? test_support::read_file(runs.log) : std::string();
  for (const std::string verb : {"log", "rev-list", "merge-base", "diff"})
    EXPECT_EQ(verbs[verb], 0) << verb << "\n" << listed;
}

// What a report keeps of its answers never stands for a later state: after each change below, a
// report made beside what the first one kept answers as one made afresh and as git's answers make it.
TEST(RecoverableNative, KeptAnswersNeverOutliveWhatTheyRestOn) {
  struct Row {
    std::string name;
    std::function<void(SessionWorld&)> change;
  };
  const std::vector<Row> rows = {
      {"the branch moves on",
       [](SessionWorld& world) {
         git(world.repo.work, {"checkout", "-q", "work"});
         world.repo.commit("more.txt", "more\n", "feat: more");
         git(world.repo.work, {"checkout", "-q", "main"});
       }},
      {"the base records the branch's landing in a trailer",
       [](SessionWorld& world) {
         const fs::path w = world.repo.work;
         const std::string tip = git(w, {"rev-parse", "work"}).substr(0, 40);
         git(w, {"commit", "-q", "--allow-empty", "-m", "chore: landed\n\nKorvel-Landed-Commit: " + tip});
         git(w, {"push", "-q", "origin", "main"});
       }},
      {"the rules read another trailer prefix, which the base's landing is written under",
       [](SessionWorld& world) {
         write_file(world.home.path() / "rules.yml",
                    "version: 4\ntrailer_prefix: Acme-\ndefault: {publication: local-direct, approvals: none}\nrules: []\n");
       }},
      {"a session records the branch as its own",
       [](SessionWorld& world) {
         workspace::Record r = world.record("s-00000000a001", "work");
         r.state = workspace::SessionState::Closed;
         SessionWorld::store(r);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SessionWorld world;
    const fs::path w = world.repo.work;
    for (int i = 1; i <= 12; ++i) world.repo.commit("m.txt", std::to_string(i) + "\n", "feat: main " + std::to_string(i));
    git(w, {"checkout", "-q", "-b", "work", "main~4"});
    world.repo.commit("work.txt", "work\n", "feat: work");
    const std::string tip = world.repo.head();
    git(w, {"checkout", "-q", "main"});
    // A landing written under a prefix the host does not read yet.
    git(w, {"merge", "-q", "--squash", "work"});
    git(w, {"commit", "-q", "-m", "feat: landed elsewhere\n\nAcme-Landed-Commit: " + tip});
    git(w, {"reset", "-q", "--hard", "HEAD"});
    world.repo.commit("m.txt", "13\n", "feat: main 13");
    git(w, {"push", "-q", "origin", "main"});

    auto before = report(world, true);
    ASSERT_EQ(before.exit_code, 0) << before.err;
    row.change(world);
    auto warm = report(world, true);
    ASSERT_EQ(warm.exit_code, 0) << warm.err;
    fs::remove_all(world.home.path() / "cache");
    auto fresh = report(world, true);
    ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
    auto by_git = report(world, false);
    ASSERT_EQ(by_git.exit_code, 0) << by_git.err;
    EXPECT_NE(fresh.out, before.out) << "the change shows in the report";
    EXPECT_EQ(warm.out, fresh.out);
    EXPECT_EQ(warm.out, by_git.out);
  }
}

}  // namespace
}  // namespace korvel
