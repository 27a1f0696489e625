#include "registry/register.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "host/github_host.hpp"
#include "locks/locks.hpp"
#include "policy/registry_commands.hpp"
#include "registry/store.hpp"
#include "world.hpp"

namespace korvel::registry {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

class Register : public testing::World {
 protected:
  HostOpener host = host::visibility_opener();
};

TEST_F(Register, HostedIdentityOverALocalBareOrigin) {
  test_support::RepoFixture repo;
  // Clones and fetches of the hosted address reach the bare origin.
  write_file(home / "gitconfig",
             "[url \"" + repo.origin.string() + "\"]\n\tinsteadOf = https://github.com/acme/tool.git\n");
  gh.set_repo_visibility("acme/tool", "public");
  auto r = record_checkout(repo.work.string(), std::string("https://github.com/acme/tool.git"), host);
  ASSERT_TRUE(r.ok()) << r.error().message();
  fs::path canonical = fs::canonical(repo.work);
  EXPECT_EQ(r->identity, "github.com/acme/tool");
  EXPECT_EQ(r->alias, "work");
  EXPECT_EQ(r->checkout, canonical.string());
  EXPECT_EQ(r->origin, "https://github.com/acme/tool.git");
  EXPECT_EQ(r->gate, "<no-op>");
  EXPECT_EQ(r->visibility, Visibility::Public);
  EXPECT_EQ(r->observation, Observation::Host);
  EXPECT_EQ(gh.calls(), (std::vector<std::vector<std::string>>{{"api", "repos/acme/tool"}}));
  test_support::TempDir clones;
  EXPECT_EQ(test_support::run({"git", "clone", "-q", "https://github.com/acme/tool.git", (clones / "c").string()}, {},
                              {{"GIT_CONFIG_GLOBAL", (home / "gitconfig").string()}, {"GIT_CONFIG_NOSYSTEM", "1"}})
                .exit_code,
            0);
}

TEST_F(Register, OriginFromTheCheckoutAndItsFailure) {
  fs::path with = checkout(work / "with", "git@github.com:acme/tool.git");
  gh.set_repo_visibility("acme/tool", "private");
  auto r = record_checkout(with.string(), std::nullopt, host);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->identity, "github.com/acme/tool");
  EXPECT_EQ(r->visibility, Visibility::Private);

  fs::path without = checkout(work / "without");
  auto refused = record_checkout(without.string(), std::nullopt, host);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("it has no remote named origin"), std::string::npos)
      << refused.error().message();
  auto given = record_checkout(without.string(), std::string("https://forge.example/o/n"), host);
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given->identity, "forge.example/o/n");
}

TEST_F(Register, Refusals) {
  auto missing = record_checkout((work / "nope").string(), std::nullopt, host);
  EXPECT_EQ(missing.error().message(),
            "cannot register " + (work / "nope").string() + ": No such file or directory (os error 2)");
  fs::create_directories(work / "plain");
  auto plain = record_checkout((work / "plain").string(), std::string("https://github.com/a/b"), host);
  EXPECT_EQ(plain.error().message(), fs::canonical(work / "plain").string() + " is not a git checkout");
  EXPECT_FALSE(fs::exists(registry_file()));
  EXPECT_TRUE(gh.calls().empty());
}

TEST_F(Register, GateProposals) {
  struct Case {
    std::vector<std::string> files, dirs;
    std::string gate;
  } cases[] = {
      {{"Makefile", "package.json"}, {}, "make check"},
      {{}, {"Cargo.toml"}, "cargo test"},
      {{"pyproject.toml"}, {"Makefile"}, "pytest"},
      {{"Justfile", "Makefile"}, {}, "just gate"},
      {{"justfile"}, {}, "just gate"},
      {{}, {"package.json"}, "npm test"},
      {{}, {"justfile"}, "<no-op>"},
      {{}, {}, "<no-op>"},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path dir = work / ("g" + std::to_string(n++));
    fs::create_directories(dir);
    for (const auto& f : c.files) write_file(dir / f, "x");
    for (const auto& d : c.dirs) fs::create_directories(dir / d);
    EXPECT_EQ(propose_gate(dir), c.gate) << dir;
  }
}

