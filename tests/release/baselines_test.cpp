#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>

#include "registry/store.hpp"
#include "release/core.hpp"
#include "release/load_targets.hpp"
#include "release/release_record.hpp"
#include "support/release_world.hpp"

namespace korvel::release {
namespace {

using test_support::kWorldIdentity;
using test_support::ReleaseWorld;

std::string describe(const std::optional<StoredBaseline>& b) {
  if (!b) return "none";
  if (auto* at = std::get_if<BaselineAt>(&*b)) return "at " + at->version;
  if (std::holds_alternative<BaselineNoRelease>(*b)) return "no-release";
  const auto& u = std::get<BaselineUnestablished>(*b);
  return (has_timestamp_shape(u.attempted_at) ? "unestablished: " : "unestablished (bad time): ") + u.reason;
}

class Baselines : public ::testing::Test {
 protected:
  ReleaseTargets targets() {
    auto registry = registry::load();
    EXPECT_TRUE(registry.ok());
    auto t = load_release_targets(*registry, kWorldIdentity);
    EXPECT_TRUE(t.ok()) << t.error().fmt();
    return t.ok() ? *t : ReleaseTargets{};
  }
  stream::EventStream events() {
    auto s = stream::open_release_stream(kWorldIdentity);
    EXPECT_TRUE(s.ok());
    return std::move(s).value();
  }
  std::string baseline(const std::string& target, const std::string& landing) {
    auto r = load_record(kWorldIdentity);
    EXPECT_TRUE(r.ok()) << r.error().fmt();
    return r.ok() ? describe(baseline_at(r->baselines, target, landing)) : "unreadable";
  }
  std::size_t probes_run() { return ReleaseWorld::count_of(ReleaseWorld::release_stream(), "release-probed"); }
  std::string label(const std::string& target) const {
    return "the shell probe \"sh " + world.probe_script(target).string() + "\"";
  }

