// The host's questions per command: each of status, change show, change standings and publish asks
// the host each question at most once, whatever else it asks, through the built program and the
// gh double, for a session whose work is published as a change request.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "records/json.hpp"
#include "support/command_world.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::write_file;

std::string words(const std::vector<std::string>& call) {
  std::string s;
  for (const auto& w : call) s += (s.empty() ? "" : " ") + w;
  return s;
}

// Every call the double logged since the last clear that it was asked more than once.
std::vector<std::string> repeated(const test_support::GhDouble& gh) {
  std::map<std::vector<std::string>, int> asked;
  for (const auto& call : gh.calls()) ++asked[call];
  std::vector<std::string> out;
  for (const auto& [call, times] : asked)
    if (times > 1) out.push_back(std::to_string(times) + "x " + words(call));
  return out;
}

// Under each change-request policy: a session's work published, then its status, its change
// request shown, and its standings read.
TEST(GhCalls, EachCommandAsksTheHostEachQuestionOnce) {
  for (const std::string policy : {"change-open", "change-auto", "change-direct"}) {
    SCOPED_TRACE(policy);
    test_support::HostedWorld w;
    w.build_world({.hosted_origin = true});
    w.quick_checks();
    w.write_rules("{publication: " + policy + ", approvals: none, drafts: {disabled: true}}");
    CmdResult opened = w.korvel({"session", "open", w.work.string()});
    ASSERT_EQ(opened.exit_code, 0) << opened.err;
    auto answer = records::parse_json(opened.out);
    ASSERT_TRUE(answer.ok()) << opened.out;
    const std::string token = answer->find("token")->as_string();
    const fs::path worktree(answer->find("worktree")->as_string());
    write_file(worktree / "feature.txt", "feature\n");
    git(worktree, {"add", "-A"});
    git(worktree, {"commit", "-q", "-m", "feat: one feature"});

    struct Step {
      std::string what;
      std::vector<std::string> args;
    };
    const std::vector<Step> steps = {
        {"publish", {"publish", token}},
        {"status", {"status", token, "--json"}},
        {"change show", {"change", "show", token, "--json"}},
        {"change standings",
         {"change", "standings", w.identity, "--root", "main", "--change", "https://github.com/o/n/pull/1", "--json"}},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      w.gh.clear_calls();
      CmdResult r = w.korvel(step.args);
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_FALSE(w.gh.calls().empty());
      std::string all;
      for (const auto& call : w.gh.calls()) all += words(call) + "\n";
      EXPECT_EQ(repeated(w.gh), std::vector<std::string>{}) << all;
    }
  }
}

}  // namespace
}  // namespace korvel::app