TEST_F(Register, GateUpgradesOnlyFromNoOp) {
  const std::string origin = "https://forge.example/acme/tool.git";
  fs::path a = checkout(work / "a");
  fs::path b = checkout(work / "b");
  fs::path c = checkout(work / "c");
  write_file(b / "justfile", "gate:\n");
  ASSERT_EQ(record_checkout(a.string(), origin, host)->gate, "<no-op>");
  ASSERT_EQ(record_checkout(b.string(), origin, host)->gate, "just gate");
  ASSERT_EQ(record_checkout(c.string(), origin, host)->gate, "just gate");
  Registry r = *load();
  EXPECT_EQ(r.identities.size(), 1u);
  EXPECT_EQ(r.checkouts.size(), 3u);
  // An existing identity keeps the origin it was first registered with.
  ASSERT_TRUE(record_checkout(a.string(), std::string("git@forge.example:acme/tool"), host).ok());
  EXPECT_EQ(load()->identities.at("forge.example/acme/tool").origin, origin);
}

TEST_F(Register, SameLastComponentReplacesTheAlias) {
  fs::path first = checkout(work / "one/tool");
  fs::path second = checkout(work / "two/tool");
  ASSERT_TRUE(record_checkout(first.string(), std::string("https://forge.example/a/tool"), host).ok());
  auto r = record_checkout(second.string(), std::string("https://forge.example/b/tool"), host);
  ASSERT_TRUE(r.ok());
  Registry reg = *load();
  ASSERT_EQ(reg.checkouts.size(), 1u);
  EXPECT_EQ(reg.checkouts.at("tool").path, second.string());
  EXPECT_EQ(reg.checkouts.at("tool").identity, "forge.example/b/tool");
  // Registering the same directory again writes the same entry.
  std::string before = read_file(registry_file());
  ASSERT_TRUE(record_checkout(second.string(), std::string("https://forge.example/b/tool"), host).ok());
  EXPECT_EQ(read_file(registry_file()), before);
}

TEST_F(Register, CredentialsAreNeitherStoredNorAnswered) {
  fs::path dir = checkout(work / "secret");
  const std::string origin = "https://ci-bot:ghp_abcdef123@github.com/acme/tool.git";
  gh.set_repo_visibility("acme/tool", "public");
  auto r = record_checkout(dir.string(), origin, host);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->identity, "github.com/acme/tool");
  EXPECT_EQ(r->origin, "https://github.com/acme/tool.git");
  EXPECT_EQ(r->origin.find("ghp_"), std::string::npos);
  EXPECT_EQ(load()->identities.at("github.com/acme/tool").origin, "https://github.com/acme/tool.git");
  EXPECT_EQ(read_file(registry_file()).find("ghp_"), std::string::npos);
  auto resolved = resolve_repository(*load(), "secret");
  EXPECT_EQ(resolved->origin, "https://github.com/acme/tool.git");
}

TEST_F(Register, HostFailureDoesNotFailRegistration) {
  fs::path dir = checkout(work / "quiet");
  gh.script({"api", "repos/acme/tool"}, 1, "", "gh: HTTP 502\n");
  auto r = record_checkout(dir.string(), std::string("https://github.com/acme/tool"), host);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->visibility, Visibility::Unknown);
}

TEST_F(Register, ConcurrentRegistrationsLoseNothing) {
  std::vector<fs::path> dirs;
  for (int i = 0; i < 6; ++i) dirs.push_back(checkout(work / ("c" + std::to_string(i))));
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      auto r = record_checkout(dirs[i].string(), "https://forge.example/o/n" + std::to_string(i), host);
      EXPECT_TRUE(r.ok()) << r.error().message();
    });
  for (auto& t : threads) t.join();
  Registry r = *load();
  EXPECT_EQ(r.identities.size(), 6u);
  EXPECT_EQ(r.checkouts.size(), 6u);
}

