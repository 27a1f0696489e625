// `korvel sweep` through the built program: the families it names, the run roots it reclaims or
// keeps (real shared clones of a local origin), and the session records it forgets.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "records/json.hpp"
#include "registry/repository_resolve.hpp"
#include "registry/store.hpp"
#include "session_host.hpp"
#include "support/scoped_env.hpp"
#include "workspace/run_roots.hpp"
#include "workspace/session_store.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::write_file;

using test_support::age_tree;
using test_support::set_time;

// Far older than the sweep's default floor of 24 hours, so whatever is stamped with it counts as
// old. Tests add or subtract steps of 1000 to put several old run roots in a known order of age.
constexpr std::int64_t kLongAgo = 1000000000;  // 2001

// Each test gets its own host. The helpers lay run roots under that host's home, the built program
// sweeps them, and the tests compare its answer with what is left on disk. A tree has to be aged
// after its last change, because a fresh write puts it back inside the floor.
class SweepCommand : public ::testing::Test {
 protected:
  fs::path workspaces() const { return host.home.path() / "workspaces"; }
  fs::path publications() const { return workspaces() / "publications"; }

  // The registry is read in the test process, not by the program, so KORVEL_HOME must point at the
  // host's home while it loads. A failed load or lookup gives an empty string, which a caller must
  // rule out before storing it as a key.
  std::string identity() const {
    test_support::ScopedEnv home("KORVEL_HOME", host.home.path().string());
    auto reg = registry::load();
    if (!reg.ok()) return {};
    auto repo = registry::resolve_repository(*reg, host.work.string());
    return repo.ok() ? repo->identity : std::string();
  }

  // A run root as publish-branch cuts it: a shared clone of the origin, a gate verdict, and
  // optionally a branch whose commit the origin lacks, or the released marker.
  fs::path run_root(const std::string& name, const std::string& unpublished_branch, bool released = false) const {
    const fs::path root = publications() / name;
    fs::create_directories(root);
    // With --shared the clone borrows its objects from the origin instead of copying them. A
    // commit made later in the clone is written to the clone alone, which is what makes it a
    // possible only copy.
    test_support::git(root, {"clone", "-q", "--shared", host.repo.origin.string(), "clone"});
    const fs::path clone = root / "clone";
    if (!unpublished_branch.empty()) {
      test_support::git(clone, {"checkout", "-q", "-b", unpublished_branch});
      // The file and its text carry the run root's name, so every run root's commit has content of
      // its own and none can pass for another's work.
      write_file(clone / (name + ".txt"), name + "\n");
      test_support::git(clone, {"add", "."});
      test_support::git(clone, {"commit", "-q", "-m", "work of " + name});
      // HEAD goes back to the origin's main, so the commit hangs on the named branch and not on
      // what is checked out. The sweep has to look at the clone's branches to find it.
      test_support::git(clone, {"checkout", "-q", "--detach", "origin/main"});
    }
    write_file(root / "gate-logs" / "1" / "gate-0001.log", "passed\n");
    // The marker is an empty file; its presence is the whole signal.
    if (released) write_file(root / "released", "");
    return root;
  }

  // The exit code is left unchecked here, so the same helper serves runs that must succeed and the
  // one that must be refused.
  CmdResult sweep(std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"sweep"};
    args.insert(args.end(), more.begin(), more.end());
    return host.korvel(args);
  }

  // Checks use EXPECT because ASSERT cannot be used in a function that returns a value. After a
  // failed parse the caller gets a default Value, so find() results should be tested before use
  // wherever a clear failure message matters.
  records::Value sweep_json(std::vector<std::string> more = {}) const {
    more.push_back("--format");
    more.push_back("json");
    CmdResult r = sweep(more);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto v = records::parse_json(r.out);
    EXPECT_TRUE(v.ok()) << r.out;
    return v.ok() ? *v : records::Value();
  }

  test_support::SessionHost host;
};

