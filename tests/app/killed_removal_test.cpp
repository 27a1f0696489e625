// A removal killed (SIGKILL, with everything it started) just after each git call its checks and its
// removal make, or half way through deleting the place, through the built program: the same command
// run again finishes the job or keeps the place, and no commit or untracked file of the place is lost.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/session_host.hpp"
#include "platform/process.hpp"
#include "support/fixtures.hpp"

namespace korvel::app {
namespace killed_removal {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::SessionHost;
using test_support::str;
using test_support::write_file;

constexpr std::int64_t kLongAgo = 1000000000;  // 2001
const std::string kUntracked = "an untracked draft only this place holds\n";

// A git first on the command's PATH that counts its calls and, at the call numbered in `at`, runs
// git, leaves `reached` and then hangs while the process that ran it lives.
class GitKiller {
 public:
  GitKiller(const fs::path& dir, std::map<std::string, std::optional<std::string>>& env) : dir_(dir) {
    auto q = [&](const char* name) { return "'" + (dir_ / name).string() + "'"; };
    const std::string real = "'" + test_support::real_git() + "'";
    test_support::git_first_on_path(
        dir_ / "bin",
        "#!/bin/sh\nexec 9>>" + q("lock") + "\nflock 9\nn=$(cat " + q("count") + " 2>/dev/null)\nn=$((${n:-0}+1))\n" +
            "echo $n > " + q("count") + "\nat=$(cat " + q("at") + " 2>/dev/null)\nflock -u 9\nexec 9>&-\n" +
            "if [ \"$n\" = \"${at:-0}\" ]; then\n  " + real + " \"$@\"\n  rc=$?\n  touch " + q("reached") +
            "\n  while kill -0 $PPID 2>/dev/null; do sleep 0.05; done\n  exit $rc\nfi\nexec " + real + " \"$@\"\n",
        env);
    disarm();
  }
  void arm(int at) const {
    write_file(dir_ / "count", "0\n");
    write_file(dir_ / "at", std::to_string(at) + "\n");
    fs::remove(dir_ / "reached");
  }
  void disarm() const { write_file(dir_ / "at", "0\n"); }
  bool reached() const { return fs::exists(dir_ / "reached"); }