  ReleaseWorld world;
  const std::string landing = std::string(40, 'e');
};

TEST_F(Baselines, EachProbeAnswerStoredOnceFirstWins) {
  world.declare(world.shell_target("site") + world.shell_target("api") + ReleaseWorld::human_target("docs", "go"));
  world.set_probe("site", "echo 3.1.0");
  world.set_probe("api", ":");
  auto ev = events();
  ASSERT_TRUE(capture_baselines(targets(), landing, std::nullopt, ev).ok());
  EXPECT_EQ(baseline("site", landing), "at 3.1.0");
  EXPECT_EQ(baseline("api", landing), "no-release");
  EXPECT_EQ(baseline("docs", landing), "none");
  EXPECT_EQ(probes_run(), 2u);

  // Captured again (a late reconciliation of the same landing): no probe runs, nothing changes.
  world.set_probe("site", "echo 9.0.0");
  ASSERT_TRUE(capture_baselines(targets(), landing, std::nullopt, ev).ok());
  EXPECT_EQ(baseline("site", landing), "at 3.1.0");
  EXPECT_EQ(probes_run(), 2u);

  // A target declared since gets its baseline at the next capture of the landing.
  world.declare(world.shell_target("site") + world.shell_target("api") + world.shell_target("web"));
  world.set_probe("web", "echo 0.1.0");
  ASSERT_TRUE(capture_baselines(targets(), landing, std::nullopt, ev).ok());
  EXPECT_EQ(baseline("web", landing), "at 0.1.0");
  EXPECT_EQ(baseline("site", landing), "at 3.1.0");
  EXPECT_EQ(probes_run(), 3u);
}

TEST_F(Baselines, AGivenReasonStandsInForEveryProbe) {
  world.declare(world.shell_target("site") + world.shell_target("api") + ReleaseWorld::human_target("docs", "go"));
  const auto marker = world.probes.path() / "ran";
  world.set_probe("site", "touch " + marker.string());
  world.set_probe("api", "touch " + marker.string());
  ASSERT_TRUE(store_baselines(kWorldIdentity, "api", landing, BaselineAt{"1.0.0"}).ok());
  auto ev = events();
  // The reason is stored as one printable line, whatever it was given as, with secrets taken out.
  ASSERT_TRUE(capture_baselines(targets(), landing,
                                "tags could not be listed:\nfatal: token=ghp_abcdefghijklmnopqrstuvwxyz0123456789\n", ev)
                  .ok());
  EXPECT_EQ(baseline("site", landing), "unestablished: tags could not be listed: fatal: token=[redacted]");
  EXPECT_EQ(baseline("api", landing), "at 1.0.0");
  EXPECT_EQ(baseline("docs", landing), "none");
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(probes_run(), 0u);
}

TEST_F(Baselines, ProbeTroubleBecomesAnUnestablishedBaseline) {
  test_support::ScopedEnv secret("KORVEL_TEST_API_TOKEN", "s3cr3t-value-of-the-env");
  world.declare(world.shell_target("slow", 1) + world.shell_target("loud"));
  world.set_probe("slow", "sleep 30");
  world.set_probe("loud", "echo 'first line' >&2; echo 's3cr3t-value-of-the-env ghp_abcdefghijklmnopqrstuvwxyz0123456789' >&2; exit 3");
  auto ev = events();
  ASSERT_TRUE(capture_baselines(targets(), landing, std::nullopt, ev).ok());
  EXPECT_EQ(baseline("slow", landing), "unestablished: " + label("slow") + " timed out after 1s");
  EXPECT_EQ(baseline("loud", landing),
            "unestablished: " + label("loud") + " exited 3 and said first line [redacted] [redacted]");
  EXPECT_EQ(world.record_text().find("s3cr3t"), std::string::npos);
  // And the record still reads back.
  EXPECT_TRUE(load_record(kWorldIdentity).ok());
}

TEST_F(Baselines, HumanStepTargetsLeaveTheRecordUnread) {
  world.declare(ReleaseWorld::human_target("docs", "go"));
  world.write_record("not json");
  auto ev = events();
  ASSERT_TRUE(capture_baselines(targets(), landing, std::nullopt, ev).ok());
  EXPECT_EQ(world.record_text(), "not json");
}

TEST_F(Baselines, UnreadableRecordStopsTheCapture) {
  world.declare(world.shell_target("site"));
  world.set_probe("site", "echo 1.0.0");
  world.write_record("{}");
  auto ev = events();
  auto r = capture_baselines(targets(), landing, std::nullopt, ev);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "the release record at " + world.record_file().string() +
                                     " is not one this build reads: missing field `version`");
  EXPECT_EQ(world.record_text(), "{}");
  EXPECT_EQ(probes_run(), 0u);
}

// ---- observations ----

class Observations : public Baselines {
 protected:
  const ValidatedTarget site{"site", {}, ShellProbe{"true", 5}};
  const ValidatedTarget docs{"docs", {}, HumanStep{"go"}};
};

TEST_F(Observations, FirstOneStaysAndIsAnnouncedOnce) {
  // A compact file, so that a rewrite shows.
  world.write_record(R"({"version":1,"identity":"example.com/acme/tool","observed":{"other":{"x":"1.0.0"}}})");
  auto ev = events();
  ASSERT_TRUE(record_observation(kWorldIdentity, site, landing, "1.3.0", ev).ok());
  auto second = [&] { return record_observation(kWorldIdentity, site, landing, "1.4.0", ev); };
  world.write_record(world.record_text().substr(0, world.record_text().size() - 1));  // drop the line feed
  ASSERT_TRUE(second().ok());
  auto record = load_record(kWorldIdentity);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->observed.at("site").at(landing), "1.3.0");
  EXPECT_EQ(record->observed.at("other").at("x"), "1.0.0");
  EXPECT_EQ(world.record_text().back(), '\n');  // rewritten although nothing changed

