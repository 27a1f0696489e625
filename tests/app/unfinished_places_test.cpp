// Places a pass once left for ever, through the built program: run roots whose work landed, run
// roots kept at their branch's retirement, clones cut short, half-made worktrees, and an open
// slot session whose only work is a stash. Each place goes once it provably holds nothing, and
// stays, saying why, while it holds something. Real git, local bare origins.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/session_host.hpp"
#include "platform/process.hpp"
#include "records/json.hpp"
#include "support/fixtures.hpp"

namespace korvel::app {
namespace unfinished_places {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::SessionHost;
using test_support::str;
using test_support::write_file;

struct Host : SessionHost {
  Host() {
    write_file(home.path() / "rules.yml",
               "version: 4\ndefault: {publication: local-direct, approvals: none}\nrules: []\n");
  }
  // `session open` as an agent runs it, from a shell that exits at once: no owner outlives it.
  records::Value open_as_agent(std::vector<std::string> options = {"--pool", "0"}) const {
    std::vector<std::string> argv{KORVEL_BINARY, "session", "open", work.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    CmdResult r = test_support::run_from_a_passing_shell(argv, {}, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto v = records::parse_json(r.out);
    EXPECT_TRUE(v.ok()) << r.out;
    return v.ok() ? *v : records::Value();
  }
  static std::string rev(const fs::path& repo, const std::string& what) { return test_support::rev_of(repo, what); }
  static fs::path root_of(const records::Value& opened) { return fs::path(str(opened, "worktree")).parent_path(); }
  void commit_in(const fs::path& worktree, const std::string& name) const {
    write_file(worktree / name, name + "\n");
    git(worktree, {"add", "-A"});
    git(worktree, {"commit", "-q", "-m", "feat: " + name});
  }
  // A session that committed and landed its work local-direct, which closes it.
  fs::path landed_session(const std::string& name) const {
    const records::Value opened = open_as_agent();
    commit_in(str(opened, "worktree"), name);
    CmdResult published = korvel({"publish", str(opened, "token"), "--title", "feat: " + name});
    EXPECT_EQ(published.exit_code, 0) << published.err;
    EXPECT_NE(test_support::read_file(record_path(str(opened, "token"))).find("\"closed\""), std::string::npos);
    return root_of(opened);
  }
  // A git first on PATH that notes the directory and arguments of every call.
  fs::path log_git_calls() {
    const fs::path log = home.path().parent_path() / (home.path().filename().string() + "-git.log");
    test_support::git_first_on_path(home.path().parent_path() / (home.path().filename().string() + "-bin"),
                                    "#!/bin/sh\necho \"$PWD $*\" >> '" + log.string() + "'\nexec '" +
                                        test_support::real_git() + "' \"$@\"\n",
                                    env);
    return log;
  }
};

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  const std::string text = fs::exists(file) ? test_support::read_file(file) : std::string();
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// A process working in `dir` while a command runs beside it.
platform::Child process_in(const fs::path& dir) {
  platform::ProcessSpec spec;
  spec.argv = {"sleep", "120"};
  spec.cwd = dir;
  auto child = platform::spawn(spec);
  EXPECT_TRUE(child.ok());
  return child.ok() ? std::move(child).value() : platform::Child();
}

// ---- run roots whose work landed

// Four sessions each landed local-direct, which closes them and leaves their run roots (the
// worktree on a branch the origin never had, its commit squashed into main): they are not work
// the origin lacks, and the next open removes them all. A run root that does hold such work (a
// commit made on a detached HEAD) stays, and later opens do not fetch in it.
TEST(UnfinishedPlaces, RunRootsOfLandedSessionsGoAtTheNextOpen) {
  Host host;
  const records::Value unpublished = host.open_as_agent();
  git(str(unpublished, "worktree"), {"checkout", "-q", "--detach"});
  host.commit_in(str(unpublished, "worktree"), "only-here.txt");
  fs::remove(host.record_path(str(unpublished, "token")));  // its agent went away
  const fs::path kept = Host::root_of(unpublished);
  std::vector<fs::path> landed;
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) landed.push_back(host.landed_session(name));

  host.open_as_agent();
  for (const auto& root : landed) EXPECT_FALSE(fs::exists(root)) << root;
  EXPECT_TRUE(fs::exists(kept / "clone")) << "the only copy of only-here.txt";

  const fs::path log = host.log_git_calls();
  host.open_as_agent();
  for (const std::string& call : lines_of(log))
    EXPECT_FALSE(call.starts_with(kept.string() + "/") && call.find(" fetch") != std::string::npos) << call;
  EXPECT_TRUE(fs::exists(kept / "clone"));
}

// A run root its branch's retirement had to keep, because a process was working in it then: its
// worktree is left detached at the session's own commit, which landed as a squash. Once nothing
// is there any more, the next pass removes it, and the sweep forgets the record that named it.
TEST(UnfinishedPlaces, ARunRootKeptAtItsRetirementGoesOnceNothingHoldsIt) {
  struct Case {
    const char* name;
    bool by_sweep;  // else by the next open
  };
  for (const Case& c : {Case{"the next open", false}, Case{"the sweep", true}}) {
    SCOPED_TRACE(c.name);
    Host host;
    const records::Value opened = host.open_as_agent();
    const fs::path root = Host::root_of(opened);
    const fs::path worktree = str(opened, "worktree");
    host.commit_in(worktree, "landed.txt");
    {
      platform::Child inside = process_in(worktree);
      ASSERT_EQ(host.korvel({"publish", str(opened, "token"), "--title", "feat: landed"}).exit_code, 0);
      CmdResult retired = host.korvel({"retire-finished", "--repo", host.work.string()});
      ASSERT_EQ(retired.exit_code, 0) << retired.err;
      ASSERT_NE(retired.out.find("retired"), std::string::npos) << retired.out;
      ASSERT_TRUE(fs::exists(root / "clone")) << retired.out;
      ASSERT_EQ(test_support::git_line(worktree, {"rev-parse", "--abbrev-ref", "HEAD"}), "HEAD");
      inside.kill_and_wait();
    }
    if (c.by_sweep) {
      CmdResult swept = host.korvel({"sweep", "--min-age-hours", "0"});
      ASSERT_EQ(swept.exit_code, 0) << swept.err;
      EXPECT_EQ(swept.out.find("this record is how that run root is found"), std::string::npos) << swept.out;
      EXPECT_NE(swept.out.find(root.string()), std::string::npos) << swept.out;
      EXPECT_FALSE(fs::exists(host.record_path(str(opened, "token"))));
    } else {
      host.open_as_agent();
    }
    EXPECT_FALSE(fs::exists(root)) << c.name;
  }
}

// ---- clones and worktrees a killed open cut short

// A clone killed while it was being cut: its .git holds a HEAD and a configuration but no object
// store, and no record names its run root. It can hold no commit, so no branch is unknown for
// it, and the next open finishes its run root. A clone git cannot read that may still hold the
// branch keeps it, naming the place and what clears it.
TEST(UnfinishedPlaces, AClonesCutShortHoldsNoBranchAndGoesAtTheNextOpen) {
  Host host;
  const fs::path landed = host.landed_session("a.txt");
  const fs::path runs = landed.parent_path();
  const fs::path cut_short = runs / "s-0123456789ab";
  write_file(cut_short / "clone" / ".git" / "HEAD", "ref: refs/heads/main\n");
  write_file(cut_short / "clone" / ".git" / "config", "[core]\n\trepositoryformatversion = 0\n");
  fs::create_directories(cut_short / "clone" / ".git" / "refs" / "heads");

  CmdResult retired = host.korvel({"retire-finished", "--repo", host.work.string()});
  EXPECT_EQ(retired.exit_code, 0) << retired.out << retired.err;
  EXPECT_EQ(retired.out.find("unknown"), std::string::npos) << retired.out;
  EXPECT_FALSE(fs::exists(landed)) << retired.out;

  host.open_as_agent();
  EXPECT_FALSE(fs::exists(cut_short));

  // A clone that lost its HEAD: git reads nothing there, and its files still name the branch
  // of another finished session.
  const fs::path damaged = host.landed_session("b.txt");
  fs::remove(damaged / "clone" / ".git" / "HEAD");
  const fs::path finished = host.landed_session("c.txt");
  const std::string branch = str(host.record(finished.filename().string()), "branch");
  write_file(damaged / "clone" / ".git" / "refs" / "heads" / branch,
             Host::rev(finished / "clone", "refs/heads/" + branch) + "\n");
  CmdResult kept = host.korvel({"retire-finished", "--repo", host.work.string()});
  EXPECT_NE(kept.out.find("unknown"), std::string::npos) << kept.out;
  EXPECT_NE(kept.out.find("git -C " + (damaged / "clone").string() + " fsck"), std::string::npos) << kept.out;
  EXPECT_NE(kept.out.find("remove it once nothing in it is needed"), std::string::npos) << kept.out;
  EXPECT_TRUE(fs::exists(damaged / "clone" / ".git"));
}

// A run root a killed open left with its worktree half made (git's "initializing" lock still
// there, no index) and no record: the next open removes it when every file there is a copy of
// what its HEAD holds, and keeps it, with the file, when one is not.
TEST(UnfinishedPlaces, AHalfMadeWorktreeGoesOnlyWhenItHoldsNothing) {
  struct Case {
    const char* name;
    const char* readme;  // what README.md reads in the worktree; nullptr: not written yet
    bool goes;
    bool headless = false;  // killed before its HEAD was written: git's all-zero placeholder
  };
  const Case cases[] = {
      {"nothing checked out yet", nullptr, true},
      {"part of the checkout written", "hello\n", true},
      {"a file that differs from the checkout", "an edit someone made\n", false},
      {"no HEAD yet, nothing but its link", nullptr, true, true},
      {"no HEAD yet, a file someone wrote there", "an edit someone made\n", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    const records::Value opened = host.open_as_agent();
    fs::remove(host.record_path(str(opened, "token")));
    const fs::path worktree = str(opened, "worktree");
    const fs::path admin = test_support::git_line(worktree, {"rev-parse", "--absolute-git-dir"});
    fs::remove(admin / "index");
    write_file(admin / "locked", "initializing");
    fs::remove(worktree / "README.md");
    if (c.headless) {
      write_file(admin / "HEAD", std::string(40, '0') + "\n");
      for (const auto& e : std::vector<fs::directory_entry>(fs::directory_iterator(worktree), {}))
        if (e.path().filename() != ".git") fs::remove_all(e.path());
    }
    if (c.readme) write_file(worktree / "README.md", c.readme);

    host.open_as_agent();
    EXPECT_EQ(fs::exists(Host::root_of(opened)), !c.goes);
    if (!c.goes) {
      EXPECT_EQ(test_support::read_file(worktree / "README.md"), c.readme);
    }
  }
}

// ---- a stash is work

// An open slot session whose only work is a stash, unused past the sweep's floor: the sweep
// keeps it, so its slot is not handed to the next agent.
TEST(UnfinishedPlaces, AnOpenSlotSessionWhoseOnlyWorkIsAStashIsKept) {
  struct Case {
    const char* name;
    std::vector<std::string> stash;
  };
  const Case cases[] = {
      {"a stashed edit", {"stash", "-q"}},
      {"a stashed untracked file", {"stash", "-q", "-u"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    write_file(host.home.path() / "workspaces.yml", "version: 1\ndefault:\n  pool: 1\n");
    const records::Value opened = host.open_as_agent({});
    const fs::path worktree = str(opened, "worktree");
    write_file(worktree / "README.md", "an edit only the stash keeps\n");
    write_file(worktree / "draft.txt", "a draft only the stash keeps\n");
    if (c.stash.size() == 2) fs::remove(worktree / "draft.txt");
    git(worktree, c.stash);
    test_support::age_session(host.home.path(), str(opened, "token"), std::chrono::hours(25));

    CmdResult swept = host.korvel({"sweep"});
    ASSERT_EQ(swept.exit_code, 0) << swept.err;
    ASSERT_TRUE(fs::exists(host.record_path(str(opened, "token")))) << swept.out;
    EXPECT_NE(test_support::read_file(host.record_path(str(opened, "token"))).find("\"open\""), std::string::npos);

    const records::Value next = host.open_as_agent({});
    EXPECT_NE(Host::root_of(next), Host::root_of(opened));
    EXPECT_FALSE(test_support::git_line(worktree, {"stash", "list"}).empty());
  }
}

}  // namespace unfinished_places
}  // namespace korvel::app
