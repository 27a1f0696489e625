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

// A git first on the command's PATH that counts the calls that can change a repository (a call
// that only reads leaves the state a kill just before the next changing call leaves) and, at the
// point numbered in `at`, leaves `reached` and hangs while the process that ran it lives: point
// 2k-1 just before the k-th changing call runs, point 2k just after it.
class GitKiller {
 public:
  GitKiller(const fs::path& dir, std::map<std::string, std::optional<std::string>>& env) : dir_(dir) {
    auto q = [&](const char* name) { return "'" + (dir_ / name).string() + "'"; };
    const std::string real = "'" + test_support::real_git() + "'";
    const std::string hang = "  touch " + q("reached") + "\n  while kill -0 $PPID 2>/dev/null; do sleep 0.05; done\n";
    test_support::git_first_on_path(
        dir_ / "bin",
        "#!/bin/sh\n"
        // The subcommand, past git's own options, and whether it only reads.
        "sub=\"\"; second=\"\"; operands=0\nskip=0\nfor a in \"$@\"; do\n"
        "  if [ $skip = 1 ]; then skip=0; continue; fi\n"
        "  if [ -z \"$sub\" ]; then\n"
        "    case \"$a\" in -C|-c|--git-dir|--work-tree|--namespace) skip=1 ;; -*) ;; *) sub=$a ;; esac\n"
        "  else\n"
        "    [ -z \"$second\" ] && second=$a\n"
        "    case \"$a\" in -*) ;; *) operands=$((operands+1)) ;; esac\n"
        "  fi\ndone\nreads=0\n"
        "case \"$sub\" in\n"
        "  rev-parse|cat-file|for-each-ref|merge-base|log|diff|status|show-ref|rev-list|ls-remote|ls-files|show|"
        "count-objects|check-ignore|check-attr|var|name-rev|describe|cherry|diff-tree|diff-index|diff-files|ls-tree|"
        "grep|shortlog|whatchanged|version|help|fsck|verify-pack|check-ref-format|hash-object) reads=1 ;;\n"
        "  remote) case \"$second\" in get-url|show|-v|\"\") reads=1 ;; esac ;;\n"
        "  worktree) [ \"$second\" = list ] && reads=1 ;;\n"
        "  stash) case \"$second\" in list|show) reads=1 ;; esac ;;\n"
        "  config) case \"$second\" in --get|--get-all|--get-regexp|--list|-l|--show-origin) reads=1 ;; esac ;;\n"
        "  symbolic-ref) [ $operands -le 1 ] && reads=1 ;;\n"
        "  branch|tag) case \"$second\" in --list|-l|--show-current|--contains|--merged|--format*) reads=1 ;; esac ;;\n"
        "esac\n"
        "case \"$*\" in *hash-object*-w*) reads=0 ;; esac\n"
        "[ $reads = 1 ] && exec " + real + " \"$@\"\n"
        "exec 9>>" + q("lock") + "\nflock 9\nn=$(cat " + q("count") + " 2>/dev/null)\nn=$((${n:-0}+1))\n" +
            "echo $n > " + q("count") + "\nat=$(cat " + q("at") + " 2>/dev/null)\nflock -u 9\nexec 9>&-\n" +
            "if [ \"$((2*n-1))\" = \"${at:-0}\" ]; then\n" + hang + "  exit 1\nfi\n" +
            "if [ \"$((2*n))\" = \"${at:-0}\" ]; then\n  " + real + " \"$@\"\n  rc=$?\n" + hang + "  exit $rc\nfi\n" +
            "exec " + real + " \"$@\"\n",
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

// A host whose repository ignores build output.
void build_ignored(SessionHost& host) {
  write_file(host.work / ".gitignore", "build/\n");
  git(host.work, {"add", ".gitignore"});
  git(host.work, {"commit", "-q", "-m", "ignore build output"});
  git(host.work, {"push", "-q", "origin", "HEAD:main"});
}

// The same, its sessions placed in a pool of one slot.
void pooled(SessionHost& host) {
  build_ignored(host);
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

// Whether a commit of `repo` holds `text` anywhere in its history.
bool history_holds(const fs::path& repo, const std::string& text) {
  if (!fs::exists(repo)) return false;
  CmdResult r = test_support::git_result(repo, {"log", "--all", "--format=%H", "-S", text});
  return r.exit_code == 0 && !r.out.empty();
}

// A run root of its own whose agent went away without closing it, its record gone with it: the
// next open of the repository finds it abandoned.
fs::path abandoned_run_root(SessionHost& host) {
  build_ignored(host);
  const records::Value opened = host.open();
  fs::remove(host.record_path(str(opened, "token")));
  return fs::path(str(opened, "worktree")).parent_path();
}

const std::string kLanded = "the topic's work, landed on main\n";

// A session in a run root of its own on `topic`, which the origin's main landed by a squash,
// left unused past the age floor; `arrange` runs in its worktree before it is aged.
fs::path landed_run_root(SessionHost& host, const std::function<void(const fs::path&)>& arrange = {}) {
  host.env["KORVEL_POOL"] = "0";
  host.land_topic_by_squash("topic.txt", kLanded);
  // Opened as an agent opens it, from a shell that exits at once: the session's owner is gone.
  CmdResult r = test_support::run({"bash", "-c", "\"$0\" \"$@\"; exit $?", KORVEL_BINARY, "session", "open",
                                   host.work.string(), "--branch", "topic"},
                                  {}, host.env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto opened = records::parse_json(r.out);
  EXPECT_TRUE(opened.ok()) << r.out;
  if (!opened.ok()) return {};
  const fs::path worktree = str(*opened, "worktree");
  if (arrange) arrange(worktree);
  test_support::age_session(host.home.path(), str(*opened, "token"), std::chrono::hours(25));
  return worktree.parent_path();
}

// A session that committed work and left an untracked file, closed: the commit is carried (or
// still in the place's clone), the file is where it was or committed, and a refused close leaves
// the worktree as it is.
void session_work_kept(const SessionHost& host, const fs::path& place, const CmdResult& again) {
  EXPECT_TRUE(history_holds(host.work, "the session's committed work") ||
              history_holds(place / "clone", "the session's committed work"))
      << again.out << again.err;
  const bool in_place = fs::exists(place / "worktree" / "draft.txt") &&
                        test_support::read_file(place / "worktree" / "draft.txt") == kUntracked;
  EXPECT_TRUE(in_place || history_holds(host.work, kUntracked) || history_holds(place / "clone", kUntracked))
      << again.out << again.err;
  EXPECT_TRUE(again.exit_code == 0 || fs::exists(place / "worktree" / "work.txt")) << again.out << again.err;
}

// The session's committed work and an untracked file, in the worktree of the session `opened`.
void leave_session_work(const records::Value& opened) {
  const fs::path wt = str(opened, "worktree");
  write_file(wt / "work.txt", "the session's committed work\n");
  git(wt, {"add", "work.txt"});
  git(wt, {"commit", "-q", "-m", "feat: the session's work"});
  write_file(wt / "draft.txt", kUntracked);
}

// Whether a removal left what it took out of the family `dir` undeleted (a sweep killed while it
// probes the family may leave a probe there, which is no removal's).
bool has_leftovers(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(".removed-")) return true;
  return false;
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
         place = fs::path(str(opened, "worktree")).parent_path();
         leave_session_work(opened);
         return std::vector<std::string>{"session", "close", str(opened, "token")};
       },
       session_work_kept},
      {"session close of a run clone whose session committed work and left an untracked file",
       [](SessionHost& host, fs::path& place) {
         build_ignored(host);
         const records::Value opened = host.open();
         place = fs::path(str(opened, "worktree")).parent_path();
         leave_session_work(opened);
         return std::vector<std::string>{"session", "close", str(opened, "token")};
       },
       session_work_kept},
      {"open-time pruning of an abandoned run root that holds nothing",
       [](SessionHost& host, fs::path& place) {
         place = abandoned_run_root(host);
         write_file(place / "worktree" / "build" / "out.o", "build output\n");
         return std::vector<std::string>{"session", "open", host.work.string()};
       },
       [](const SessionHost&, const fs::path& place, const CmdResult& again) {
         EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
         EXPECT_FALSE(fs::exists(place)) << again.err;
         EXPECT_FALSE(has_leftovers(place.parent_path())) << again.err;
       }},
      {"open-time pruning of an abandoned run root holding a commit only a tag holds and an untracked file",
       [](SessionHost& host, fs::path& place) {
         place = abandoned_run_root(host);
         const fs::path wt = place / "worktree";
         write_file(wt / "only-here.txt", "only the run root holds this\n");
         git(wt, {"add", "-A"});
         git(wt, {"commit", "-q", "-m", "only here"});
         git(wt, {"tag", "kept", "HEAD"});
         git(wt, {"reset", "-q", "--hard", "HEAD~1"});
         write_file(wt / "draft.txt", kUntracked);
         return std::vector<std::string>{"session", "open", host.work.string()};
       },
       [](const SessionHost&, const fs::path& place, const CmdResult& again) {
         EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
         EXPECT_TRUE(history_holds(place / "clone", "only the run root holds this")) << again.err;
         EXPECT_EQ(test_support::read_file(place / "worktree" / "draft.txt"), kUntracked);
       }},
      {"retire-finished of a landed session's run root",
       [](SessionHost& host, fs::path& place) {
         place = landed_run_root(host);
         return std::vector<std::string>{"retire-finished"};
       },
       [](const SessionHost& host, const fs::path& place, const CmdResult& again) {
         EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
         EXPECT_TRUE(history_holds(host.repo.origin, kLanded));
         // Gone from its family, or whole; what a cut-short deletion left, the next open finishes.
         EXPECT_TRUE(!fs::exists(place) ||
                     test_support::git_result(place / "worktree", {"rev-parse", "HEAD"}).exit_code == 0)
             << again.out;
         CmdResult next = host.korvel({"session", "open", host.work.string()});
         EXPECT_EQ(next.exit_code, 0) << next.err;
         EXPECT_FALSE(has_leftovers(place.parent_path())) << next.err;
       }},
      {"retire-finished of a landed session's run root holding an untracked file",
       [](SessionHost& host, fs::path& place) {
         place = landed_run_root(host, [](const fs::path& wt) { write_file(wt / "draft.txt", kUntracked); });
         return std::vector<std::string>{"retire-finished"};
       },
       [](const SessionHost&, const fs::path& place, const CmdResult& again) {
         EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
         EXPECT_EQ(test_support::read_file(place / "worktree" / "draft.txt"), kUntracked) << again.out;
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

// Killed just before and just after each call that can change a repository, the first, the
// second and so on until the command ends before the point it would be killed at; after each kill
// the command runs again, whole.
TEST_P(KilledRemoval, RunAgainItFinishesOrKeepsThePlaceAndNothingIsLost) {
  const Row row = rows().at(GetParam());
  SCOPED_TRACE(row.name);
  // The place is laid out once and each kill starts from a copy of it, its times kept.
  SessionHost host;
  fs::path place;
  const std::vector<std::string> command = row.lay(host, place);
  test_support::TempDir laid{"korvel-laid"};
  const std::vector<fs::path> trees{host.home.path(), host.repo.dir.path()};
  for (std::size_t i = 0; i < trees.size(); ++i)
    ASSERT_EQ(test_support::run({"cp", "-a", trees[i].string(), (laid.path() / std::to_string(i)).string()}).exit_code,
              0);
  test_support::TempDir killer_dir{"korvel-killer"};
  GitKiller killer(killer_dir.path(), host.env);
  int at = 1;
  for (;; ++at) {
    SCOPED_TRACE("killed at point " + std::to_string(at) + (at % 2 ? ", before" : ", after") +
                 " changing git call " + std::to_string((at + 1) / 2));
    if (at > 1)
      for (std::size_t i = 0; i < trees.size(); ++i) {
        fs::remove_all(trees[i]);
        ASSERT_EQ(
            test_support::run({"cp", "-a", (laid.path() / std::to_string(i)).string(), trees[i].string()}).exit_code, 0);
      }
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
    ASSERT_TRUE(ended || killer.reached()) << "the command neither ended nor reached kill point " << at;
    if (ended && !killer.reached()) {
      // No changing git call left to be killed at; a command that changes nothing still settles.
      if (at == 1) row.settled(host, place, host.korvel(command));
      break;
    }
    child->kill_and_wait();
    killer.disarm();
    CmdResult again = host.korvel(command);
    row.settled(host, place, again);
    if (HasFailure()) break;
  }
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

// One removal of a place large enough to be caught deleting it.
struct DeletionRow {
  std::string name;
  // Lays the place out, with many files in `bulk` in it, in a fresh host; answers the command to kill.
  std::function<std::vector<std::string>(SessionHost&, fs::path& place, fs::path& bulk)> lay;
  // What finishes a removal cut short: the same command again (an empty entry), or the next pass.
  std::vector<std::vector<std::string>> again;
};

constexpr int kManyFiles = 20000;

fs::path many_files(const fs::path& dir) {
  for (int i = 0; i < kManyFiles; ++i) write_file(dir / ("o" + std::to_string(i)), "o\n");
  return dir;
}

std::vector<DeletionRow> deletion_rows() {
  return {
      {"pool prune of an idle slot",
       [](SessionHost& host, fs::path& place, fs::path& bulk) {
         place = idle_slot(host);
         bulk = many_files(place / "worktree" / "build");
         return std::vector<std::string>{"pool", "prune", host.work.string()};
       },
       {{}}},
      {"sweep of a released run root",
       [](SessionHost& host, fs::path& place, fs::path& bulk) {
         place = released_run_root(host);
         bulk = many_files(place / "gate-logs" / "2");
         test_support::age_tree(place, kLongAgo);
         return std::vector<std::string>{"sweep", "--min-age-hours", "0"};
       },
       {{}}},
      {"open-time pruning of an abandoned run root",
       [](SessionHost& host, fs::path& place, fs::path& bulk) {
         place = abandoned_run_root(host);
         bulk = many_files(place / "worktree" / "build");
         return std::vector<std::string>{"session", "open", host.work.string()};
       },
       {{}}},
      {"session close of a run clone",
       [](SessionHost& host, fs::path& place, fs::path& bulk) {
         build_ignored(host);
         const records::Value opened = host.open();
         place = str(opened, "worktree");
         bulk = many_files(place / "build");
         return std::vector<std::string>{"session", "close", str(opened, "token")};
       },
       {{}}},
      {"retire-finished of a landed session's run root",
       [](SessionHost& host, fs::path& place, fs::path& bulk) {
         place = landed_run_root(host, [&](const fs::path& wt) { bulk = many_files(wt.parent_path() / "logs"); });
         return std::vector<std::string>{"retire-finished"};
       },
       {{}, {"session", "open", "WORK"}}},
  };
}

std::size_t entries_below(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

class KilledDeletion : public ::testing::TestWithParam<std::size_t> {};

// The removal killed half way through deleting the place: the place was out of its family by
// then, never half there, and what finishes a cut-short removal deletes what is left of it.
TEST_P(KilledDeletion, ThePlaceIsNeverHalfThereAndTheNextPassFinishesIt) {
  const DeletionRow row = deletion_rows().at(GetParam());
  SessionHost host;
  fs::path place;
  fs::path bulk;
  const std::vector<std::string> command = row.lay(host, place, bulk);
  const fs::path family = place.parent_path();
  const std::size_t before = entries_below(place);
  platform::Child child = started(host, command);
  // Caught once the deletion began: the place out of its family, or some of its files gone
  // (looked at a few at a time, or the deletion would outrun the looking).
  auto deleting = [&] {
    if (has_leftovers(family)) return true;
    for (int i = 0; i < kManyFiles; i += kManyFiles / 8)
      if (!fs::exists(bulk / ("o" + std::to_string(i)))) return true;
    return false;
  };
  if (!killed_once(child, deleting)) GTEST_SKIP() << "the removal ended before it could be caught deleting";
  EXPECT_TRUE(!fs::exists(place) || entries_below(place) == before) << "the place was left half deleted";
  for (std::vector<std::string> args : row.again) {
    if (args.empty()) args = command;
    for (auto& a : args)
      if (a == "WORK") a = host.work.string();
    CmdResult again = host.korvel(args);
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  }
  EXPECT_FALSE(fs::exists(place));
  EXPECT_FALSE(has_leftovers(family));
}

INSTANTIATE_TEST_SUITE_P(Rows, KilledDeletion, ::testing::Range<std::size_t>(0, deletion_rows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name = deletion_rows().at(info.param).name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace killed_removal
}  // namespace korvel::app
