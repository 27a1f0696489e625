// `boundary inspect` asks the remote host it is handed, not one of its own making.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/handlers.hpp"
#include "publish/watch_world.hpp"
#include "registry/store.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;

class PrivateHost : public test_support::ScriptedHost {
 public:
  Result<bool> repository_visibility() override { return true; }
};

class CountingHosts : public HostFactory {
 public:
  mutable std::vector<std::string> slugs;
  Result<std::unique_ptr<host::RemoteHost>> open_host(const std::string& slug) const override {
    slugs.push_back(slug);
    return std::unique_ptr<host::RemoteHost>(new PrivateHost());
  }
};

TEST(InspectHosts, TheHandedHostFactoryAnswersTheVisibility) {
  test_support::TempDir home("korvel-home");
  test_support::ScopedEnv env("KORVEL_HOME", home.path().string());
  test_support::ScopedEnv gh("KORVEL_GH", "/bin/false");  // any host of the handler's own would fail
  auto registered = registry::update([&](registry::Registry& r) -> Result<void> {
    r.identities["github.com/o/n"] = registry::Identity{"https://github.com/o/n", registry::kNoGate};
    r.checkouts["n"] = registry::Checkout{home.path().string(), "github.com/o/n"};
    return {};
  });
  ASSERT_TRUE(registered.ok()) << registered.error().fmt();
  const fs::path input = home.path() / "inspect.json";
  test_support::write_file(input, R"({"repository":"github.com/o/n"})");

  CountingHosts hosts;
  ::testing::internal::CaptureStdout();
  HandlerResult r = boundary_inspect(input, hosts);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_EQ(out, "{\"visibility\":\"private\"}\n");
  EXPECT_EQ(hosts.slugs, (std::vector<std::string>{"o/n"}));
}

}  // namespace
}  // namespace korvel::app
