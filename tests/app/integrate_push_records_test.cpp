// What a pushing integration train journals: the push with its output, and the pre-push gate
// when the checkout has a hook git runs.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/session_host.hpp"
#include "publish/journal_lines.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::SessionHost;
using test_support::write_file;

class IntegratePushRecords : public ::testing::Test {
 protected:
  SessionHost host;

  void SetUp() override {
    write_file(host.home.path() / "rules.yml",
               "version: 4\ndefault: {publication: local-direct, approvals: none}\nrules: []\n");
    git(host.work, {"checkout", "-q", "-b", "p1", "main"});
    write_file(host.work / "p1.txt", "one\n");
    git(host.work, {"add", "-A"});
    git(host.work, {"commit", "-q", "-m", "feat: one"});
    git(host.work, {"checkout", "-q", "main"});
  }
  void pre_push_hook(const std::string& body) const {
    const fs::path hook = host.work / ".git" / "hooks" / "pre-push";
    fs::create_directories(hook.parent_path());
    write_file(hook, "#!/bin/sh\n" + body);
    ::chmod(hook.c_str(), 0755);
  }
  CmdResult integrate() const {
    return test_support::run({KORVEL_BINARY, "integrate", "p1", "--push"}, host.work, host.env);
  }
  std::vector<journal::Envelope> events(std::string_view kind) const {
    std::vector<journal::Envelope> out;
    for (const auto& file : fs::directory_iterator(host.home.path() / "streams"))
      for (auto& e : test_support::records_of_kind(file.path(), kind)) out.push_back(std::move(e));
    return out;
  }
};

TEST_F(IntegratePushRecords, AnAcceptedPushRecordsItsGateAndItsOutput) {
  pre_push_hook("echo checked by the hook >&2\nexit 0\n");
  CmdResult r = integrate();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto gates = events("gate-run");
  ASSERT_EQ(gates.size(), 1u);
  EXPECT_EQ(gates[0].payload.find("gate")->as_string(), "pre-push");
  EXPECT_EQ(gates[0].payload.find("verdict")->as_string(), "passed");
  EXPECT_EQ(gates[0].phase, records::Phase::Integrate);
  auto pushes = events("push");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_TRUE(pushes[0].payload.find("accepted")->as_bool());
  EXPECT_EQ(pushes[0].payload.find("branch")->as_string(), "main");
  EXPECT_NE(pushes[0].payload.find("output")->as_string().find("checked by the hook"), std::string::npos);
  EXPECT_EQ(pushes[0].artifacts.size(), 1u);
}

TEST_F(IntegratePushRecords, ARefusingHookIsAFailedGate) {
  pre_push_hook("exit 1\n");
  CmdResult r = integrate();
  EXPECT_NE(r.exit_code, 0);
  auto gates = events("gate-run");
  ASSERT_EQ(gates.size(), 1u);
  EXPECT_EQ(gates[0].payload.find("verdict")->as_string(), "failed");
  auto pushes = events("push");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_FALSE(pushes[0].payload.find("accepted")->as_bool());
}

TEST_F(IntegratePushRecords, AHookGitWouldNotRunRecordsNoGate) {
  pre_push_hook("exit 1\n");
  ::chmod((host.work / ".git" / "hooks" / "pre-push").c_str(), 0644);
  CmdResult r = integrate();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(events("gate-run").empty());
  EXPECT_EQ(events("push").size(), 1u);
}

// Each branch the pushed train landed reads landed at once, by the landing the train recorded, in
// every reader: nothing is left to guess from content.
TEST_F(IntegratePushRecords, EachBranchThePushedTrainLandedIsRecordedAsLanded) {
  git(host.work, {"checkout", "-q", "-b", "p2", "main"});
  write_file(host.work / "p2.txt", "two\n");
  git(host.work, {"add", "-A"});
  git(host.work, {"commit", "-q", "-m", "feat: two"});
  git(host.work, {"checkout", "-q", "main"});
  CmdResult r = test_support::run({KORVEL_BINARY, "integrate", "p1", "p2", "--push"}, host.work, host.env);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string second = host.git_out(host.work, {"rev-parse", "main"});
  const std::string first = host.git_out(host.work, {"rev-parse", "main~1"});
  for (const auto& [branch, landing] : {std::pair{"p1", first}, std::pair{"p2", second}}) {
    SCOPED_TRACE(branch);
    CmdResult status = host.korvel({"status", branch, "--json"});
    ASSERT_EQ(status.exit_code, 0) << status.err;
    auto v = records::parse_json(status.out);
    ASSERT_TRUE(v.ok()) << status.out;
    const records::Value& publication = *v->find("publication");
    EXPECT_EQ(publication.find("state")->as_string(), "landed") << status.out;
    EXPECT_EQ(records::to_compact(*publication.find("landed")->find("evidence")),
              R"({"tier":"recorded-landing","commit":")" + landing + R"("})");
  }
  CmdResult listed = host.korvel({"recoverable", "--all"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out.find("nothing records"), std::string::npos) << listed.out;
}

}  // namespace
}  // namespace korvel::app
