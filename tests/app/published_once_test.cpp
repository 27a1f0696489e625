// A session's work is published once however its publications meet, through the built program
// with the gh double as the host: a second publication while one runs is refused; a git that times
// out ends its hooks; the texts a change request is given reach the host whole and print safely.

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "support/command_world.hpp"
#include "workspace/session_store.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using records::Value;
using test_support::CmdResult;
using test_support::git;
using test_support::write_file;

class PublishedOnce : public test_support::CommandWorld {
 protected:
  void SetUp() override {
    build_world({.hosted_origin = true});
    quick_checks();
  }
  void rules(const std::string& policy) const { write_rules(policy); }
  workspace::Record session(const std::string& token, const std::string& branch) { return stored_session(token, branch); }
};

const std::vector<std::string> kRollupRead = {"--json", "headRefOid,statusCheckRollup"};

// Whether the process ends (is gone, or only a zombie left) within `limit`.
bool ends_within(const std::string& pid, std::chrono::seconds limit) {
  auto gone = [&] {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const auto state = text.find(") ");
    return state != std::string::npos && text[state + 2] == 'Z';
  };
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!gone() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return gone();
}

std::vector<std::string> rollup_view(const std::string& number) {
  std::vector<std::string> call = {"pr", "view", number, "--repo", "o/n"};
  call.insert(call.end(), kRollupRead.begin(), kRollupRead.end());
  return call;
}

// Two publications of one session at once: the second is refused, naming the first, and touches
// nothing; once the first is gone, publishing again lands the work once.
TEST_F(PublishedOnce, OneSessionIsPublishedByOneProcessAtATime) {
  for (const std::string policy : {"change-direct", "change-auto"}) {
    SCOPED_TRACE(policy);
    rules("{publication: " + policy + ", approvals: none, drafts: {disabled: true}}");
    const std::string token = policy == "change-direct" ? "s-00000000d001" : "s-00000000d002";
    const std::string branch = "once-" + policy;
    session(token, branch);
    const std::string before = rev(bare, "refs/heads/main");
    const std::string number = next_pull_number();
    platform::Child first = started_until_asked({"publish", token, "--term-scope-empty"}, rollup_view(number));

    CmdResult second = korvel({"publish", token, "--term-scope-empty"});
    EXPECT_EQ(second.exit_code, 2) << second.out << second.err;
    EXPECT_EQ(second.err.rfind("korvel: invalid input: session " + token +
                                   " is being published by another korvel process (pid=" + std::to_string(first.pid()) +
                                   "), and one process publishes a session at a time; nothing was done here",
                               0),
              0u)
        << second.err;
    EXPECT_EQ(pulls_of(branch), 1);

    first.kill_and_wait();
    gh.clear_scripts();
    CmdResult again = korvel({"publish", token});
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_EQ(again.out.rfind("merged at https://github.com/o/n/pull/" + number, 0), 0u) << again.out;
    EXPECT_EQ(pulls_of(branch), 1);
    EXPECT_EQ(landed_since(before), std::vector<std::string>{"feat: " + branch + " (#" + number + ")"});
  }
}

// A session is not closed under its publication: the close is refused, naming the publishing
// process, and leaves the worktree the publication works in; once that has ended, the work is
// published again and the session closes.
TEST_F(PublishedOnce, ASessionIsNotClosedWhileItIsPublished) {
  for (const std::string policy : {"change-direct", "change-auto"}) {
    SCOPED_TRACE(policy);
    rules("{publication: " + policy + ", approvals: none, drafts: {disabled: true}}");
    const std::string token = policy == "change-direct" ? "s-00000000c001" : "s-00000000c002";
    const std::string branch = "closed-under-" + policy;
    const workspace::Record record = session(token, branch);
    const std::string before = rev(bare, "refs/heads/main");
    const std::string number = next_pull_number();
    platform::Child first = started_until_asked({"publish", token, "--term-scope-empty"}, rollup_view(number));

    CmdResult closed = korvel({"session", "close", token});
    EXPECT_EQ(closed.exit_code, 2) << closed.out << closed.err;
    EXPECT_EQ(closed.err.rfind("korvel: invalid input: session " + token +
                                   " is being published by another korvel process (pid=" + std::to_string(first.pid()) +
                                   "), and a session is not closed under its publication; nothing was done here",
                               0),
              0u)
        << closed.err;
    EXPECT_TRUE(fs::is_directory(record.worktree)) << "the close took the worktree from under the publication";

    first.kill_and_wait();
    gh.clear_scripts();
    CmdResult again = korvel({"publish", token});
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_EQ(landed_since(before), std::vector<std::string>{"feat: " + branch + " (#" + number + ")"});
    CmdResult closed_after = korvel({"session", "close", token});
    EXPECT_EQ(closed_after.exit_code, 0) << closed_after.out << closed_after.err;
  }
}