TEST_F(Register, LockTimeOutWritesNothing) {
  fs::path dir = checkout(work / "locked");
  set("KORVEL_LOCK_TIMEOUT_SECONDS", "0.3");
  auto held = locks::acquire("registry");
  ASSERT_TRUE(held.ok());
  auto r = record_checkout(dir.string(), std::string("https://forge.example/o/n"), host);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("timed out after 0.3s waiting for registry; owner: pid=", 0), 0u)
      << r.error().message();
  EXPECT_FALSE(fs::exists(registry_file()));
}

TEST_F(Register, AnswerCarriesPolicyMergePathAndChecksWait) {
  fs::path dir = checkout(work / "gated");
  set("KORVEL_CHECKS_TIMEOUT_SECONDS", "90");
  auto hosted = policy::register_checkout(dir.string(), std::string("https://github.com/acme/tool"), host);
  ASSERT_TRUE(hosted.ok()) << hosted.error().message();
  EXPECT_EQ(hosted->repository.alias, "gated");
  EXPECT_EQ(hosted->policy.publication, records::MergePolicy::ChangeOpen);
  EXPECT_EQ(hosted->policy.publication_source, "the default");
  EXPECT_EQ(hosted->policy.approvals, records::Approvals::Required);
  EXPECT_EQ(hosted->policy.checks_wait_seconds, 90.0);
  EXPECT_EQ(hosted->merge_path, MergePathGate{HostRequiredChecks{}});

  // A local-direct rule: only a runnable pre-push hook stands on the merge path.
  write_file(home.path() / "rules.yml",
             "version: 4\nrules:\n  - {match: {owner: acme}, publication: local-direct, approvals: none}\n"
             "default: {publication: change-open, approvals: required}\n");
  auto local = policy::register_checkout(dir.string(), std::string("https://github.com/acme/tool"), host);
  ASSERT_TRUE(local.ok()) << local.error().message();
  EXPECT_EQ(local->policy.publication, records::MergePolicy::LocalDirect);
  EXPECT_EQ(local->policy.publication_source, "rule 1");
  EXPECT_EQ(local->merge_path, MergePathGate{NoGate{}});
  write_file(dir / ".git/hooks/pre-push", "#!/bin/sh\nexit 0\n");
  fs::permissions(dir / ".git/hooks/pre-push", fs::perms::owner_all);
  auto hooked = policy::register_checkout(dir.string(), std::string("https://github.com/acme/tool"), host);
  EXPECT_EQ(hooked->merge_path, MergePathGate{PrePushHook{dir / ".git/hooks/pre-push"}});
}

TEST_F(Register, FailuresAfterTheWriteLeaveTheRegistration) {
  struct Case {
    const char* name;
    std::string rules;    // written to rules.yml when not empty
    std::string timeout;  // KORVEL_CHECKS_TIMEOUT_SECONDS
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"checks wait", "", "soon", "KORVEL_CHECKS_TIMEOUT_SECONDS"},
      {"rules", "version: [\n", "60", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(registry_file());
    fs::remove(home.path() / "rules.yml");
    if (!c.rules.empty()) write_file(home.path() / "rules.yml", c.rules);
    set("KORVEL_CHECKS_TIMEOUT_SECONDS", c.timeout);
    fs::path dir = checkout(work / (std::string("after-") + (c.rules.empty() ? "wait" : "rules")));
    auto r = policy::register_checkout(dir.string(), std::string("https://forge.example/o/n"), host);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(c.message_start), std::string::npos) << r.error().message();
    EXPECT_EQ(load()->checkouts.count(dir.filename().string()), 1u);
  }
}

}  // namespace
}  // namespace korvel::registry