  const auto observed = ReleaseWorld::events(ReleaseWorld::release_stream());
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_EQ(observed[0].kind, "release-observed");
  std::vector<std::string> members;
  for (const auto& m : observed[0].payload.as_object()) members.push_back(m.key + "=" + m.value.as_string());
  EXPECT_EQ(members, (std::vector<std::string>{"identity=example.com/acme/tool", "target=site", "style=automated",
                                               "version=1.3.0", "landing_commit=" + landing}));

  ASSERT_TRUE(record_observation(kWorldIdentity, docs, landing, "2.0.0", ev).ok());
  EXPECT_EQ(ReleaseWorld::events(ReleaseWorld::release_stream()).back().payload.find("style")->as_string(),
            "human-step");
}

TEST_F(Observations, RecordedLatest) {
  const std::string ts1 = "2026-01-01T00:00:00.000Z", ts2 = "2026-02-01T00:00:00.000Z";
  auto ack = [](const std::string& version, const std::string& at, const std::string& superseded = "") {
    std::string s = R"({"version": ")" + version + R"(", "recorded_at": ")" + at + R"(", "actor": "Ann")";
    if (!superseded.empty())
      s += R"(, "superseded": [{"version": ")" + superseded + R"(", "recorded_at": ")" + at + R"(", "actor": "Bo"}])";
    return s + "}";
  };
  const struct {
    std::string acknowledgements;  // of target docs
    std::optional<std::string> latest;
  } cases[] = {
      {"", std::nullopt},
      {R"({"a1": )" + ack("1.0.0", ts2) + R"(, "b2": )" + ack("2.0.0", ts1) + "}", "1.0.0"},
      // Equal times: the landing that sorts later answers.
      {R"({"a1": )" + ack("1.0.0", ts1) + R"(, "b2": )" + ack("0.9.0", ts1) + "}", "0.9.0"},
      // Only the current acknowledgement of a landing counts.
      {R"({"a1": )" + ack("1.1.0", ts1, "9.0.0") + "}", "1.1.0"},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string record = R"({"version": 1, "identity": "example.com/acme/tool", "observed": {"docs": {"a1": "5.0.0"}})";
    if (!c.acknowledgements.empty()) record += R"(, "acknowledgements": {"docs": )" + c.acknowledgements + "}";
    world.write_record(record + "}");
    auto latest = recorded_latest(kWorldIdentity, "docs");
    ASSERT_TRUE(latest.ok()) << latest.error().fmt();
    EXPECT_EQ(*latest, c.latest) << c.acknowledgements;
  }
  std::filesystem::remove(world.record_file());
  auto none = recorded_latest(kWorldIdentity, "docs");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_FALSE(std::filesystem::exists(world.record_file()));
}

// ---- late landings ----

class LateLandings : public Baselines {
 protected:
  LateLandings() {
    world.declare(world.shell_target("site") + ReleaseWorld::human_target("docs", "go"));
    world.set_probe("site", "echo 4.0.0");
    commit = world.repo.commit("late.txt", "late\n");
    test_support::git(world.repo.work, {"push", "-q", "origin", "main"});
  }
  bool reconcile(const std::optional<JournalRequest>& journal, std::string* warnings = nullptr,
                 std::optional<std::string> head = std::nullopt) {
    auto registry = registry::load();
    EXPECT_TRUE(registry.ok());
    auto ev = events();
    testing::internal::CaptureStderr();
    bool recorded = reconcile_publication_checkout(*registry, targets(), "feature", journal,
                                                   LateLanding{std::nullopt, commit, head},
                                                   "https://example.com/acme/tool/pull/9", ev);
    std::string err = testing::internal::GetCapturedStderr();
    if (warnings) *warnings = err;
    else EXPECT_EQ(err, "");
    return recorded;
  }
  std::string commit;
};