// Stopped by a signal sent to its own pid while gh runs (a supervisor's time-out, an interrupt),
// the program takes gh with it: what the caller meant to cancel does not happen moments later.
TEST_F(PublishedOnce, StoppedWhileGhRunsTheProgramTakesGhWithIt) {
  rules("{publication: change-direct, approvals: none, drafts: {disabled: true}}");
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    const std::string token = sig == SIGTERM ? "s-00000000e001" : "s-00000000e002";
    session(token, "stopped-by-" + std::to_string(sig));
    // gh as the double, each run's pid written down first (exec keeps it).
    const fs::path pids = dir.path() / ("gh-" + std::to_string(sig) + ".pids");
    const fs::path wrapper = dir.path() / "gh-noting-its-pid";
    write_file(wrapper, "#!/bin/sh\necho $$ >> '" + pids.string() + "'\nexec '" + gh.program().string() + "' \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    env["KORVEL_GH"] = wrapper.string();
    platform::Child first =
        started_until_asked({"publish", token, "--term-scope-empty"}, rollup_view(next_pull_number()));

    ASSERT_EQ(::kill(first.pid(), sig), 0);
    ASSERT_TRUE(first.wait_for(std::chrono::seconds(20))) << "the program did not stop";
    std::istringstream noted(test_support::read_file(pids));
    std::string last, line;
    while (std::getline(noted, line))
      if (!line.empty()) last = line;
    ASSERT_FALSE(last.empty()) << "gh never ran";
    EXPECT_TRUE(ends_within(last, std::chrono::seconds(10))) << "gh (pid " << last << ") runs on after the program stopped";
    gh.clear_scripts();
  }
}

