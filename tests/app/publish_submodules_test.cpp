// `korvel publish` of a repository that carries a submodule, through the built program: what a
// landing does to the publication checkout's submodule, and what an edit inside one comes to.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/command_world.hpp"
#include "workspace/liveness.hpp"
#include "workspace/session_store.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::trimmed;
using test_support::write_file;

// A hosted world whose main carries the submodule "lib" at the first of its library's two
// commits, checked out in the publication checkout; both commits are on the library's origin.
struct SubmoduleWorld : test_support::HostedWorld {
  SubmoduleWorld() {
    build_world({.hosted_origin = true});
    write_rules("{publication: local-direct, approvals: none}");
    const fs::path seed = dir.path() / "lib-seed";
    fs::create_directories(seed);
    git(seed, {"init", "-q", "-b", "main"});
    for (const char* text : {"one\n", "two\n"}) {
      write_file(seed / "lib.txt", text);
      git(seed, {"add", "-A"});
      git(seed, {"commit", "-q", "-m", "lib"});
    }
    first = trimmed(git(seed, {"rev-parse", "HEAD~1"}));
    second = trimmed(git(seed, {"rev-parse", "HEAD"}));
    library = dir.path() / "lib.git";
    git(dir.path(), {"clone", "-q", "--bare", seed.string(), library.string()});
    git(work, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", library.string(), "lib"});
    git(work / "lib", {"checkout", "-q", first});
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", "chore: the library as a submodule"});
    git(work, {"push", "-q", bare.string(), "main"});
  }

  // A session on main, stored as open and owned by this process.
  workspace::Record session(const std::string& token, const std::string& branch) {
    workspace::Record record = session_clone(token, branch, "main");
    record.owner_started = workspace::process_start_time(record.owner_pid);
    EXPECT_TRUE(workspace::store_session_record(record).ok());
    return record;
  }

  fs::path library;
  std::string first, second;
};

// A landing that moves the submodule's commit leaves the publication checkout's own checkout of
// it behind; the next publication of the identity still lands.
TEST(PublishSubmodules, ALandedBumpLeavesTheNextPublicationFree) {
  SubmoduleWorld w;
  workspace::Record bump = w.session("s-0123456789ab", "bump");
  git(bump.worktree, {"update-index", "--cacheinfo", "160000," + w.second + ",lib"});
  git(bump.worktree, {"commit", "-q", "-m", "chore: bump lib"});
  CmdResult r = w.korvel({"publish", bump.token});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(trimmed(git(w.bare, {"rev-parse", "main:lib"})), w.second);
  EXPECT_EQ(w.rev(w.work, "HEAD"), w.rev(w.bare, "main")) << "the publication checkout is fast-forwarded";

  workspace::Record next = w.session("s-0123456789ac", "next");
  write_file(next.worktree / "next.txt", "next\n");
  git(next.worktree, {"add", "-A"});
  git(next.worktree, {"commit", "-q", "-m", "feat: next"});
  r = w.korvel({"publish", next.token});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "merged at origin/main (" + w.rev(w.bare, "main") + ")\n");
  EXPECT_EQ(trimmed(git(w.bare, {"log", "-1", "--format=%s", "main"})), "feat: next");
}

// An edit inside the session's checkout of the submodule is no part of any commit of the branch:
// the answer names what it left out, whether or not anything else was published.
TEST(PublishSubmodules, AnEditInsideASubmoduleIsNamedAsLeftOut) {
  const std::string note =
      "; left out: the uncommitted changes inside the submodule lib, which no commit of this branch carries — "
      "commit them in the submodule first, then its new commit here\n";
  for (const bool other_work : {false, true}) {
    SCOPED_TRACE(other_work ? "with other work" : "alone");
    SubmoduleWorld w;
    workspace::Record s = w.session("s-0123456789ab", "feature");
    git(s.worktree, {"-c", "protocol.file.allow=always", "submodule", "update", "-q", "--init"});
    write_file(s.worktree / "lib" / "lib.txt", "edited\n");
    if (other_work) write_file(s.worktree / "other.txt", "other\n");
    CmdResult r = w.korvel({"publish", s.token});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, (other_work ? "merged at origin/main (" + w.rev(w.bare, "main") + ")"
                                 : std::string("nothing to publish: the base already carries this branch's content")) +
                         note);
  }
}

// A bump to a library commit no remote of the library holds: under the user's
// push.recurseSubmodules=check, git's own push refuses it and so does publish, naming the
// submodule, with nothing landed; without the setting the bump lands as git would push it, and
// the fetch after the landing does not go on to fetch the submodule's missing commit.
TEST(PublishSubmodules, ABumpToACommitNoRemoteHoldsFollowsTheUsersPushSetting) {
  for (const bool check : {true, false}) {
    SCOPED_TRACE(check ? "push.recurseSubmodules=check" : "no setting");
    SubmoduleWorld w;
    if (check) git(w.dir.path(), {"config", "--file", (w.home.path() / "gitconfig").string(), "push.recurseSubmodules", "check"});
    const std::string before = w.rev(w.bare, "main");

    // The agent commits inside its checkout of the library and bumps the gitlink to it.
    workspace::Record bump = w.session("s-0123456789ab", "bump");
    git(bump.worktree, {"-c", "protocol.file.allow=always", "submodule", "update", "-q", "--init"});
    write_file(bump.worktree / "lib" / "lib.txt", "three\n");
    git(bump.worktree / "lib", {"commit", "-q", "-am", "lib: unpushed"});
    const std::string unpushed = trimmed(git(bump.worktree / "lib", {"rev-parse", "HEAD"}));
    git(bump.worktree, {"add", "lib"});
    git(bump.worktree, {"commit", "-q", "-m", "chore: bump lib to an unpushed commit"});
    CmdResult r = w.korvel({"publish", bump.token});
    if (check) {
      EXPECT_NE(r.exit_code, 0) << r.out;
      EXPECT_NE(r.err.find("the submodule lib at " + unpushed), std::string::npos) << r.err;
      EXPECT_EQ(w.rev(w.bare, "main"), before) << "nothing landed";
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, "merged at origin/main (" + w.rev(w.bare, "main") + ")\n") << r.err;
      EXPECT_EQ(trimmed(git(w.bare, {"rev-parse", "main:lib"})), unpushed);
    }
  }
}

}  // namespace
}  // namespace korvel::app
