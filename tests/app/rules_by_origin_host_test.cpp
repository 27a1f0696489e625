// A repository on a host whose name has no dot is matched by the rules through the host its
// registered origin names, in every command alike.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "records/json.hpp"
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
                r.identities["gitserver/acme/tool"] =
                    registry::Identity{"ssh://git@gitserver/acme/tool.git", "<no-op>"};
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

// The world's checkout registered as "gitserver/o/n", its origin on that host.
void move_to_host_without_dot(test_support::HostedWorld& w) {
  const std::string origin = "https://gitserver/o/n.git";
  test_support::git(w.work, {"remote", "set-url", "origin", origin});
  write_file(w.home.path() / "gitconfig", "[url \"" + w.bare.string() + "\"]\n\tinsteadOf = " + origin + "\n");
  ASSERT_TRUE(registry::update([&](registry::Registry& r) -> Result<void> {
                r.identities.clear();
                r.checkouts.clear();
                r.identities["gitserver/o/n"] = registry::Identity{origin, "<no-op>"};
                r.checkouts[w.alias] = registry::Checkout{w.work.string(), "gitserver/o/n"};
                return ok();
              }).ok());
}

TEST(RulesByOriginHost, ReleaseTargetsAreThoseDeclaredForTheOriginsHost) {
  test_support::HostedWorld w;
  w.build_world();
  move_to_host_without_dot(w);
  write_file(w.home.path() / "releases.yml",
             "version: 1\ndefault: {adoption: fast}\nrepositories:\n  - match: {host: gitserver}\n    targets:\n"
             "      - {name: docs, style: human-step, action: 'publish the docs'}\n");
  CmdResult listed = w.korvel({"release", "targets", w.alias});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("docs"), std::string::npos) << listed.out;
}

TEST(RulesByOriginHost, PublishTakesThePolicyARuleSetsForTheOriginsHost) {
  test_support::HostedWorld w;
  w.build_world();
  move_to_host_without_dot(w);
  // Without the rule the change-request policy holds, which this host cannot serve.
  write_file(w.home.path() / "rules.yml",
             "version: 4\ndefault: {publication: change-open, approvals: none, drafts: {disabled: true}}\nrules:\n"
             "  - match: {host: gitserver}\n    publication: local-direct\n");

  CmdResult opened = w.korvel({"session", "open", w.work.string()});
  ASSERT_EQ(opened.exit_code, 0) << opened.err;
  auto answer = records::parse_json(opened.out);
  ASSERT_TRUE(answer.ok()) << opened.out;
  const fs::path worktree(answer->find("worktree")->as_string());
  write_file(worktree / "landed.txt", "notes\n");
  test_support::git(worktree, {"add", "-A"});
  test_support::git(worktree, {"commit", "-q", "-m", "feat: land it"});

  CmdResult published = w.korvel({"publish", answer->find("token")->as_string(), "--title", "feat: land it"});
  EXPECT_EQ(published.exit_code, 0) << published.err;
  EXPECT_EQ(test_support::git(w.bare, {"show", "main:landed.txt"}), "notes\n");
}

}  // namespace
}  // namespace korvel::app
