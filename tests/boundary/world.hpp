#pragma once
// A hermetic boundary world: KORVEL_HOME in a scratch directory, git without the user's
// configuration, registered identities with real checkouts, and a logging gh double.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "registry/store.hpp"
#include "support/fixtures.hpp"
#include "support/gh_double.hpp"
#include "support/scoped_env.hpp"

namespace korvel::boundary::testing {

class World : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("KORVEL_HOME", home.path().string());
    env.set("GIT_CONFIG_NOSYSTEM", "1");
    env.set("GIT_CONFIG_GLOBAL", (home.path() / "gitconfig").string());
    env.set("KORVEL_BOUNDARY_DIAGNOSTICS", std::nullopt);
    test_support::write_file(home.path() / "gitconfig", "");
  }

  // A repository at work/<dir> with an initial commit unless `empty`.
  std::filesystem::path repo(const std::string& dir, bool empty = false) {
    std::filesystem::path p = work.path() / dir;
    std::filesystem::create_directories(p);
    test_support::git(p, {"init", "-q", "-b", "main"});
    if (!empty) commit(p, {{"README", "hello\n"}}, "init");
    return std::filesystem::canonical(p);
  }
  // Writes the files (an empty optional removes one), commits them all and returns the commit.
  std::string commit(const std::filesystem::path& repo, const std::map<std::string, std::optional<std::string>>& files,
                     const std::string& message = "change") {
    for (const auto& [name, content] : files) {
      if (content) test_support::write_file(repo / name, *content);
      else std::filesystem::remove(repo / name);
    }
    test_support::git(repo, {"add", "-A"});
    test_support::git(repo, {"commit", "-q", "--allow-empty", "-m", message});
    return test_support::git(repo, {"rev-parse", "HEAD"}).substr(0, 40);
  }
  // Registers an identity with a checkout (none when `checkout` is empty).
  void registered(const std::string& key, registry::Visibility v, const std::filesystem::path& checkout,
                  const std::string& alias = {}) {
    ASSERT_TRUE(registry::update([&](registry::Registry& r) -> Result<void> {
                  registry::Identity id;
                  id.origin = "https://" + key + ".git";
                  id.gate = "<no-op>";
                  id.visibility = v;
                  r.identities[key] = id;
                  if (!checkout.empty())
                    r.checkouts[alias.empty() ? key.substr(key.rfind('/') + 1) : alias] =
                        registry::Checkout{checkout.string(), key};
                  return ok();
                }).ok());
  }

  test_support::ScopedEnv env;
  test_support::TempDir home{"korvel-home"};
  test_support::TempDir work{"korvel-work"};
};

}  // namespace korvel::boundary::testing