TEST_F(LateLandings, TagsThatContainTheLandingStandInForTheProbe) {
  test_support::git(world.repo.work, {"tag", "v1.1.0", commit});
  test_support::git(world.repo.work, {"tag", "v1.0.0", commit});
  EXPECT_FALSE(reconcile(std::nullopt));
  EXPECT_EQ(baseline("site", commit),
            "unestablished: the landing was discovered after the publication that made it had ended, and by then the "
            "tag(s) v1.0.0, v1.1.0 already contained it — a release may already carry this change, so what the probe "
            "answers now cannot stand for what was out when it landed");
  EXPECT_EQ(baseline("docs", commit), "none");
  EXPECT_EQ(probes_run(), 0u);
}

TEST_F(LateLandings, NoTagRunsTheProbesAndJournalsTheLanding) {
  EXPECT_TRUE(reconcile(JournalRequest{"ses-9", "example.com/acme/Tool", std::nullopt}, nullptr, "abc123"));
  EXPECT_EQ(baseline("site", commit), "at 4.0.0");
  EXPECT_EQ(probes_run(), 1u);
  auto landed = ReleaseWorld::events("ses-9");
  ASSERT_EQ(landed.size(), 1u);
  std::vector<std::string> members;
  for (const auto& m : landed[0].payload.as_object())
    members.push_back(m.key + "=" + (m.value.is_string() ? m.value.as_string() : std::string("null")));
  EXPECT_EQ(members, (std::vector<std::string>{"url=https://example.com/acme/tool/pull/9", "sha=" + commit, "head=abc123",
                                               "landed_at=null", "landing=" + commit, "branch=feature"}));
  EXPECT_EQ(landed[0].labels.find_extra("identity")->as_string(), "example.com/acme/Tool");

  // Again, into a named stream: the baseline stays, no probe runs, no branch, the identity key.
  world.set_probe("site", "echo 5.0.0");
  EXPECT_TRUE(reconcile(JournalRequest{std::nullopt, std::nullopt, "landings"}));
  EXPECT_EQ(baseline("site", commit), "at 4.0.0");
  EXPECT_EQ(probes_run(), 1u);
  auto named = ReleaseWorld::events("landings");
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].payload.find("branch"), nullptr);
  EXPECT_EQ(named[0].payload.find("head"), nullptr);
  EXPECT_EQ(named[0].labels.find_extra("identity")->as_string(), kWorldIdentity);
}

TEST_F(LateLandings, FailedFetchCapturesAndJournalsNothing) {
  test_support::git(world.repo.work, {"remote", "set-url", "origin", (world.repo.dir.path() / "gone.git").string()});
  std::string warnings;
  EXPECT_FALSE(reconcile(JournalRequest{std::nullopt, std::nullopt, "landings"}, &warnings));
  const std::string head = "korvel: warning: example.com/acme/tool landed feature at " + commit +
                           ", discovered after the publication that made it ended, and the publication checkout could "
                           "not be fast-forwarded, so nothing was captured for it yet: ";
  EXPECT_EQ(warnings.rfind(head, 0), 0u) << warnings;
  EXPECT_EQ(warnings.back(), '\n');
  EXPECT_EQ(baseline("site", commit), "none");
  EXPECT_TRUE(ReleaseWorld::events("landings").empty());
}

TEST_F(LateLandings, ACheckoutOnAnotherBranchIsFetchedButNotMoved) {
  test_support::git(world.repo.work, {"checkout", "-q", "-b", "elsewhere", "HEAD~1"});
  const std::string before = test_support::git(world.repo.work, {"rev-parse", "HEAD"});
  EXPECT_FALSE(reconcile(std::nullopt));
  EXPECT_EQ(test_support::git(world.repo.work, {"rev-parse", "HEAD"}), before);
  EXPECT_EQ(baseline("site", commit), "at 4.0.0");  // a shell probe runs wherever the checkout is
}

}  // namespace
}  // namespace korvel::release
