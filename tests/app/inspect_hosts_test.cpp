// `boundary inspect` and `export` ask the remote host they are handed, not one of their own making.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/handler_context.hpp"
#include "app/handlers.hpp"
#include "publish/watch_world.hpp"
#include "registry/store.hpp"
#include "support/fixtures.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;

// Runs boundary_inspect and export_command in process, handing each a factory whose hosts give a
// fixed visibility answer. Each test points KORVEL_HOME at a temporary directory, registers its
// identities and checkouts, then calls the handler with stdout captured. The printed line shows
// the handler's result, and the slugs recorded by the factory show which repositories it asked
// about.
class PrivateHost : public test_support::ScriptedHost {
 public:
  // True means private: the inspect test expects "private" printed from this answer.
  Result<bool> repository_visibility() override { return true; }
};

class PublicHost : public test_support::ScriptedHost {
 public:
  Result<bool> repository_visibility() override { return false; }
};

template <class Host>
class CountingHosts : public HostFactory {
 public:
  // Mutable because open_host is const and still has to record each call, in call order and with
  // repeats kept.
  mutable std::vector<std::string> slugs;
  Result<std::unique_ptr<host::RemoteHost>> open_host(const std::string& slug) const override {
    slugs.push_back(slug);
    // Every call builds a fresh Host owned by the caller, so Host must be default-constructible
    // and derive from host::RemoteHost.
    return std::unique_ptr<host::RemoteHost>(new Host());
  }
};

TEST(InspectHosts, TheHandedHostFactoryAnswersTheVisibility) {
  test_support::TempDir home("korvel-home");
  test_support::ScopedEnv env("KORVEL_HOME", home.path().string());
  test_support::ScopedEnv gh("KORVEL_GH", "/bin/false");  // any host of the handler's own would fail
  auto registered = registry::update([&](registry::Registry& r) -> Result<void> {
    // No visibility is given here, unlike gizmo's entry in the export test, so the registration
    // does not supply the "private" expected below.
    r.identities["github.com/o/n"] = registry::Identity{"https://github.com/o/n", registry::kNoGate};
    r.checkouts["n"] = registry::Checkout{home.path().string(), "github.com/o/n"};
    return {};
  });
  ASSERT_TRUE(registered.ok()) << registered.error().fmt();
  const fs::path input = home.path() / "inspect.json";
  test_support::write_file(input, R"({"repository":"github.com/o/n"})");

  CountingHosts<PrivateHost> hosts;
  ::testing::internal::CaptureStdout();
  HandlerResult r = boundary_inspect(input, hosts);
  // This ends the capture before the ASSERT below, which may return early and would otherwise
  // leave stdout captured for later tests.
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_EQ(out, "{\"visibility\":\"private\"}\n");
  // Whole-vector equality demands exactly one open, with the slug "o/n" taken from
  // "github.com/o/n" without its host part.
  EXPECT_EQ(hosts.slugs, (std::vector<std::string>{"o/n"}));
}

// The destination's visibility is known only to the host: it is registered unobserved and no rule declares it.
TEST(InspectHosts, TheHandedHostFactoryVouchesForTheExportsDestination) {
  test_support::TempDir home("korvel-home");
  test_support::ScopedEnv env("KORVEL_HOME", home.path().string());
  test_support::ScopedEnv gh("KORVEL_GH", "/bin/false");
  test_support::RepoFixture source, destination;
  for (const auto* repo : {&source, &destination})
    test_support::git(repo->work, {"remote", "set-head", "origin", "main"});
  // The destination's origin is the hosted repository it is registered as, which git reaches at
  // the local bare origin.
  test_support::git(destination.work, {"remote", "set-url", "origin", "https://github.com/other/site.git"});
  // insteadOf makes git swap this URL for the bare repository's path when it connects, while the
  // configured origin URL stays the github.com one.
  test_support::git(destination.work, {"config", "url." + destination.origin.string() + ".insteadOf",
                                       "https://github.com/other/site.git"});
  test_support::git(source.work, {"checkout", "-q", "-b", "feature"});
  source.commit("examples/a.txt", "hello\n", "add an example");
  auto registered = registry::update([&](registry::Registry& r) -> Result<void> {
    // The source's visibility is registered as Private, so only the destination's is left for the
    // host to answer.
    r.identities["github.com/acme/gizmo"] =
        registry::Identity{"https://github.com/acme/gizmo", registry::kNoGate, registry::Visibility::Private};
    r.identities["github.com/other/site"] = registry::Identity{"https://github.com/other/site", registry::kNoGate};
    r.checkouts["gizmo"] = registry::Checkout{source.work.string(), "github.com/acme/gizmo"};
    r.checkouts["site"] = registry::Checkout{destination.work.string(), "github.com/other/site"};
    return {};
  });
  ASSERT_TRUE(registered.ok()) << registered.error().fmt();

  cli::ExportArgs args;
  args.from = "gizmo", args.branch = "feature", args.directory = "examples";
  args.to = "site", args.target_directory = "fixtures", args.branch_name = "export-1";
  ProgramOperations operations;
  CountingHosts<PublicHost> hosts;
  ::testing::internal::CaptureStdout();
  HandlerResult r = export_command(args, CommandContext{operations, hosts});
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  // rev-parse ends its output with a newline; the first 40 characters are the full SHA-1 id alone.
  const std::string head = test_support::git(destination.work, {"rev-parse", "refs/heads/export-1"}).substr(0, 40);
  EXPECT_EQ(out, "exported: branch export-1 at " + head + "\n");
  // A lookup of acme/gizmo, or a second one of other/site, would fail this.
  EXPECT_EQ(hosts.slugs, (std::vector<std::string>{"other/site"}));
}

}  // namespace
}  // namespace korvel::app
