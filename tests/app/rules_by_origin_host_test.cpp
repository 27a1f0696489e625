// A repository on a host whose name has no dot is matched by the rules through the host its
// registered origin names, in every command alike.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "registry/store.hpp"
#include "support/command_world.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::write_file;

TEST(RulesByOriginHost, BoundaryInspectTakesTheVisibilityARuleDeclaresForTheOriginsHost) {
  test_support::HostedWorld w;
  w.build_world();
  const fs::path tool = w.dir.path() / "tool";
  fs::create_directories(tool);
  test_support::git(tool, {"init", "-q", "-b", "main"});
  ASSERT_TRUE(registry::update([&](registry::Registry& r) -> Result<void> {
                r.identities["gitserver/acme/tool"] = registry::Identity{"ssh://git@gitserver/acme/tool.git", "<no-op>"};
                r.checkouts["tool"] = registry::Checkout{fs::canonical(tool).string(), "gitserver/acme/tool"};
                return ok();
              }).ok());
  write_file(w.home.path() / "rules.yml",
             "version: 4\ndefault: {publication: change-open, approvals: none}\nrules:\n"
             "  - match: {host: gitserver}\n    visibility: public\n");
  const fs::path input = w.dir.path() / "inspect.json";
  write_file(input, R"({"repository":"tool"})");

  CmdResult inspected = w.korvel({"boundary", "inspect", "--input", input.string()});
  EXPECT_EQ(inspected.exit_code, 0) << inspected.err;
  EXPECT_EQ(inspected.out, "{\"visibility\":\"public\"}\n");
  EXPECT_TRUE(w.gh.calls().empty());
}

}  // namespace
}  // namespace korvel::app
