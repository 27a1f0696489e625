// `release status` and `release acknowledge` through the program: a session's records say
// whether its work landed, the home's release-targets file declares the targets, and the
// probes are shell lines the tests rewrite between runs.

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "release/release_record.hpp"
#include "support/release_world.hpp"
#include "text/text.hpp"

namespace korvel {
namespace {

using test_support::CmdResult;
using test_support::kWorldIdentity;
using test_support::ReleaseWorld;

class ReleaseCommands : public ::testing::Test {
 protected:
  ReleaseCommands() {
    world.declare(world.shell_target("site") + world.shell_target("slow", 1) +
                      ReleaseWorld::human_target("docs", "publish the docs"),
                  "site");
    ReleaseWorld::store(world.record("s-0000000000e1", "feature"));
    test_support::git(world.repo.work, {"remote", "set-head", "origin", "main"});
    test_support::git(world.repo.work, {"fetch", "-q", "origin"});
    work_on("feature", "a.txt");
  }
  // A branch of the checkout with one commit of its own; the checkout stays on main.
  void work_on(const std::string& branch, const std::string& file) {
    test_support::git(world.repo.work, {"checkout", "-q", "-b", branch, "main"});
    world.repo.commit(file, file + "\n", "feat: " + file);
    test_support::git(world.repo.work, {"checkout", "-q", "main"});
  }
  // Lands the branch as publishing does: merged into main on the origin, and the landing
  // recorded on the session's stream. The landing commit.
  std::string land(const std::string& token, const std::string& branch) {
    test_support::git(world.repo.work, {"merge", "-q", "--no-ff", "-m", "Merge " + branch, branch});
    test_support::git(world.repo.work, {"push", "-q", "origin", "main"});
    test_support::git(world.repo.work, {"fetch", "-q", "origin"});
    const std::string merge = world.repo.head();
    ReleaseWorld::land(token, merge);
    return merge;
  }
  void land_feature() { landing = land("s-0000000000e1", "feature"); }
  CmdResult korvel(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) const {
    args.insert(args.begin(), KORVEL_BINARY);
    auto all = test_support::hermetic_git_env();
    all["KORVEL_HOME"] = world.home.path().string();
    all["KORVEL_LOCK_TIMEOUT_SECONDS"] = "5";
    for (auto& [k, v] : env) all[k] = v;
    return test_support::run(args, world.home.path(), all);
  }
  // Runs and expects exit 0 with nothing on standard error; gives standard output.
  std::string answer(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {}) {
    auto r = korvel(args, std::move(env));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }
  std::string status(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"release", "status", "s-0000000000e1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return answer(args);
  }
  std::string label(const std::string& target) const {
    return "the shell probe \"sh " + world.probe_script(target).string() + "\"";
  }

