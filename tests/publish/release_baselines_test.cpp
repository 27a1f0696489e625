/*
 * Tests taking release baselines when a change lands: a shell target's probe is run, the version
 * it prints is stored in the release record under target and landing, and the probe is noted on
 * the session's stream. The fixture runs the capture with stderr held back, because trouble is
 * reported there as a warning. The cases with a broken registry, release list or record expect one
 * such line and no change to the record.
 */
#include "publish/release_baselines.hpp"

#include <gtest/gtest.h>

#include "publish/change_landing.hpp"
#include "release/release_record.hpp"
#include "support/release_world.hpp"

namespace korvel::publish {
namespace {

using test_support::kOtherIdentity;
using test_support::kWorldIdentity;
using test_support::ReleaseWorld;
using test_support::write_file;

class ReleaseBaselinesAtLanding : public ::testing::Test {
 protected:
  ReleaseWorld world;
  const std::string landing = std::string(40, 'a');
  // Members are built in declaration order, so world exists before the stream is opened; keep
  // session after it.
  stream::EventStream session = *stream::open("s-landing");

  std::string capture(const std::string& identity = kWorldIdentity) {
    // GoogleTest allows one stderr capture at a time, so capture() must not be called while
    // another is open.
    testing::internal::CaptureStderr();
    capture_release_baselines_at_landing(identity, landing, session);
    return testing::internal::GetCapturedStderr();
  }
  std::string warning(const std::string& identity, const std::string& error) const {
    return "korvel: warning: the release baselines for " + identity + " at landing " + landing +
           " were not captured: " + error + "\n";
  }
  std::size_t probes_on_session() { return ReleaseWorld::count_of("s-landing", "release-probed"); }
};

TEST_F(ReleaseBaselinesAtLanding, ProbesEveryTargetIntoTheSessionsStream) {
  world.declare(world.shell_target("site") + ReleaseWorld::human_target("docs", "announce it"));
  world.set_probe("site", "echo 2.4.0");
  EXPECT_EQ(capture(), "");
  auto record = release::load_record(kWorldIdentity);
  ASSERT_TRUE(record.ok()) << record.error().fmt();
  auto baseline = release::baseline_at(record->baselines, "site", landing);
  ASSERT_TRUE(baseline.has_value());
  ASSERT_TRUE(std::holds_alternative<release::BaselineAt>(*baseline));
  EXPECT_EQ(std::get<release::BaselineAt>(*baseline).version, "2.4.0");
  // Two targets are declared but one probe is expected: the human target adds no probe record.
  EXPECT_EQ(probes_on_session(), 1u);
}

TEST_F(ReleaseBaselinesAtLanding, TheProgramsLandingCapturesThroughIt) {
  world.declare(world.shell_target("site"));
  world.set_probe("site", "echo 1.0.0");
  testing::internal::CaptureStderr();
  capture_release_baselines(kWorldIdentity, landing, session);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(probes_on_session(), 1u);
}

TEST_F(ReleaseBaselinesAtLanding, AnIdentityWithoutADeclarationGoesThroughWhatTheTargetsAnswer) {
  world.declare(world.shell_target("site"));
  world.set_probe("site", "echo 1.0.0");
  const std::string warned = capture(kOtherIdentity);
  EXPECT_EQ(probes_on_session(), 0u);
  // Either no target (nothing to warn about) or one warning naming the identity and the landing.
  if (!warned.empty()) {
    EXPECT_EQ(warned.rfind("korvel: warning: the release baselines for " + std::string(kOtherIdentity) + " at landing " +
                               landing + " were not captured: ",
                           0),
              0u)
        << warned;
    // Exactly one newline shows that the warning is a single line with no second one after it.
    EXPECT_EQ(std::count(warned.begin(), warned.end(), '\n'), 1);
  }
}

TEST_F(ReleaseBaselinesAtLanding, AnUnreadableDeclarationIsOneWarning) {
  // The bracket is never closed, so the YAML cannot be parsed. The checks below pin the start of
  // the warning and leave the error text after it open.
  write_file(world.home.path() / "releases.yml", "version: [\n");
  const std::string warned = capture();
  EXPECT_EQ(warned.rfind("korvel: warning: the release baselines for example.com/acme/tool at landing " + landing +
                             " were not captured: ",
                         0),
            0u)
      << warned;
  EXPECT_EQ(std::count(warned.begin(), warned.end(), '\n'), 1) << warned;
  EXPECT_EQ(world.record_text(), "");
}

// A declaration nested past any reader's bound is one the landing reads as unreadable; the
// home's targets are still captured.
TEST_F(ReleaseBaselinesAtLanding, ADeclarationNestedTooDeepLeavesTheCaptureStanding) {
  test_support::git(world.repo.work, {"remote", "set-head", "origin", "main"});
  test_support::git(world.repo.work, {"fetch", "-q", "origin"});
  // Builds one TOML table header with 100001 dotted parts, the first "a" plus 100000 more, closed
  // by the bracket added on writing.
  std::string deep = "schema_version = 3\n[a";
  for (int i = 0; i < 100000; ++i) deep += ".a";
  write_file(world.repo.work / "release-targets.toml", deep + "]\n");
  world.declare(world.shell_target("site"));
  world.set_probe("site", "echo 3.1.0");
  EXPECT_EQ(capture(), "");
  EXPECT_EQ(probes_on_session(), 1u);
}

TEST_F(ReleaseBaselinesAtLanding, AnUnreadableRegistryIsOneWarningAndNothingElseIsTried) {
  world.declare(world.shell_target("site"));
  // The probe creates this file as a side effect, so its absence shows that the probe did not run,
  // not just that nothing was recorded.
  const auto marker = world.probes.path() / "ran";
  world.set_probe("site", "touch " + marker.string() + "; echo 1.0.0");
  write_file(world.home.path() / "registry.json", "{ not json");
  const std::string warned = capture();
  // Loads the same broken registry to get the expected error text, so the test follows the
  // loader's wording.
  auto registry = registry::load();
  ASSERT_FALSE(registry.ok());
  EXPECT_EQ(warned, warning(kWorldIdentity, registry.error().fmt()));
  EXPECT_FALSE(std::filesystem::exists(marker)) << "no probe ran";
  EXPECT_EQ(world.record_text(), "");
}

TEST_F(ReleaseBaselinesAtLanding, AnUnreadableRecordIsOneWarning) {
  world.declare(world.shell_target("site"));
  world.set_probe("site", "echo 1.0.0");
  // Valid JSON without the version field: the record must be refused and, as the last check shows,
  // left as it was rather than replaced by a new one.
  world.write_record("{}");
  const std::string warned = capture();
  EXPECT_EQ(warned, warning(kWorldIdentity, "invalid input: the release record at " + world.record_file().string() +
                                                " is not one this build reads: missing field `version`"));
  EXPECT_EQ(world.record_text(), "{}");
}

}  // namespace
}  // namespace korvel::publish