// Keys come back in the order they were printed, so comparing them with a list pins the order of
// the fields as well as their names. Anything but an object gives an empty list.
std::vector<std::string> keys_of(const records::Value& v) {
  std::vector<std::string> keys;
  if (!v.is_object()) return keys;
  for (const auto& m : v.as_object()) keys.push_back(m.key);
  return keys;
}

// Collects one string field from every element, in list order, so tests can compare what was
// listed and its order in one step. Anything but an array gives an empty list.
std::vector<std::string> strings_at(const records::Value& list, const char* key) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& e : list.as_array()) out.push_back(test_support::str(e, key));
  return out;
}

TEST_F(SweepCommand, NoWorkspacesAnswersInProseAndJson) {
  CmdResult r = sweep();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string root = workspaces().string();
  EXPECT_EQ(r.out.rfind("korvel sweep: reclaimed 0 workspace(s), 0 bytes, keeping anything written inside the last 24 "
                        "hour(s).\nFamilies examined:\n  publications \u2014 nothing has cut a run root at " +
                            root + "/publications yet\n  recoveries \u2014 nothing has cut a run root at " + root +
                            "/recoveries yet\nFamilies not examined:\n  none\nReclaimed:\n  none\n",
                        0),
            0u)
      << r.out;
  // The closing sentence is matched only up to the comma after the root; its remaining words can
  // change without failing this test.
  EXPECT_NE(r.out.find("\nFinished branches:\n  none\nThis answers for the publication and recovery workspaces korvel "
                       "owns under " +
                       root + ","),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  // Looking for families must not create them: the directory was absent before the sweep and has
  // to be absent after it.
  EXPECT_FALSE(fs::exists(workspaces()));

  CmdResult json = sweep({"--format", "json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  // The raw text is compared before parsing because a parsed value would hide the spelling of the
  // numbers: the floor has to print as 24.0, not 24.
  EXPECT_EQ(json.out.rfind(R"({"schema_version":1,"verb":"korvel sweep","dry_run":false,"min_age_hours":24.0,"root":)", 0),
            0u)
      << json.out;
  auto v = records::parse_json(json.out);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(keys_of(*v), (std::vector<std::string>{"schema_version", "verb", "dry_run", "min_age_hours", "root",
                                                   "examined", "not_examined", "reclaimed", "retained",
                                                   "session_records", "finished_branches", "totals"}));
  const auto& examined = *v->find("examined");
  ASSERT_EQ(examined.as_array().size(), 2u);
  EXPECT_EQ(keys_of(examined.as_array()[0]), (std::vector<std::string>{"family", "path", "roots", "unreadable"}));
  // A family whose directory does not exist reports null, which keeps "never cut" apart from a
  // directory that was read and held 0 run roots.
  EXPECT_TRUE(examined.as_array()[0].find("roots")->is_null());
  for (const char* list : {"not_examined", "reclaimed", "retained", "session_records"})
    EXPECT_TRUE(v->find(list)->is_array() && v->find(list)->as_array().empty()) << list;
  EXPECT_TRUE(v->find("finished_branches")->is_object());
  EXPECT_EQ(records::to_compact(*v->find("totals")),
            R"({"examined_roots":0,"reclaimed":0,"reclaimed_bytes":0,"retained":0})");

  // The floor may be a fraction of an hour, and it comes back in the answer as given.
  auto half = sweep_json({"--min-age-hours", "0.5", "--dry-run"});
  EXPECT_EQ(records::to_compact(*half.find("min_age_hours")), "0.5");
  EXPECT_TRUE(half.find("dry_run")->as_bool());
}

TEST_F(SweepCommand, NamesStraysAndTheRegisteredIdentity) {
  // A plain file directly under the workspaces directory belongs to no family, so the sweep must
  // name it as not examined and leave it to whoever put it there.
  write_file(workspaces() / "left-over.txt", "x");
  fs::path family;
  {
    test_support::ScopedEnv home("KORVEL_HOME", host.home.path().string());
    auto dir = workspace::run_root_family_dir(identity());
    ASSERT_TRUE(dir.ok());
    family = *dir;
  }
  // The directory stays empty: its existence is enough to have it listed. The sweep must trace it
  // back to the registered checkout's path and name the command that reaches its branches, using
  // the same identity.
  fs::create_directories(family);
  CmdResult r = sweep();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  " + (workspaces() / "left-over.txt").string() +
                       " \u2014 not a family this verb cuts run roots under\n    stray, reached by whoever put it there"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  " + host.work.string() + " \u2014 the unpublished branches sessions of this repository left "
                       "behind"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("    preserved-branches, reached by `korvel recoverable --repo " + identity() + "`"),
            std::string::npos)
      << r.out;
}

TEST_F(SweepCommand, RunRootsReclaimedOrKeptWithTheirReasons) {
  // Four old run roots whose clones hold unpublished work: the three newest are kept, and the
  // oldest is the only copy of its branch, so it is kept too.
  const std::vector<std::string> unpublished = {"1-0-1-oldest", "1-0-2-b", "1-0-3-c", "1-0-4-d"};
  // Ages rise with the index: work/0 is stamped kLongAgo and work/3 is stamped 3000 later. The
  // three most recently written are therefore b, c and d, which leaves 1-0-1-oldest to be judged
  // on whether another copy of its branch exists.
  for (std::size_t i = 0; i < unpublished.size(); ++i)
    age_tree(run_root(unpublished[i], "work/" + std::to_string(i)), kLongAgo + static_cast<std::int64_t>(i) * 1000);
  // An older one still, whose branch the registered checkout also carries: nothing is lost.
  const fs::path carried = run_root("1-0-0-carried", "work/carried");
  // Fetching the branch into the registered checkout makes a second copy of its commit. That is
  // the one difference from 1-0-1-oldest, and it turns the verdict from kept to reclaimed.
  test_support::git(host.work, {"fetch", "-q", (carried / "clone").string(), "work/carried:work/carried"});
  age_tree(carried, kLongAgo - 1000);
  const fs::path released = run_root("2-0-1-released", "", true);
  age_tree(released, kLongAgo);
  // Never aged, so although it is released it was written moments ago, and the floor alone keeps
  // it.
  const fs::path young = run_root("2-0-2-young", "", true);
  // Named as the publish-branch read-out cuts its run roots: the branch first, then the suffix.
  const fs::path published = run_root("feature-published-1f2e-17a9c3-0", "");
  // It has neither a released marker nor a branch of its own. It may go because its clone holds
  // nothing the origin lacks.
  age_tree(published, kLongAgo);
  write_file(publications() / "not-a-run-root", "x");

  auto rehearsal = sweep_json({"--dry-run"});
  // Judged in path order; the older run roots with unpublished work are settled last.
  EXPECT_EQ(strings_at(*rehearsal.find("reclaimed"), "path"),
            (std::vector<std::string>{released.string(), published.string(), carried.string()}));
  // The rehearsal lists these three as reclaimed but must leave them on disk, since the real sweep
  // further down has to find them again.
  for (const auto& p : {carried, released, published}) EXPECT_TRUE(fs::exists(p)) << p;
  const auto* totals = rehearsal.find("totals");
  // Nine entries: four with unpublished work, then carried, released, young, published and the
  // stray file. Three are reclaimed and six retained, so every entry examined ends up in exactly
  // one of the two lists.
  EXPECT_EQ(totals->find("examined_roots")->as_uint(), 9u);
  EXPECT_EQ(totals->find("reclaimed")->as_uint(), 3u);
  EXPECT_GT(totals->find("reclaimed_bytes")->as_uint(), 0u);
  EXPECT_EQ(totals->find("retained")->as_uint(), 6u);

  std::map<std::string, std::string> why;
  for (const auto& e : rehearsal.find("retained")->as_array())
    why[test_support::str(e, "path")] = test_support::str(e, "why");
  EXPECT_EQ(why[(publications() / "not-a-run-root").string()],
            "its owner cannot be proven: it is not a directory, and every run root is one");
  EXPECT_EQ(why[young.string()].rfind("it was written ", 0), 0u) << why[young.string()];
  // The run root numbered 4 has index 3 in the list, hence the branch work/3. The reason must name
  // both the branch and the count of recent workspaces that are kept.
  EXPECT_EQ(why[(publications() / "1-0-4-d").string()],
            "its clone holds work no origin has on \"work/3\", and it is one of the 3 most recently written workspaces "
            "of this family that do");
  EXPECT_EQ(why[(publications() / "1-0-1-oldest").string()],
            "its clone holds work on \"work/0\" that no origin has and that " + host.work.string() +
                ", the checkout the branch was read out of, does not carry \u2014 so it may be the only copy, and "
                "nothing under it was removed");

  CmdResult real = sweep();
  ASSERT_EQ(real.exit_code, 0) << real.err;
  EXPECT_EQ(real.out.rfind("korvel sweep: reclaimed 3 workspace(s), ", 0), 0u) << real.out;
  // The real run has to remove exactly what the rehearsal announced and keep the clones it
  // announced as retained.
  for (const auto& p : {carried, released, published}) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& name : unpublished) EXPECT_TRUE(fs::exists(publications() / name / "clone")) << name;
  EXPECT_TRUE(fs::exists(young));
}

// Old run roots whose clones hold work no branch listing shows, or show it only by a last fetch
// the origin has since overtaken: each one stays.
TEST_F(SweepCommand, AnOldRunRootHoldingTheOnlyCopyOfACommitStays) {
  struct Case {
    const char* name;
    // Leaves, in the clone, a commit nothing else on this host or the origin holds.
    std::function<void(const fs::path& clone)> lay;
  };
  const Case cases[] = {
      {"a commit only the clone's reflog leads to",
       [](const fs::path& clone) {
         // The commit is made on a detached HEAD and then left behind by the last checkout, so no
         // branch or tag points at it and a check that walks only refs would miss it.
         test_support::git(clone, {"checkout", "-q", "--detach"});
         write_file(clone / "left.txt", "left behind\n");
         test_support::git(clone, {"add", "."});
         test_support::git(clone, {"commit", "-q", "-m", "left behind"});
         test_support::git(clone, {"checkout", "-q", "--detach", "origin/main"});
       }},
      {"a branch the origin deleted after the clone's last fetch",
       [this](const fs::path& clone) {
         test_support::git(clone, {"checkout", "-q", "-b", "deleted-there"});
         write_file(clone / "gone.txt", "deleted there\n");
         test_support::git(clone, {"add", "."});
         test_support::git(clone, {"commit", "-q", "-m", "deleted there"});
         // This push also records origin/deleted-there in the clone. The deletion below is made
         // from another checkout, so the clone goes on claiming the origin has the branch, and
         // only asking the origin itself shows otherwise.
         test_support::git(clone, {"push", "-q", "origin", "deleted-there"});
         test_support::git(clone, {"checkout", "-q", "--detach", "origin/main"});
         test_support::git(host.work, {"push", "-q", "origin", "--delete", "deleted-there"});
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case's run root is still there when the second one is swept, so each needs its own
    // number: 4-0-1-only, then 4-0-2-only.
    const fs::path root = run_root("4-0-" + std::to_string(++n) + "-only", "");
    const fs::path clone = root / "clone";
    c.lay(clone);
    // Both cases end with a checkout of origin/main, so the previous entry of HEAD's reflog is the
    // commit that was left behind. It is read before the sweep, to be looked up again afterwards.
    const std::string left = test_support::git(clone, {"rev-parse", "HEAD@{1}"});
    age_tree(root, kLongAgo);
    CmdResult r = sweep();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fs::exists(clone)) << r.out;
    // The directory surviving is not enough: the commit object itself must still be readable. The
    // first 40 characters are the hash without a trailing newline, and cat-file -e exits 0 only if
    // the object exists.
    EXPECT_EQ(test_support::git_result(clone, {"cat-file", "-e", left.substr(0, 40) + "^{commit}"}).exit_code, 0);
  }
}

// A released run root was judged when it was released: what was put there since keeps it.
TEST_F(SweepCommand, WhatWasPutInAReleasedRunRootKeepsIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> lay;
    // Said of the run root; empty: it goes.
    std::function<std::string(const fs::path& root)> why;
  };
  // The user's directory lies outside the run root and is reachable from it only through the
  // mount, so a removal that followed the mount would show as mine.txt missing.
  test_support::TempDir users{"korvel-users"};
  write_file(users.path() / "mine.txt", "the user's own file\n");
  const Case cases[] = {
      {"a repository of notes with a commit",
       [](const fs::path& root) {
         test_support::git(root, {"init", "-q", "notes"});
         write_file(root / "notes" / "n.txt", "a note\n");
         test_support::git(root / "notes", {"add", "n.txt"});
         test_support::git(root / "notes", {"commit", "-q", "-m", "a note"});
       },
       [](const fs::path& root) {
         return (root / "notes").string() +
                " is a repository of its own holding 1 commit(s) none of its remotes holds \u2014 so it may be the "
                "only copy, and nothing under it was removed";
       }},
      {"a directory of the user's mounted in its build output",
       [&](const fs::path& root) {
         fs::create_directories(root / "clone" / "build" / "mnt");
         // Binding a directory usually needs privileges the test may not have. The result is not
         // checked here; the mountpoint query before the sweep finds out whether it took effect.
         test_support::run({"mount", "--bind", users.path().string(), (root / "clone" / "build" / "mnt").string()});
       },
       [](const fs::path& root) {
         return (root / "clone" / "build" / "mnt").string() +
                " is on another filesystem mounted there, and no removal reaches into one \u2014 so it may be the "
                "only copy, and nothing under it was removed";
       }},
      {"nothing", [](const fs::path&) {}, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = run_root("5-0-" + std::to_string(++n) + "-released", "", true);
    c.lay(root);
    const bool mounted = test_support::run({"mountpoint", "-q", (root / "clone" / "build" / "mnt").string()}).exit_code == 0;
    age_tree(root, kLongAgo);
    auto v = sweep_json();
    // Unmounted right after the sweep, ahead of every check, because a failing ASSERT would leave
    // the test with the user's directory still mounted inside the run root.
    if (mounted) test_support::run({"umount", (root / "clone" / "build" / "mnt").string()});
    // Only the case that lays nothing has no reason function. It is the control: a released run
    // root with nothing added must go, so the other cases are kept for what was put in them.
    if (!c.why) {
      EXPECT_FALSE(fs::exists(root));
      continue;
    }
    if (std::string(c.name).find("mounted") != std::string::npos && !mounted) continue;  // mounting not allowed here
    const records::Value* retained = v.find("retained");
    ASSERT_TRUE(retained && retained->is_array()) << "the sweep gave no answer";
    std::map<std::string, std::string> why;
    for (const auto& e : retained->as_array()) why[test_support::str(e, "path")] = test_support::str(e, "why");
    EXPECT_EQ(why[root.string()], c.why(root));
    EXPECT_TRUE(fs::exists(root / "clone"));
    EXPECT_TRUE(fs::exists(users.path() / "mine.txt"));
  }
}

// A sweep killed between making a probe in a family and removing it leaves the probe there; the
// next sweep finishes it. A probe of a sweep still running, or one something was put in since,
// stays and is listed as before.
TEST_F(SweepCommand, ProbesASweepThatNoLongerRunsLeftAreFinished) {
  // The pid of a process that ran and is gone, as a killed sweep's is.
  CmdResult gone = test_support::run({"sh", "-c", "echo $$"});
  // The shell prints its own pid and has ended by the time its output is read, so the number names
  // a process that is no longer running.
  ASSERT_EQ(gone.exit_code, 0);
  std::string pid = gone.out;
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  const fs::path released = run_root("2-0-1-released", "", true);
  age_tree(released, kLongAgo);
  const fs::path left_dir = publications() / (".sweep-probe-" + pid + "-1765000000000000000-3");
  const fs::path left_file = publications() / (".sweep-probe-" + pid + "-1765000000000000001-4");
  // The test's own pid stands for a sweep still running, because this process lives for as long as
  // the program it starts.
  const fs::path running = publications() / (".sweep-probe-" + std::to_string(::getpid()) + "-1765000000000000002-5");
  const fs::path filled = publications() / (".sweep-probe-" + pid + "-1765000000000000003-6");
  fs::create_directories(left_dir);
  write_file(left_file, "");
  fs::create_directories(running);
  // The pid is as dead as that of the two probes to be finished, but the directory is no longer
  // empty. That file alone must keep it.
  write_file(filled / "mine.txt", "put here since\n");

  auto rehearsal = sweep_json({"--dry-run"});
  for (const auto& p : {left_dir, left_file}) EXPECT_TRUE(fs::exists(p)) << p;
  auto v = sweep_json();
  for (const auto& p : {left_dir, left_file}) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::exists(released));
  for (const auto* answer : {&rehearsal, &v}) {
    std::map<std::string, std::string> why;
    for (const auto& e : answer->find("retained")->as_array())
      why[test_support::str(e, "path")] = test_support::str(e, "why");
    // Even the rehearsal, which leaves the two dead probes in place, must not list them as
    // retained. The running and the filled probe must appear in both answers.
    EXPECT_EQ(why.count(left_dir.string()) + why.count(left_file.string()), 0u);
    EXPECT_EQ(why.count(running.string()), 1u);
    EXPECT_EQ(why.count(filled.string()), 1u);
  }
  EXPECT_EQ(test_support::read_file(filled / "mine.txt"), "put here since\n");
  EXPECT_TRUE(fs::exists(running));
}

TEST_F(SweepCommand, SessionRecordsForgottenOnceOldEnough) {
  const std::string key = identity();
  ASSERT_FALSE(key.empty());
  // Writes a closed session's record straight into the host's home, without opening a session, and
  // returns the record's path. Its worktree and clone paths are never created, so only the record
  // itself is there to be judged.
  auto store = [&](const std::string& token) {
    test_support::ScopedEnv home("KORVEL_HOME", host.home.path().string());
    workspace::Record r;
    r.token = token;
    r.identity = key;
    r.branch = "main";  // the base itself: nothing of the session is left to land
    r.base = "main";
    r.worktree = host.home.path() / "gone" / token;
    r.clone = host.home.path() / "gone" / token;
    r.run_root = host.home.path() / "gone";
    r.execution_checkout = host.work;
    r.publication_checkout = host.work;
    r.state = workspace::SessionState::Closed;
    EXPECT_TRUE(workspace::store_session_record(r).ok());
    return host.record_path(token);
  };
  const fs::path old_record = store("s-000000000001");
  // The age is taken from the file's time on disk, so stamping the file is enough to make one
  // record old while the other stays fresh.
  set_time(old_record, kLongAgo);
  const fs::path young_record = store("s-000000000002");

  auto rehearsal = sweep_json({"--dry-run"});
  const auto& swept = *rehearsal.find("session_records");
  ASSERT_EQ(swept.as_array().size(), 2u) << records::to_compact(rehearsal);
  EXPECT_EQ(keys_of(swept.as_array()[0]), (std::vector<std::string>{"path", "session", "branch", "why"}));
  // A kept record is listed beside a forgotten one, unlike run roots, which are split over two
  // lists; the why field tells them apart.
  EXPECT_EQ(strings_at(swept, "session"), (std::vector<std::string>{"s-000000000001", "s-000000000002"}));
  EXPECT_EQ(test_support::str(swept.as_array()[0], "why"), "would be forgotten");
  EXPECT_EQ(test_support::str(swept.as_array()[1], "why").rfind("kept: it was written ", 0), 0u);
  EXPECT_TRUE(fs::exists(old_record));

  CmdResult real = sweep();
  ASSERT_EQ(real.exit_code, 0) << real.err;
  EXPECT_NE(real.out.find("  " + old_record.string() + " \u2014 the session s-000000000001 on main, forgotten\n"),
            std::string::npos)
      << real.out;
  EXPECT_NE(real.out.find("  " + young_record.string() + " \u2014 the session s-000000000002 on main, kept: it was "
                          "written "),
            std::string::npos)
      << real.out;
  EXPECT_FALSE(fs::exists(old_record));
  EXPECT_TRUE(fs::exists(young_record));

  // With a floor of zero the young record goes too.
  CmdResult all = sweep({"--min-age-hours", "0"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  EXPECT_FALSE(fs::exists(young_record));
}

TEST_F(SweepCommand, FinishedBranchesSeeOnlyTheRecordsNotForgotten) {
  // A finished branch that only a session record names: merged into main and pushed.
  test_support::git(host.work, {"checkout", "-q", "-b", "feature/done"});
  host.repo.commit("done.txt", "done\n", "feat: done");
  test_support::git(host.work, {"checkout", "-q", "main"});
  // --no-ff forces a merge commit, and the push gives the origin the same main, so the branch's
  // tip is reachable from main on both sides and the branch counts as finished.
  test_support::git(host.work, {"merge", "-q", "--no-ff", "-m", "merge done", "feature/done"});
  test_support::git(host.work, {"push", "-q", "origin", "main"});
  const std::string key = identity();
  fs::path file;
  {
    test_support::ScopedEnv home("KORVEL_HOME", host.home.path().string());
    workspace::Record r;
    r.token = "s-00000000000d";
    r.identity = key;
    r.branch = "feature/done";
    r.base = "main";
    r.worktree = host.home.path() / "gone";
    r.clone = host.home.path() / "gone";
    r.run_root = host.home.path() / "gone";
    r.execution_checkout = host.work;
    r.publication_checkout = host.work;
    r.state = workspace::SessionState::Closed;
    ASSERT_TRUE(workspace::store_session_record(r).ok());
    file = host.record_path(r.token);
  }
  set_time(file, kLongAgo);

  // A rehearsal hands every record on, so the pass examines the branch and deletes nothing.
  auto rehearsal = sweep_json({"--dry-run"});
  const auto* finished = rehearsal.find("finished_branches");
  ASSERT_TRUE(finished && finished->is_object()) << records::to_compact(rehearsal);
  EXPECT_TRUE(finished->find("dry_run")->as_bool());
  EXPECT_EQ(strings_at(*finished->find("examined"), "branch"), (std::vector<std::string>{"feature/done"}))
      << records::to_compact(*finished);
  EXPECT_EQ(test_support::str(rehearsal.find("session_records")->as_array().at(0), "why"), "would be forgotten");
  // The two leading spaces are git's mark for a branch that is not checked out. The whole line
  // matching shows that the rehearsal left the branch in place.
  EXPECT_EQ(host.git_out(host.work, {"branch", "--list", "feature/done"}), "  feature/done");
  CmdResult prose = sweep({"--dry-run"});
  EXPECT_NE(prose.out.find("Finished branches:\n  feature/done [" + key + "] \u2014 "), std::string::npos) << prose.out;

  // A real run forgets the record first, and the pass still learns the branch from it.
  auto real = sweep_json();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(test_support::str(real.find("session_records")->as_array().at(0), "why"), "forgotten");
  // The record is already gone from disk here, yet its branch was examined. The records being
  // forgotten must therefore be handed to the branch pass; reading them again from disk would find
  // nothing.
  EXPECT_EQ(strings_at(*real.find("finished_branches")->find("examined"), "branch"),
            (std::vector<std::string>{"feature/done"}))
      << records::to_compact(real);
}

// The session's work landed and the session closed; the sweep forgets its record and, in the
// same pass, retires the branch and reclaims the run root the session left under runs/.
TEST_F(SweepCommand, AForgottenSessionsBranchGoesWithItsRunRoot) {
  // Opened from a shell that is gone by now: a closed session whose owner still ran would stay.
  CmdResult open = test_support::run({"bash", "-c", "\"$0\" session open \"$1\"; exit $?", KORVEL_BINARY,
                                      host.work.string()},
                                     {}, host.env);
  // The exit after the command keeps bash from replacing itself with the program. The shell stays
  // the parent, ends once the session is open, and passes the program's exit code on to this
  // check.
  ASSERT_EQ(open.exit_code, 0) << open.err;
  const records::Value opened = *records::parse_json(open.out);
  const std::string token = test_support::str(opened, "token");
  const std::string branch = test_support::str(opened, "branch");
  const fs::path worktree = test_support::str(opened, "worktree");
  ASSERT_FALSE(token.empty()) << records::to_compact(opened);
  write_file(worktree / "done.txt", "done\n");
  test_support::git(worktree, {"add", "-A"});
  test_support::git(worktree, {"commit", "-q", "-m", "feat: done"});
  test_support::git(worktree, {"push", "-q", "origin", branch});
  // Landed as a host squashes it: a commit on main with the branch's tree.
  test_support::git(host.work, {"fetch", "-q", "origin"});
  // commit-tree builds the commit from the branch's tree with origin/main as its parent, touching
  // no checkout. Main then has the same content, but the branch's own commit is not in its
  // history, so ancestry alone would not show that the work landed.
  const std::string squashed =
      host.git_out(host.work, {"commit-tree", "origin/" + branch + "^{tree}", "-p", "origin/main", "-m", "feat: done (#1)"});
  test_support::git(host.work, {"push", "-q", "origin", squashed + ":refs/heads/main"});
  ASSERT_EQ(host.korvel({"session", "close", token}).exit_code, 0);
  const fs::path run_root = worktree.parent_path();
  // Closing the session leaves its run root in place, so its absence at the end is the sweep's
  // doing.
  ASSERT_TRUE(fs::exists(run_root));
  // Aged only after the close, since any later write to the record would make it young again and
  // the sweep would keep it.
  set_time(host.record_path(token), kLongAgo);

  auto real = sweep_json();
  EXPECT_EQ(test_support::str(real.find("session_records")->as_array().at(0), "why"), "forgotten")
      << records::to_compact(real);
  EXPECT_EQ(strings_at(*real.find("finished_branches")->find("examined"), "outcome"),
            (std::vector<std::string>{"retired"}))
      << records::to_compact(*real.find("finished_branches"));
  // Retiring reaches the origin too: the branch pushed above must be gone there, not only from the
  // local checkout.
  EXPECT_EQ(host.git_out(host.repo.origin, {"branch", "--list", branch}), "");
  EXPECT_FALSE(fs::exists(run_root)) << records::to_compact(real);
}

// Zero is the lowest floor accepted, as the session record test uses it. Below that the program
// must fail and repeat the rejected value on stderr; the exact exit code is left open.
TEST_F(SweepCommand, RefusesANegativeFloor) {
  CmdResult r = sweep({"--min-age-hours=-1"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("-1 is not a number of hours at or above zero"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace korvel::app