  ReleaseWorld world;
  std::string landing;
};

TEST_F(ReleaseCommands, StatusFromNotLandedToReleased) {
  world.set_probe("site", "echo 9.9.9");
  EXPECT_EQ(status(), "not landed\n");
  EXPECT_EQ(status({"--json"}), "{\"state\":\"not-landed\"}\n");
  EXPECT_TRUE(ReleaseWorld::events(ReleaseWorld::release_stream()).empty());

  land_feature();
  // No baseline and nothing released: "no release" becomes the baseline.
  world.set_probe("site", ":");
  EXPECT_EQ(status(), "not released: at landing no release at landing, now no release\n");
  EXPECT_EQ(status({"--json"}), "{\"state\":\"not-released\",\"at_landing\":{\"state\":\"no-release\"},\"now\":\"\"}\n");
  auto record = release::load_record(kWorldIdentity);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(release::baseline_at(record->baselines, "site", landing), release::StoredBaseline(release::BaselineNoRelease{}));

  world.set_probe("site", "echo 1.0.0");
  EXPECT_EQ(status(), "released: site 1.0.0 (automated, probed)\n");
  EXPECT_EQ(status({"--json", "--target", "site"}),
            "{\"state\":\"released\",\"target\":\"site\",\"style\":\"automated\",\"version\":\"1.0.0\",\"source\":"
            "\"probed\"}\n");
  EXPECT_EQ(ReleaseWorld::count_of(ReleaseWorld::release_stream(), "release-observed"), 1u);
  EXPECT_EQ(ReleaseWorld::count_of(ReleaseWorld::release_stream(), "release-probed"), 4u);

  const std::string since(
      text::trim_white_space(test_support::git(world.repo.work, {"show", "-s", "--format=%cI", landing})));
  EXPECT_EQ(status({"--target", "docs"}), "awaiting human step: docs since " + since + "\n  action: publish the docs\n");
  EXPECT_EQ(status({"--target", "docs", "--json"}),
            "{\"state\":\"awaiting-human-step\",\"target\":\"docs\",\"action\":\"publish the docs\",\"since\":\"" + since + "\"}\n");

  auto refused = korvel({"release", "status", "s-0000000000e1", "--target", "blog"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err.rfind("korvel: invalid input: the repository example.com/acme/tool declares no release target blog;", 0), 0u)
      << refused.err;
}

TEST_F(ReleaseCommands, NoBaselineSuggestsTheAcknowledgement) {
  land_feature();
  world.set_probe("site", "echo 2.0.0");
  EXPECT_EQ(status(), "not answered: no baseline was captured for the release target \"site\" at landing " + landing +
                          ", so a comparison would be unsound — the release carrying this very change may already be "
                          "included in whatever the probe answers now. no probe was run for this target at that "
                          "landing. Record the release that carries this landing with `korvel release acknowledge "
                          "s-0000000000e1 --target site --version 2.0.0`\n");
}

// A probe that fails saying a secret: the secret is shown and kept nowhere.
TEST_F(ReleaseCommands, ASecretAProbeSaysIsRedacted) {
  land_feature();
  world.set_probe("site", ":");
  status();  // establishes the baseline "no release"
  const std::string env_secret = "hunter2-but-longer";
  world.set_probe("site", "echo \"auth failed for " + env_secret +
                              "\" >&2; echo 'token ghp_abcdefghijklmnopqrstuvwxyz0123456789' >&2; exit 3");
  auto r = korvel({"release", "status", "s-0000000000e1"}, {{"GH_TOKEN", env_secret}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // What it said stays on the answer's one line.
  EXPECT_EQ(r.out, "not answered: " + label("site") + " exited 3 and said auth failed for [redacted]\\ntoken [redacted]\n");
  for (const auto& file : {world.record_file(), *stream::stream_path(ReleaseWorld::release_stream())}) {
    const std::string stored = test_support::read_file(file);
    EXPECT_EQ(stored.find(env_secret), std::string::npos) << file;
    EXPECT_EQ(stored.find("ghp_"), std::string::npos) << file;
  }
}

// A process reaped between the signal and the read leaves nothing to read: it has ended too.
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A probe that hangs is bounded by its time limit, and everything it started ends with it.
TEST_F(ReleaseCommands, AHangingProbeIsBoundedWithItsWholeGroup) {
  land_feature();
  world.set_probe("slow", ":");
  status({"--target", "slow"});
  const auto pid_file = world.probes.path() / "grandchild.pid";
  world.set_probe("slow", "sh -c 'echo $$ > " + pid_file.string() + "; exec sleep 30' & sleep 30");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(status({"--target", "slow"}), "not answered: " + label("slow") + " timed out after 1s\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  ASSERT_TRUE(std::filesystem::exists(pid_file));
  const pid_t grandchild = std::stoi(test_support::read_file(pid_file));
  bool ended = gone(grandchild);
  for (int i = 0; i < 40 && !ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ended = gone(grandchild);
  }
  EXPECT_TRUE(ended) << grandchild;
  if (!ended) ::kill(grandchild, SIGKILL);
}

TEST_F(ReleaseCommands, AcknowledgeAHumanStepRelease) {
  auto early = korvel({"release", "acknowledge", "s-0000000000e1", "--target", "docs", "--version", "not-a-version"});
  EXPECT_EQ(early.exit_code, 2);
  EXPECT_EQ(early.err,
            "korvel: invalid input: \"s-0000000000e1\" has not landed, so there is no release to acknowledge for it yet; `korvel status s-0000000000e1` "
            "says what it is waiting on\n");

  land_feature();
  const std::vector<std::string> ack{"release", "acknowledge", "s-0000000000e1", "--target", "docs", "--version"};
  auto with = [&](std::string version, std::vector<std::string> extra = {}) {
    auto args = ack;
    args.push_back(std::move(version));
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  auto bad = korvel(with("2026.08.23"));
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err,
            "korvel: invalid input: \"2026.08.23\" is not a semantic version, and a release is compared against others by "
            "semantic-version ordering; record the version the release actually carries, e.g. 2026.8.23 rather than "
            "2026.08.23\n");

  const std::string first = answer(with("1.0.0"), {{"KORVEL_ACTOR", "  Ann Lee  "}});
  const std::string head = "acknowledged: docs 1.0.0 for landing " + landing + "\n  identity: example.com/acme/tool\n  recorded at: ";
  ASSERT_EQ(first.rfind(head, 0), 0u) << first;
  const std::string recorded_at = first.substr(head.size(), 24);
  EXPECT_TRUE(release::has_timestamp_shape(recorded_at)) << first;
  EXPECT_EQ(first, head + recorded_at + " by Ann Lee\n");

  // The same version again answers with what is stored and records nothing.
  EXPECT_EQ(answer(with("1.0.0"), {{"KORVEL_ACTOR", "Bo"}}), first);
  const auto stream = ReleaseWorld::release_stream();
  EXPECT_EQ(ReleaseWorld::event_kinds(stream), (std::vector<std::string>{"release-acknowledged", "release-observed"}));

  auto refused = korvel(with("1.1.0"));
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.err,
            "korvel: invalid input: the release target \"docs\" is already acknowledged as \"1.0.0\" for landing " + landing +
                ", and a consumer may have read that answer and started work on it; recording \"1.1.0\" over it would "
                "change a fact somebody has acted on. Replace it explicitly with `korvel release acknowledge s-0000000000e1 "
                "--target docs --version 1.1.0 --supersede`\n");

  const std::string replaced = answer(with("1.1.0", {"--supersede", "--json"}), {{"KORVEL_ACTOR", "Bo"}});
  const std::string json_head = "{\"identity\":\"example.com/acme/tool\",\"target\":\"docs\",\"landing_commit\":\"" +
                                landing + "\",\"version\":\"1.1.0\",\"recorded_at\":\"";
  ASSERT_EQ(replaced.rfind(json_head, 0), 0u) << replaced;
  EXPECT_EQ(replaced.substr(json_head.size() + 24),
            "\",\"actor\":\"Bo\",\"superseded\":[{\"version\":\"1.0.0\",\"recorded_at\":\"" + recorded_at +
                "\",\"actor\":\"Ann Lee\"}]}\n");
  auto events = ReleaseWorld::events(stream);
  ASSERT_EQ(events.size(), 3u);  // the supersede records no second observation
  EXPECT_EQ(events[2].kind, "release-acknowledged");
  EXPECT_EQ(events[2].payload.find("superseded")->as_string(), "1.0.0");

  EXPECT_EQ(status({"--target", "docs"}), "released: docs 1.1.0 (human-step, acknowledged)\n");
  EXPECT_EQ(status({"--target", "docs", "--json"}),
            "{\"state\":\"released\",\"target\":\"docs\",\"style\":\"human-step\",\"version\":\"1.1.0\",\"source\":"
            "\"acknowledged\"}\n");
}

TEST_F(ReleaseCommands, AcknowledgeAnAutomatedTargetOnlyWithoutAnEstablishedBaseline) {
  land_feature();
  const std::vector<std::string> ack{"release", "acknowledge", "s-0000000000e1", "--target", "site", "--version", "1.0.0", "--json"};
  auto first = korvel(ack);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out.find("superseded"), std::string::npos) << first.out;
  // Acknowledged, the probe is not asked.
  world.set_probe("site", "exit 7");
  EXPECT_EQ(status(), "released: site 1.0.0 (automated, acknowledged)\n");

  ReleaseWorld::store(world.record("s-0000000000e2", "second"));
  work_on("second", "b.txt");
  const std::string second = land("s-0000000000e2", "second");
  world.set_probe("site", ":");
  EXPECT_EQ(answer({"release", "status", "s-0000000000e2"}), "not released: at landing no release at landing, now no release\n");
  auto refused = korvel({"release", "acknowledge", "s-0000000000e2", "--target", "site", "--version", "1.0.0"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.err, "korvel: invalid input: the release target \"site\" has an established baseline from its shell probe at landing " +
                             second + ", so its release must be answered by that probe\n");
}

}  // namespace
}  // namespace korvel
