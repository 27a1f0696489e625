// After a landing, through the built program: `release status` of the session follows the
// release target the home declares for the public repository, from not landed to released.

#include <gtest/gtest.h>

#include <string>

#include "system/system_world.hpp"

namespace korvel::system_test {
namespace {

TEST(ReleaseRoad, FromNotLandedToReleased) {
  SystemWorld world;
  world.register_and_apply_rules("publication: local-direct, approvals: none");
  const fs::path probe = world.root.path() / "probe-site.sh";
  write_file(world.home() / "releases.yml",
             "version: 1\ndefault: {adoption: fast}\nrepositories:\n  - match: {owner: octo, name: demo}\n"
             "    default_target: site\n    targets:\n"
             "      - {name: site, style: automated, probe: {shell: 'sh " + probe.string() + "', timeout_seconds: 10}}\n");
  write_file(probe, ":\n");

  records::Value opened = world.open_session(world.pub);
  const std::string token = str(opened, {"token"});
  SystemWorld::commit_in(str(opened, {"worktree"}), "src/lib.txt", "library\n", "feat: add the library");
  EXPECT_EQ(world.answer({"release", "status", token}), "not landed\n");

  CmdResult published = world.korvel({"publish", token});
  ASSERT_EQ(published.exit_code, 0) << published.err;
  const std::string landed = SystemWorld::rev(world.pub.origin, "main");
  ASSERT_EQ(published.out, "merged at origin/main (" + landed + ")\n");

  // Nothing released yet: what the probe answers now is the baseline of the landing.
  EXPECT_EQ(world.answer({"release", "status", token}), "not released: at landing no release at landing, now no release\n");
  write_file(probe, "echo 1.4.0\n");
  EXPECT_EQ(world.answer({"release", "status", token}), "released: site 1.4.0 (automated, probed)\n");
  EXPECT_EQ(world.answer({"release", "status", token, "--json"}),
            "{\"state\":\"released\",\"target\":\"site\",\"style\":\"automated\",\"version\":\"1.4.0\",\"source\":"
            "\"probed\"}\n");
}

}  // namespace
}  // namespace korvel::system_test
