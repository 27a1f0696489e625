// A session is its agent's until the agent closes it, the way agents that call tools work: each
// command in a fresh shell that exits at once (so the owner recorded at open is gone), the home
// reached by whatever spelling their harness gives. Through the built program.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/session_host.hpp"
#include "records/json.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::SessionHost;
using test_support::str;

// An agent's process working in a directory (`sleep`, started there), ended with the test.
class Worker {
 public:
  explicit Worker(const fs::path& dir) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      ::execlp("sleep", "sleep", "900", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until exec has run, the child is this test's copy and stands where this test stands.
    for (int i = 0; i < 200; ++i) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec).filename() == "sleep") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Worker() { stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class SessionInUse : public ::testing::Test {
 protected:
  void SetUp() override {
    host.env["KORVEL_POOL"] = "1";
    host.env["KORVEL_OVERFLOW"] = "1";
  }

  // The command run as an agent runs it: in a shell that exits as soon as it returns.
  CmdResult fresh_shell(std::vector<std::string> args, const std::map<std::string, std::optional<std::string>>& env) {
    std::vector<std::string> argv{"bash", "-c", "\"$0\" \"$@\"; exit $?", KORVEL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run(argv, {}, env);
  }
  CmdResult fresh_shell(std::vector<std::string> args) { return fresh_shell(std::move(args), host.env); }

  records::Value open(std::vector<std::string> more = {}) {
    std::vector<std::string> args{"session", "open", host.work.string()};
    args.insert(args.end(), more.begin(), more.end());
    CmdResult r = fresh_shell(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto v = records::parse_json(r.out);
    EXPECT_TRUE(v.ok()) << r.out;
    return v.ok() ? *v : records::Value();
  }

  SessionHost host;
};

TEST_F(SessionInUse, AnOpenSessionWorkedInFromAnExitedShellIsNeitherForgottenNorHandedOn) {
  const records::Value first = open();
  const std::string token = str(first, "token");
  const fs::path worktree = str(first, "worktree");
  ASSERT_FALSE(token.empty());
  Worker agent(worktree);

  // Listed, though the shell that opened it is gone.
  CmdResult holders = fresh_shell({"session", "holders", host.work.string()});
  ASSERT_EQ(holders.exit_code, 0) << holders.err;
  EXPECT_EQ(holders.out.rfind(token + "\topen\t", 0), 0u) << holders.out;

  CmdResult swept = fresh_shell({"sweep", "--min-age-hours", "0"});
  ASSERT_EQ(swept.exit_code, 0) << swept.err;
  EXPECT_TRUE(fs::exists(host.record_path(token))) << swept.out;

  // The second agent is not put in the first one's worktree.
  const records::Value second = open();
  EXPECT_FALSE(str(second, "worktree").empty());
  EXPECT_NE(str(second, "worktree"), worktree.string());
  EXPECT_EQ(str(host.record(token), "state"), "open");

  // Once nothing works in it and it has gone unused past the floor, it is reclaimed.
  agent.stop();
  CmdResult later = fresh_shell({"sweep", "--min-age-hours", "0"});
  ASSERT_EQ(later.exit_code, 0) << later.err;
  EXPECT_FALSE(fs::exists(host.record_path(token))) << later.out;
}

// The session of an agent whose shell is gone (or who crashed) is judged once: while it is in use
// (here: used moments ago), `session holders` and `status` call it live and `recoverable` keeps
// its branch as held by a live session; once idle past the floor, all of them let it go.
TEST_F(SessionInUse, EveryReaderJudgesAnExitedShellsSessionAlike) {
  const records::Value opened = open();
  const std::string token = str(opened, "token");
  const fs::path worktree = str(opened, "worktree");
  ASSERT_FALSE(token.empty());
  test_support::write_file(worktree / "work.txt", "work\n");
  test_support::git(worktree, {"add", "work.txt"});
  test_support::git(worktree, {"commit", "-q", "-m", "work in progress"});

  CmdResult holders = fresh_shell({"session", "holders", host.work.string()});
  ASSERT_EQ(holders.exit_code, 0) << holders.err;
  EXPECT_EQ(holders.out.rfind(token + "\topen\tlive\t", 0), 0u) << holders.out;
  CmdResult status = fresh_shell({"status", token, "--json"});
  auto said = records::parse_json(status.out);
  ASSERT_TRUE(said.ok()) << status.out << status.err;
  const records::Value* session = said->find("session");
  ASSERT_TRUE(session) << status.out;
  EXPECT_EQ(str(*session, "liveness"), "live") << status.out;
  CmdResult kept = fresh_shell({"recoverable"});
  ASSERT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_NE(kept.out.find("Kept: keep / held-by-live-session"), std::string::npos) << kept.out;

  test_support::age_session(host.home.path(), token, std::chrono::hours(25));
  status = fresh_shell({"status", token, "--json"});
  said = records::parse_json(status.out);
  ASSERT_TRUE(said.ok()) << status.out << status.err;
  session = said->find("session");
  ASSERT_TRUE(session) << status.out;
  EXPECT_EQ(str(*session, "liveness"), "stale") << status.out;
  kept = fresh_shell({"recoverable"});
  ASSERT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_EQ(kept.out.find("held-by-live-session"), std::string::npos) << kept.out;
}

TEST_F(SessionInUse, AResumeOfASessionAnotherAgentWorksInRefusesNamingItsHolder) {
  test_support::git(host.work, {"branch", "topic"});
  test_support::git(host.work, {"push", "-q", "origin", "topic"});
  const records::Value first = open({"--branch", "topic"});
  const std::string token = str(first, "token");
  Worker agent(str(first, "worktree"));

  CmdResult again = fresh_shell({"session", "open", host.work.string(), "--branch", "topic"});
  EXPECT_NE(again.exit_code, 0) << again.out;
  EXPECT_NE(again.err.find("session \"" + token + "\" on \"topic\" is in use: process " +
                           std::to_string(agent.pid()) + " works in it"),
            std::string::npos)
      << again.err;
  const records::Value record = host.record(token);
  EXPECT_EQ(str(record, "state"), "open");
}

// Two agents asking for one branch, each command from a shell that exits at once: the second is
// told the session is in use, as the janitor is, and neither its record nor its half-done work
// is taken over. Once it has gone unused past the floor, it is taken up as an abandoned one.
TEST_F(SessionInUse, TwoAgentsAskingOneBranchFromFreshShellsAreNotGivenOneSession) {
  test_support::git(host.work, {"branch", "topic"});
  test_support::git(host.work, {"push", "-q", "origin", "topic"});
  const records::Value first = open({"--branch", "topic"});
  const std::string token = str(first, "token");
  const fs::path worktree = str(first, "worktree");
  test_support::write_file(worktree / "half-done.txt", "the first agent's work in progress\n");
  const std::string tip = test_support::rev_of(worktree, "HEAD");
  const std::string owner = records::to_compact(*host.record(token).find("owner_pid"));
  const std::size_t events = host.events(token).size();

  CmdResult holders = fresh_shell({"session", "holders", host.work.string()});
  ASSERT_EQ(holders.exit_code, 0) << holders.err;
  EXPECT_EQ(holders.out.rfind(token + "\topen\t", 0), 0u) << holders.out;
  CmdResult second = fresh_shell({"session", "open", host.work.string(), "--branch", "topic"});
  EXPECT_EQ(second.exit_code, 2) << second.out;
  EXPECT_NE(second.err.find("session \"" + token + "\" on \"topic\" is in use: it was used "), std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find(" ago. It stays its agent's until that agent closes it"), std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find("`korvel session adopt " + token + "`"), std::string::npos) << second.err;
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(test_support::rev_of(worktree, "HEAD"), tip);
  EXPECT_TRUE(fs::exists(worktree / "half-done.txt"));
  EXPECT_EQ(test_support::git_line(worktree, {"status", "--porcelain"}), "?? half-done.txt");
  EXPECT_EQ(records::to_compact(*host.record(token).find("owner_pid")), owner);
  EXPECT_EQ(host.events(token).size(), events);

  test_support::age_session(host.home.path(), token, std::chrono::hours(25));
  CmdResult resumed = fresh_shell({"session", "open", host.work.string(), "--branch", "topic"});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  auto answer = records::parse_json(resumed.out);
  ASSERT_TRUE(answer.ok()) << resumed.out;
  EXPECT_EQ(str(*answer, "token"), token);
}

TEST_F(SessionInUse, AClosedSessionWhoseOwnerStillRunsIsNotForgotten) {
  // A launcher that opens and closes a session and goes on running.
  const fs::path out = host.home.path() / "opened.json";
  std::vector<std::string> argv{
      "bash", "-c",
      "\"$0\" session open \"$1\" >\"$2\" && \"$0\" session close \"$(sed -n "
      "'s/.*\"token\":\"\\([^\"]*\\)\".*/\\1/p' \"$2\")\" >/dev/null && exec sleep 900",
      KORVEL_BINARY, host.work.string(), out.string()};
  pid_t launcher = ::fork();
  if (launcher == 0) {
    for (const auto& [k, v] : host.env) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execvp(raw[0], raw.data());
    ::_exit(127);
  }
  std::string token;
  for (int i = 0; i < 600 && token.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(launcher) + "/exe", ec).filename() != "sleep") continue;
    auto v = records::parse_json(test_support::read_file(out));
    if (v.ok()) token = str(*v, "token");
  }
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(str(host.record(token), "state"), "closed");

  CmdResult swept = fresh_shell({"sweep", "--min-age-hours", "0"});
  EXPECT_EQ(swept.exit_code, 0) << swept.err;
  EXPECT_TRUE(fs::exists(host.record_path(token))) << swept.out;

  ::kill(launcher, SIGKILL);
  ::waitpid(launcher, nullptr, 0);
  CmdResult later = fresh_shell({"sweep", "--min-age-hours", "0"});
  EXPECT_EQ(later.exit_code, 0) << later.err;
  EXPECT_FALSE(fs::exists(host.record_path(token))) << later.out;
}

// Where a session on a landed branch is placed: a pool slot, or a run root of its own.
struct Placement {
  const char* name;
  const char* pool;    // KORVEL_POOL
  const char* family;  // the directory the run root lies in
};

class LandedSessionInUse : public SessionInUse, public ::testing::WithParamInterface<Placement> {
 protected:
  void SetUp() override {
    SessionInUse::SetUp();
    host.env["KORVEL_POOL"] = GetParam().pool;
    // `topic` on the origin, landed on its main by a squash as a host lands it; the checkout
    // keeps no copy of it.
    host.land_topic_by_squash("topic.txt", "topic\n");
    tip = test_support::rev_of(host.repo.origin, "refs/heads/topic");

    const records::Value opened = open({"--branch", "topic"});
    token = str(opened, "token");
    worktree = str(opened, "worktree");
    run_root = worktree.parent_path();
  }

  std::string tip;
  std::string token;
  fs::path worktree;
  fs::path run_root;
};

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST_P(LandedSessionInUse, AnOpenSessionFromAnExitedShellKeepsItsLandedBranchAndItsPlace) {
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(run_root.parent_path().filename(), GetParam().family) << run_root;

  CmdResult holders = fresh_shell({"session", "holders", host.work.string()});
  ASSERT_EQ(holders.exit_code, 0) << holders.err;
  EXPECT_EQ(holders.out.rfind(token + "\topen\t", 0), 0u) << holders.out;

  CmdResult r = fresh_shell({"retire-finished"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(first_line(r.out), "retired 0 finished branch(es), kept 1.") << r.out;
  EXPECT_NE(r.out.find("\n  session " + token + " is in use: it was used "), std::string::npos) << r.out;
  EXPECT_EQ(test_support::rev_of(host.repo.origin, "refs/heads/topic"), tip) << r.out;
  EXPECT_EQ(test_support::git_line(worktree, {"symbolic-ref", "--short", "HEAD"}), "topic") << r.out;
  EXPECT_TRUE(fs::exists(run_root / "clone")) << r.out;
  EXPECT_EQ(str(host.record(token), "state"), "open");
}

// A crashed agent's session, idle past the age floor and holding nothing, is still reclaimed.
TEST_P(LandedSessionInUse, AnOpenSessionIdlePastTheFloorIsReclaimed) {
  ASSERT_FALSE(token.empty());
  test_support::age_session(host.home.path(), token, std::chrono::hours(25));

  CmdResult holders = fresh_shell({"session", "holders", host.work.string()});
  ASSERT_EQ(holders.exit_code, 0) << holders.err;
  EXPECT_EQ(holders.out, "");

  CmdResult r = fresh_shell({"retire-finished"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(first_line(r.out), "retired 1 finished branch(es), kept 0.") << r.out;
  EXPECT_EQ(test_support::rev_of(host.repo.origin, "refs/heads/topic"), "") << r.out;
  EXPECT_NE(r.out.find("\n  closed session " + token), std::string::npos) << r.out;
  EXPECT_EQ(str(host.record(token), "state"), "closed");
  const std::string placed = GetParam().family == std::string("pool") ? "returned slot " : "removed run root ";
  EXPECT_NE(r.out.find("\n  " + placed + run_root.string() + "\n"), std::string::npos) << r.out;
  if (GetParam().family == std::string("runs")) {
    EXPECT_FALSE(fs::exists(run_root));
  } else {
    EXPECT_NE(test_support::git_result(worktree, {"symbolic-ref", "-q", "HEAD"}).exit_code, 0) << "still on topic";
  }
}

INSTANTIATE_TEST_SUITE_P(Placements, LandedSessionInUse,
                         ::testing::Values(Placement{"slot", "1", "pool"}, Placement{"run_root", "0", "runs"}),
                         [](const auto& info) { return std::string(info.param.name); });

// One home under two spellings: through a link to it, and with ".." in it.
TEST_F(SessionInUse, OneHomeUnderTwoSpellingsIsOnePlace) {
  const fs::path real = host.home.path();
  const fs::path link = real.parent_path() / (real.filename().string() + "-link");
  fs::create_directory_symlink(real, link);
  struct Unlink {
    fs::path p;
    ~Unlink() { fs::remove(p); }
  } unlink{link};
  auto spelled = [&](const fs::path& home) {
    auto env = host.env;
    env["KORVEL_HOME"] = home.string();
    return env;
  };
  const auto via_link = spelled(link);
  const auto via_dots = spelled(real / "sessions" / "..");
  fs::create_directories(real / "sessions");

  // Opened under one spelling by an agent that works in it: a slot, and the overflow's run root.
  std::vector<records::Value> opened;
  for (int i = 0; i < 2; ++i) {
    CmdResult r = fresh_shell({"session", "open", host.work.string()}, via_link);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto v = records::parse_json(r.out);
    ASSERT_TRUE(v.ok()) << r.out;
    opened.push_back(*v);
  }
  const fs::path slot_root = fs::path(str(opened[0], "worktree")).parent_path();
  const fs::path run_root = fs::path(str(opened[1], "worktree")).parent_path();
  ASSERT_TRUE(fs::exists(slot_root / "slot.json")) << slot_root;
  ASSERT_EQ(run_root.parent_path().filename(), "runs") << run_root;

  // Judged under the other spelling: the slot is kept, the overflow's run root not taken for
  // abandoned by the next open, and the records are kept by the sweep.
  CmdResult pruned = fresh_shell({"pool", "prune", host.work.string()}, via_dots);
  ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
  EXPECT_EQ(pruned.out.find("removed"), std::string::npos) << pruned.out;
  EXPECT_TRUE(fs::is_directory(slot_root / "worktree"));

  auto env = via_dots;
  env["KORVEL_OVERFLOW"] = "2";
  CmdResult third = fresh_shell({"session", "open", host.work.string()}, env);
  ASSERT_EQ(third.exit_code, 0) << third.err;
  EXPECT_TRUE(fs::is_directory(run_root / "worktree"));
  for (const auto& v : opened) EXPECT_EQ(str(host.record(str(v, "token")), "state"), "open");
}

}  // namespace
}  // namespace korvel::app