 private:
  fs::path dir_;
};

// One removing command over one place.
struct Row {
  std::string name;
  // Lays the place out in a fresh host; answers the command to kill and run again.
  std::function<std::vector<std::string>(SessionHost&, fs::path& place)> lay;
  // What must hold once the command ran again after the kill.
  std::function<void(const SessionHost&, const fs::path& place, const CmdResult& again)> settled;
};

// A host whose sessions are placed in a pool of one slot, with build output ignored.
void pooled(SessionHost& host) {
  write_file(host.work / ".gitignore", "build/\n");
  git(host.work, {"add", ".gitignore"});
  git(host.work, {"commit", "-q", "-m", "ignore build output"});
  git(host.work, {"push", "-q", "origin", "HEAD:main"});
  write_file(host.home.path() / "workspaces.yml", "version: 1\ndefault:\n  pool: 1\n");
}

// The slot an opened and closed session leaves idle.
fs::path idle_slot(SessionHost& host) {
  pooled(host);
  const records::Value opened = host.open();
  EXPECT_EQ(host.korvel({"session", "close", str(opened, "token")}).exit_code, 0);
  return fs::path(str(opened, "worktree")).parent_path();
}

// A released run root of the publications family as publish-branch leaves it, long unused.
fs::path released_run_root(SessionHost& host) {
  const fs::path root = host.home.path() / "workspaces" / "publications" / "1-0-1-released";
  fs::create_directories(root);
  git(root, {"clone", "-q", "--shared", host.repo.origin.string(), "clone"});
  write_file(root / "gate-logs" / "1" / "gate-0001.log", "passed\n");
  write_file(root / "released", "");
  return root;
}

bool has_leftovers(const fs::path& pool) {
  std::error_code ec;
  for (fs::directory_iterator it(pool, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(".")) return true;
  return false;
}

// Whether a commit of `repo` holds `text` anywhere in its history.
bool history_holds(const fs::path& repo, const std::string& text) {
  if (!fs::exists(repo)) return false;
  CmdResult r = test_support::git_result(repo, {"log", "--all", "--format=%H", "-S", text});
  return r.exit_code == 0 && !r.out.empty();
}

std::vector<Row> rows() {
  return {
      {"pool prune of an idle slot that holds nothing",
       [](SessionHost& host, fs::path& place) {
         place = idle_slot(host);
         write_file(place / "worktree" / "build" / "out.o", "warm build state\n");
         return std::vector<std::string>{"pool", "prune", host.work.string()};
       },
       [](const SessionHost&, const fs::path& place, const CmdResult& again) {
         EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
         EXPECT_FALSE(fs::exists(place)) << again.out;
         EXPECT_FALSE(has_leftovers(place.parent_path())) << again.out;
       }},
      {"pool prune of an idle slot holding an untracked file",
       [](SessionHost& host, fs::path& place) {
         place = idle_slot(host);
         write_file(place / "worktree" / "draft.txt", kUntracked);
         return std::vector<std::string>{"pool", "prune", host.work.string()};
       },
       [](const SessionHost&, const fs::path& place, const CmdResult& again) {
         EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
         EXPECT_EQ(again.out.rfind("kept slot 1: ", 0), 0u) << again.out;
         EXPECT_EQ(test_support::read_file(place / "worktree" / "draft.txt"), kUntracked);
       }},
      {"session close of a slot whose session committed work and left an untracked file",
       [](SessionHost& host, fs::path& place) {
         pooled(host);
         const records::Value opened = host.open();
         const fs::path wt = str(opened, "worktree");
         place = wt.parent_path();
         write_file(wt / "work.txt", "the session's committed work\n");
         git(wt, {"add", "work.txt"});
         git(wt, {"commit", "-q", "-m", "feat: the session's work"});
         write_file(wt / "draft.txt", kUntracked);
         return std::vector<std::string>{"session", "close", str(opened, "token")};
       },
       [](const SessionHost& host, const fs::path& place, const CmdResult& again) {
         EXPECT_TRUE(history_holds(host.work, "the session's committed work") ||
                     history_holds(place / "clone", "the session's committed work"))
             << again.out << again.err;
         const bool in_place = fs::exists(place / "worktree" / "draft.txt") &&
                               test_support::read_file(place / "worktree" / "draft.txt") == kUntracked;
         EXPECT_TRUE(in_place || history_holds(host.work, kUntracked) || history_holds(place / "clone", kUntracked))
             << again.out << again.err;
         // Closed, or refused with the slot left as it is.
         EXPECT_TRUE(again.exit_code == 0 || fs::exists(place / "worktree" / "work.txt")) << again.out << again.err;
       }},
      {"sweep of a released run root that holds nothing",
       [](SessionHost& host, fs::path& place) {
         place = released_run_root(host);
         test_support::age_tree(place, kLongAgo);
         return std::vector<std::string>{"sweep", "--min-age-hours", "0"};
       },
       [](const SessionHost&, const fs::path& place, const CmdResult& again) {
         EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
         EXPECT_FALSE(fs::exists(place)) << again.out;
       }},
      {"sweep of a released run root where a repository of notes was made since",
       [](SessionHost& host, fs::path& place) {
         place = released_run_root(host);
         git(place, {"init", "-q", "notes"});
         write_file(place / "notes" / "n.txt", "a note only this run root holds\n");
         git(place / "notes", {"add", "n.txt"});
         git(place / "notes", {"commit", "-q", "-m", "a note"});
         write_file(place / "notes" / "draft.txt", kUntracked);
         test_support::age_tree(place, kLongAgo);
         return std::vector<std::string>{"sweep", "--min-age-hours", "0"};
       },
       [](const SessionHost&, const fs::path& place, const CmdResult& again) {
         EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
         EXPECT_TRUE(history_holds(place / "notes", "a note only this run root holds")) << again.out;
         EXPECT_EQ(test_support::read_file(place / "notes" / "draft.txt"), kUntracked);
       }},
  };
}

class KilledRemoval : public ::testing::TestWithParam<std::size_t> {};

// Killed after the first git call, the second, and so on until the command ends before the call
// it would be killed at; after each kill the command runs again, whole.
TEST_P(KilledRemoval, RunAgainItFinishesOrKeepsThePlaceAndNothingIsLost) {
  const Row row = rows().at(GetParam());
  SCOPED_TRACE(row.name);
  int at = 1;
  for (;; ++at) {
    SCOPED_TRACE("killed after git call " + std::to_string(at));
    SessionHost host;
    fs::path place;
    const std::vector<std::string> command = row.lay(host, place);
    test_support::TempDir killer_dir{"korvel-killer"};
    GitKiller killer(killer_dir.path(), host.env);
    killer.arm(at);
    platform::ProcessSpec spec;
    spec.argv = command;
    spec.argv.insert(spec.argv.begin(), KORVEL_BINARY);
    spec.env_overrides = host.env;
    spec.own_process_group = true;
    auto child = platform::spawn(spec);
    ASSERT_TRUE(child.ok()) << child.error().fmt();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool ended = false;
    while (!killer.reached() && std::chrono::steady_clock::now() < until)
      if (child->wait_for(std::chrono::milliseconds(10))) {
        ended = true;
        break;
      }
    ASSERT_TRUE(ended || killer.reached()) << "the command neither ended nor reached git call " << at;
    if (ended && !killer.reached()) break;  // no git call left to be killed after
    child->kill_and_wait();
    killer.disarm();
    CmdResult again = host.korvel(command);
    row.settled(host, place, again);
    if (HasFailure()) break;
  }
  EXPECT_GT(at, 1) << "the command made no git call it could be killed after";
  RecordProperty("kill_points", at - 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, KilledRemoval, ::testing::Range<std::size_t>(0, rows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name = rows().at(info.param).name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// Polls until `caught` or the child ends; kills it either way. Whether it was caught.
bool killed_once(platform::Child& child, const std::function<bool()>& caught) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool got = false;
  while (!(got = caught()) && std::chrono::steady_clock::now() < until)
    if (child.wait_for(std::chrono::milliseconds(1))) break;
  child.kill_and_wait();
  return got;
}

platform::Child started(const SessionHost& host, std::vector<std::string> args) {
  args.insert(args.begin(), KORVEL_BINARY);
  platform::ProcessSpec spec;
  spec.argv = std::move(args);
  spec.env_overrides = host.env;
  spec.own_process_group = true;
  auto child = platform::spawn(spec);
  EXPECT_TRUE(child.ok()) << child.error().fmt();
  return child.ok() ? std::move(*child) : platform::Child();
}

// The slot's removal itself, killed once the slot is out of the pool and being deleted: the next
// prune deletes what is left, and no slot is left without its record.
TEST(KilledDeletion, APruneKilledWhileDeletingTheSlotIsFinishedByTheNext) {
  SessionHost host;
  const fs::path slot = idle_slot(host);
  for (int i = 0; i < 20000; ++i) write_file(slot / "worktree" / "build" / ("o" + std::to_string(i)), "o\n");
  platform::Child child = started(host, {"pool", "prune", host.work.string()});
  if (!killed_once(child, [&] { return has_leftovers(slot.parent_path()); }))
    GTEST_SKIP() << "the removal ended before it could be caught deleting";
  EXPECT_FALSE(fs::exists(slot / "slot.json") && !fs::exists(slot / "clone"));
  CmdResult again = host.korvel({"pool", "prune", host.work.string()});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_FALSE(has_leftovers(slot.parent_path())) << again.out;
  EXPECT_FALSE(fs::exists(slot)) << again.out;
}

// A released run root's removal, killed half way through deleting it: the next sweep finishes it.
TEST(KilledDeletion, ASweepKilledWhileDeletingARunRootIsFinishedByTheNext) {
  SessionHost host;
  const fs::path root = released_run_root(host);
  for (int i = 0; i < 20000; ++i) write_file(root / "gate-logs" / "2" / ("gate-" + std::to_string(i) + ".log"), "o\n");
  test_support::age_tree(root, kLongAgo);
  std::size_t before = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(root)) ++before;
  platform::Child child = started(host, {"sweep", "--min-age-hours", "0"});
  // Caught once the deletion began: the run root out of its family, or part of it gone.
  auto deleting = [&] {
    if (has_leftovers(root.parent_path())) return true;
    std::error_code ec;
    std::size_t now = 0;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) ++now;
    return now + 100 < before;
  };
  if (!killed_once(child, deleting)) GTEST_SKIP() << "the removal ended before it could be caught deleting";
  CmdResult again = host.korvel({"sweep", "--min-age-hours", "0"});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_FALSE(fs::exists(root)) << again.out;
  EXPECT_FALSE(has_leftovers(root.parent_path())) << again.out;
}

}  // namespace killed_removal
}  // namespace korvel::app
