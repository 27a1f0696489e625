#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "error/error.hpp"
#include "probe/probe_runner.hpp"
#include "release/semver.hpp"

namespace korvel {
namespace {

using probe::NoRelease;
using probe::NotAnswered;
using probe::Released;

TEST(ProbeOutput, JudgesPrintedText) {
  const std::string label = "the shell probe \"x\"";
  struct Case {
    std::string out;
    std::string expect;  // version, "<none>", or the reason's tail
  } cases[] = {
      {"1.4.2\n", "1.4.2"},
      {"  1.4.2 \r\n\n", "1.4.2"},
      {"\n\n1.4.2", "1.4.2"},
      {"", "<none>"},
      {" \n \n", "<none>"},
      {"1.4.2\n1.4.3", " printed more than one line; a probe answers with the one version that is released right now"},
      {"1.4\t2", " printed control characters, which no version holds"},
      {"\t1.4.2\t", "1.4.2"},
      {"1.0\n\xff", " printed bytes that are not text"},
  };
  for (const auto& c : cases) {
    auto a = probe::judge_output(c.out, label);
    if (auto* r = std::get_if<Released>(&a)) EXPECT_EQ(r->version, c.expect) << c.out;
    else if (std::holds_alternative<NoRelease>(a)) EXPECT_EQ("<none>", c.expect) << c.out;
    else EXPECT_EQ(std::get<NotAnswered>(a).reason, label + c.expect) << c.out;
  }
}

TEST(ProbeOutput, ExitReasonRedactsBeforeTheCut) {
  EXPECT_EQ(probe::exit_reason("p", 1, "  \n"), "p exited 1");
  EXPECT_EQ(probe::exit_reason("p", 3, "boom\n"), "p exited 3 and said boom");
  std::string long_err(1000, 'e');
  EXPECT_EQ(probe::exit_reason("p", 2, long_err), "p exited 2 and said " + std::string(400, 'e'));
  auto said = probe::exit_reason("p", 2, "token=ghp_abcdefghijklmnopqrstuvwxyz0123456789");
  EXPECT_EQ(said.find("ghp_abcdef"), std::string::npos) << said;
}

TEST(ProbeRun, TimeLimitEndsTheWholeGroup) {
  auto start = std::chrono::steady_clock::now();
  auto a = probe::run_probe({"sh", {"-c", "sleep 30 & sleep 30"}, "/"}, 1, "p");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(std::holds_alternative<NotAnswered>(a));
  EXPECT_EQ(std::get<NotAnswered>(a).reason, "p timed out after 1s");
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(ProbeRun, LeftoverChildHoldingPipesIsBounded) {
  auto start = std::chrono::steady_clock::now();
  auto a = probe::run_probe({"sh", {"-c", "(sleep 30 &) ; echo 2.0.1"}, "/"}, 1, "p");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(std::holds_alternative<Released>(a));
  EXPECT_EQ(std::get<Released>(a).version, "2.0.1");
}

// The probe runs below a keeper of its own, so a thread that reaps the program's children cannot
// take the probe's end away: the answer stands.
TEST(ProbeRun, AThreadReapingChildrenCannotTakeTheProbesEnd) {
  std::atomic<bool> done{false};
  std::thread reaper([&done] {
    while (!done) {
      int status = 0;
      if (::waitpid(-1, &status, WNOHANG) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto a = probe::run_probe({"sh", {"-c", "sleep 0.3; echo 1.0.0"}, "/"}, 5, "p");
  done = true;
  reaper.join();
  ASSERT_TRUE(std::holds_alternative<Released>(a));
  EXPECT_EQ(std::get<Released>(a).version, "1.0.0");
}

// When the probe's end cannot be learned (here its keeper is killed under it), the answer says
// so rather than reading as an end or as a probe still running. The kill waits a moment, so that
// the keeper has said the probe started even on a loaded machine.
TEST(ProbeRun, AnEndThatCannotBeLearnedIsNotCollected) {
  auto a = probe::run_probe({"sh", {"-c", "sleep 1; kill -9 $PPID; sleep 5; echo 1.0.0"}, "/"}, 20, "p");
  ASSERT_TRUE(std::holds_alternative<NotAnswered>(a));
  EXPECT_EQ(std::get<NotAnswered>(a).reason, "p could not be collected: " + error::os_error_text(ECHILD));
}

TEST(ProbeRun, OnlyFourVariablesReachTheProbe) {
  ::setenv("KORVEL_SECRET_FOR_TEST", "x", 1);
  auto a = probe::run_probe({"sh", {"-c", "env | grep -v '^PATH=\\|^HOME=\\|^PWD=\\|^SHLVL=\\|^_=' | wc -l"}, "/"}, 2, "p");
  ASSERT_TRUE(std::holds_alternative<Released>(a));
  EXPECT_EQ(std::get<Released>(a).version, "0");
  auto missing = probe::run_probe({"/nonexistent/probe", {}, "/"}, 2, "p");
  ASSERT_TRUE(std::holds_alternative<NotAnswered>(missing));
  EXPECT_EQ(std::get<NotAnswered>(missing).reason.rfind("p could not be started: ", 0), 0u);
}

TEST(SemanticVersion, ParsesAndOrders) {
  for (const char* ok : {"1.2.3", "0.0.0", "1.2.3-rc.1+build.7", "2026.8.23"}) EXPECT_TRUE(release::is_semver(ok)) << ok;
  for (const char* bad : {"v1.2.3", "1.2", "2026.08.23", " 1.2.3", "1.2.3-01", "1.2.3+"}) EXPECT_FALSE(release::is_semver(bad)) << bad;
  auto cmp = [](const char* a, const char* b) {
    return release::compare_semver(*release::parse_semver(a), *release::parse_semver(b));
  };
  EXPECT_TRUE(cmp("1.2.0+build.7", "1.2.0") > 0);
  EXPECT_TRUE(cmp("1.2.0-rc.1", "1.2.0") < 0);
  EXPECT_TRUE(cmp("1.10.0", "1.9.0") > 0);
  EXPECT_TRUE(cmp("1.0.0-alpha", "1.0.0-alpha.1") < 0);
  EXPECT_TRUE(cmp("1.0.0-2", "1.0.0-alpha") < 0);
}

}  // namespace
}  // namespace korvel