// A publication killed outright while its git fetches takes that git with it: no orphan moves
// the references a retry works on after the retry has taken them up.
TEST_F(PublishedOnce, AKilledPublicationLeavesNoGitRunning) {
  rules("{publication: local-direct, approvals: none}");
  const std::string token = "s-00000000f001";
  session(token, "killed-mid-fetch");
  const fs::path noted = dir.path() / "fetch.pid";
  test_support::git_first_on_path(dir.path() / "bin",
                                  "#!/bin/sh\ncase \" $* \" in\n  *' fetch '*)\n    if [ ! -e '" + noted.string() +
                                      "' ]; then echo $$ > '" + noted.string() + "'; sleep 30; fi ;;\nesac\nexec '" +
                                      test_support::real_git() + "' \"$@\"\n",
                                  env);
  platform::Child first =
      started_until({"publish", token, "--term-scope-empty"}, [&] { return fs::exists(noted); });
  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  first.wait();
  std::string pid;
  const auto read_until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((pid = test_support::read_file(noted)).find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() < read_until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pid = pid.substr(0, pid.find('\n'));
  ASSERT_FALSE(pid.empty());
  const bool ended = ends_within(pid, std::chrono::seconds(10));
  EXPECT_TRUE(ended) << "the publication's git fetch (pid " << pid << ") runs on after it was killed";
  if (!ended) ::kill(std::stoi(pid), SIGKILL);
}

// Publications of one branch at once: the one that comes second waits for the first, which lands
// the work, and then answers that nothing is left to publish; the work lands once.
TEST_F(PublishedOnce, OneBranchIsPublishedByOneProcessAtATime) {
  const fs::path bin = dir.path() / "bin";
  for (const std::string policy : {"change-direct", "change-auto", "local-direct"}) {
    SCOPED_TRACE(policy);
    rules("{publication: " + policy + ", approvals: none, drafts: {disabled: true}}");
    const std::string branch = "raced-" + policy;
    git(work, {"checkout", "-q", "-b", branch, "main"});
    write_file(work / (branch + ".txt"), branch + "\n");
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", "feat: " + branch});
    git(work, {"checkout", "-q", "main"});
    const std::string before = rev(bare, "refs/heads/main");
    const std::string number = next_pull_number();
    // The first publication stops before its first push until it is let go.
    const fs::path held = dir.path() / ("held-" + policy), go = dir.path() / ("go-" + policy);
    test_support::git_first_on_path(bin,
                                    "#!/bin/sh\ncase \" $* \" in\n  *' push '*)\n    if [ ! -e '" + held.string() +
                                        "' ]; then touch '" + held.string() + "'; while [ ! -e '" + go.string() +
                                        "' ]; do sleep 0.05; done; fi ;;\nesac\nexec '" + test_support::real_git() +
                                        "' \"$@\"\n",
                                    env);
    const std::vector<std::string> args = {"publish-branch", branch, "--repo", work.string(), "--term-scope-empty"};
    auto first = std::async(std::launch::async, [&] { return korvel(args); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(held) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(held)) << "the first publication never pushed";
    auto second = std::async(std::launch::async, [&] { return korvel(args); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    write_file(go, "");
    const CmdResult one = first.get(), two = second.get();

    EXPECT_EQ(one.exit_code, 0) << one.out << one.err;
    EXPECT_EQ(one.out.rfind("merged at ", 0), 0u) << one.out;
    EXPECT_EQ(two.exit_code, 0) << two.out << two.err;
    EXPECT_EQ(two.out.rfind("nothing to publish", 0), 0u) << two.out << two.err;
    const std::string subject = policy == "local-direct" ? "feat: " + branch : "feat: " + branch + " (#" + number + ")";
    EXPECT_EQ(landed_since(before), std::vector<std::string>{subject});
    if (policy != "local-direct") {
      EXPECT_EQ(pulls_of(branch), 1);
    }
  }
}

// A git whose pre-push hook hangs is ended at its time limit with the hook and what it started:
// nothing of the hook runs on after the publication has failed.
TEST_F(PublishedOnce, AGitThatTimesOutEndsItsHooksWithIt) {
  rules("{publication: local-direct, approvals: none}");
  const fs::path hooks = dir.path() / "hooks";
  const fs::path pid_file = dir.path() / "hook.pid", finished = dir.path() / "hook.finished";
  write_file(hooks / "pre-push", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nsleep 30\ntouch '" +
                                     finished.string() + "'\n");
  fs::permissions(hooks / "pre-push", fs::perms::owner_all, fs::perm_options::add);
  git(work, {"config", "core.hooksPath", hooks.string()});
  git(work, {"checkout", "-q", "-b", "timed", "main"});
  write_file(work / "timed.txt", "timed\n");
  git(work, {"add", "-A"});
  git(work, {"commit", "-q", "-m", "feat: timed"});
  git(work, {"checkout", "-q", "main"});
  const std::string before = rev(bare, "refs/heads/main");
  env["KORVEL_GIT_HOOK_TIMEOUT"] = "2";

  CmdResult r = korvel({"publish-branch", "timed", "--repo", work.string(), "--term-scope-empty"});
  EXPECT_NE(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("timed out after"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("KORVEL_GIT_HOOK_TIMEOUT"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(finished)) << "the hook ran on after its git was ended";
  ASSERT_TRUE(fs::exists(pid_file)) << "the hook ran";
  const pid_t hook = std::stoi(test_support::read_file(pid_file));
  EXPECT_TRUE(ends_within(std::to_string(hook), std::chrono::seconds(20))) << "the hook's process " << hook << " outlived its git";
  EXPECT_EQ(rev(bare, "refs/heads/main"), before);
}

// Texts a change request is given: a body longer than one argument may be goes to gh whole, and
// a title with a terminal control character is refused before anything is pushed.
TEST_F(PublishedOnce, ALongBodyIsPublishedAndAControlCharacterInATitleIsRefused) {
  rules("{publication: change-open, approvals: none, drafts: {disabled: true}}");
  session("s-00000000d010", "long-body");
  std::string body;
  while (body.size() < 200 * 1024) body += "A line of the description, " + std::to_string(body.size()) + ".\n";
  write_file(dir.path() / "body.md", body);
  CmdResult opened = korvel({"publish", "s-00000000d010", "--body-file", (dir.path() / "body.md").string(),
                             "--term-scope-empty"});
  EXPECT_EQ(opened.exit_code, 0) << opened.out << opened.err;
  EXPECT_EQ(opened.out.rfind("change request open at https://github.com/o/n/pull/", 0), 0u) << opened.out;
  const Value pull = pull_of("long-body");
  ASSERT_TRUE(pull.find("body")) << records::to_compact(pull);
  EXPECT_EQ(pull.find("body")->as_string().size(), body.size());
  EXPECT_EQ(pull.find("body")->as_string() == body, true);

  session("s-00000000d011", "control");
  for (const std::string title : {"feat: \x1b]0;owned\x07 title", "feat: \x1b[2J", "feat: back\bspace",
                                  "feat: \xc2\x9b" "31m"}) {
    SCOPED_TRACE(title);
    CmdResult refused = korvel({"publish", "s-00000000d011", "--title", title, "--term-scope-empty"});
    EXPECT_EQ(refused.exit_code, 2) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("the explicit title holds the control character U+"), std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.err.find('\x1b'), std::string::npos) << "the refusal prints no control character";
    EXPECT_EQ(rev(bare, "refs/heads/control"), "") << "nothing was pushed";
  }
}

// A gh whose version or signed-in user does not parse is no working host: the publication stops
// before anything is pushed, and garbage is never recorded as an author.
TEST_F(PublishedOnce, AGhThatAnswersGarbageIsAMissingPrerequisite) {
  rules("{publication: change-open, approvals: none, drafts: {disabled: true}}");
  struct Case {
    std::string what;
    std::vector<std::string> call;
    std::string out;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"a version that is not one", {"--version"}, "[[[[\n", "gh --version answered \"[[[[\", which names no gh release"},
      {"no version at all", {"--version"}, "", "gh --version answered nothing, which names no gh release"},
      {"a login that is not one", {"api", "user", "--jq", ".login"}, "{\"message\": \"Bad credentials\"}\n",
       "which is no GitHub login"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string token = "s-00000000d0a" + std::to_string(n);
    const std::string branch = "garbage-" + std::to_string(n++);
    session(token, branch);
    gh.clear_scripts();
    gh.script(c.call, 0, c.out);
    CmdResult r = korvel({"publish", token, "--term-scope-empty"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Nothing was pushed and nothing landed"), std::string::npos) << r.err;
    EXPECT_EQ(rev(bare, "refs/heads/" + branch), "") << "nothing was pushed";
    EXPECT_EQ(pulls_of(branch), 0);
  }
  gh.clear_scripts();
}

// What the host holds is shown, not acted on: `change show` escapes control characters in a
// change request's title and body.
TEST_F(PublishedOnce, ChangeShowEscapesControlCharacters) {
  rules("{publication: change-open, approvals: none, drafts: {disabled: true}}");
  session("s-00000000d012", "shown");
  CmdResult opened = korvel({"publish", "s-00000000d012", "--term-scope-empty"});
  ASSERT_EQ(opened.exit_code, 0) << opened.out << opened.err;
  gh.reload();
  for (Value& pull : gh.hosted("o/n").find("pulls")->as_array()) {
    if (pull.find("head")->as_string() != "shown") continue;
    pull.set("title", Value("feat: \x1b]0;owned\x07 shown"));
    pull.set("body", Value("first\tline \x1b[31mred\n\x1b[2Jsecond"));
  }
  gh.save();
  CmdResult shown = korvel({"change", "show", "s-00000000d012"});
  ASSERT_EQ(shown.exit_code, 0) << shown.out << shown.err;
  EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find('\x07'), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("title: feat: \\u{1b}]0;owned\\u{7} shown\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("  first\tline \\u{1b}[31mred\n  \\u{1b}[2Jsecond\n"), std::string::npos) << shown.out;
}

}  // namespace
}  // namespace korvel::app
