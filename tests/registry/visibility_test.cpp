#include "registry/visibility.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host/github_host.hpp"
#include "registry/store.hpp"
#include "world.hpp"

namespace korvel::registry {
namespace {

using Calls = std::vector<std::vector<std::string>>;
const std::vector<std::string> kAsk = {"api", "repos/acme/tool"};

class Visible : public testing::World {
 protected:
  void SetUp() override {
    World::SetUp();
    registered("github.com/acme/tool", "tool");
  }
  void registered(const std::string& key, const std::string& alias) {
    ASSERT_TRUE(update([&](Registry& r) -> Result<void> {
                  r.identities[key] = Identity{"https://" + key + ".git", "<no-op>"};
                  r.checkouts[alias] = Checkout{"/w/" + alias, key};
                  return ok();
                }).ok());
  }
  Identity stored(const std::string& key) { return load()->identities.at(key); }
  HostOpener host = host::visibility_opener();
};

TEST_F(Visible, HostAnswerIsRecordedAndAskedAgainEachTime) {
  gh.set_repo_visibility("acme/tool", "public");
  auto a = repository_visibility(host, parse_identity_key("github.com/acme/tool"));
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(*a, (VisibilityAnswer{Visibility::Public, true}));
  Identity first = stored("github.com/acme/tool");
  EXPECT_EQ(first.visibility, Visibility::Public);
  EXPECT_EQ(first.observation, Observation::Host);
  ASSERT_TRUE(first.observed_at);
  EXPECT_EQ(first.observed_at->size(), 24u);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(repository_visibility(host, parse_identity_key("github.com/acme/tool")).ok());
  EXPECT_GT(*stored("github.com/acme/tool").observed_at, *first.observed_at);
  EXPECT_EQ(gh.calls(), (Calls{kAsk, kAsk}));
}

TEST_F(Visible, AnswerForms) {
  struct Case {
    std::string name, json;
    VisibilityAnswer want;
  } cases[] = {
      {"public word", R"({"visibility": "public", "private": true})", {Visibility::Public, true}},
      {"private word", R"({"visibility": "private"})", {Visibility::Private, true}},
      {"internal", R"({"visibility": "internal", "private": false})", {Visibility::Private, true}},
      {"boolean only, false", R"({"private": false})", {Visibility::Public, true}},
      {"boolean only, true", R"({"private": true})", {Visibility::Private, true}},
      {"neither", R"({"name": "tool"})", {Visibility::Unknown, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gh.set_repo("acme/tool", *records::parse_json(c.json));
    auto a = repository_visibility(host, parse_identity_key("github.com/acme/tool"));
    ASSERT_TRUE(a.ok()) << a.error().message();
    // An answer without either field is one korvel cannot use: why is kept with the unknown.
    EXPECT_EQ(a->visibility, c.want.visibility);
    EXPECT_EQ(a->confirmed, c.want.confirmed);
    EXPECT_EQ(a->host_failure.has_value(), !c.want.confirmed);
  }
}

TEST_F(Visible, HostFailuresFallBackToUnknownAndClearTheEntry) {
  struct Case {
    std::string name;
    int exit;
    std::string out, err;
    double hang;
  } cases[] = {
      {"not found", 1, "", "gh: Not Found (HTTP 404)\n", 0},
      {"not logged in", 4, "", "To get started with GitHub CLI, please run:  gh auth login\n", 0},
      {"malformed output", 0, "{\"visibility\": ", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gh.clear_scripts();
    gh.set_repo_visibility("acme/tool", "private");
    ASSERT_EQ(repository_visibility(host, parse_identity_key("github.com/acme/tool"))->visibility, Visibility::Private);
    gh.script(kAsk, c.exit, c.out, c.err, c.hang);
    auto start = std::chrono::steady_clock::now();
    auto a = repository_visibility(host, parse_identity_key("github.com/acme/tool"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->visibility, Visibility::Unknown);
    EXPECT_FALSE(a->confirmed);
    // What the host did is kept for the caller to tell.
    EXPECT_TRUE(a->host_failure);
    Identity id = stored("github.com/acme/tool");
    EXPECT_EQ(id.visibility, Visibility::Unknown);
    EXPECT_EQ(id.observation, Observation::Unknown);
    EXPECT_FALSE(id.observed_at);
    // An unreachable host counts as public for a destination.
    EXPECT_TRUE(*treated_as_public(host, parse_identity_key("github.com/acme/tool")));
  }
}

// gh runs without a time limit: a slow answer is waited for.
TEST_F(Visible, ASlowHostIsWaitedFor) {
  gh.script(kAsk, 0, "{\"visibility\": \"public\"}", "", 1.2);
  auto start = std::chrono::steady_clock::now();
  auto a = repository_visibility(host, parse_identity_key("github.com/acme/tool"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(*a, (VisibilityAnswer{Visibility::Public, true}));
}

TEST_F(Visible, TheHostAdapterItselfReportsItsFailures) {
  auto opened = host::open_host("acme/tool");
  ASSERT_TRUE(opened.ok());
  gh.script(kAsk, 1, "", "gh: Not Found (HTTP 404)\n");
  EXPECT_EQ((*opened)->repository_visibility().error().message(),
            "gh api repos/acme/tool failed: gh: Not Found (HTTP 404)");
  gh.clear_scripts();
  gh.set_repo("acme/tool", *records::parse_json(R"({"name": "tool"})"));
  EXPECT_EQ((*opened)->repository_visibility().error().message(),
            "gh api answered about acme/tool without its visibility");
}

TEST_F(Visible, RulesDeclarationWinsWithoutAskingTheHost) {
  DeclaredVisibility rules = [](const Registry&, const IdentityKey& key, std::string_view checkout)
      -> Result<std::optional<Visibility>> {
    EXPECT_EQ(key.key, "github.com/acme/tool");
    EXPECT_EQ(checkout, "/w/tool");
    return std::optional<Visibility>(Visibility::Private);
  };
  gh.set_repo_visibility("acme/tool", "public");
  EXPECT_EQ(*repository_visibility(host, parse_identity_key("github.com/acme/tool"), rules),
            (VisibilityAnswer{Visibility::Private, true}));
  EXPECT_EQ(stored("github.com/acme/tool").observation, Observation::Override);
  EXPECT_FALSE(*treated_as_public(host, parse_identity_key("github.com/acme/tool"), rules));
  EXPECT_TRUE(gh.calls().empty());
}

TEST_F(Visible, ConfirmedPrivateIsNotPublic) {
  gh.set_repo_visibility("acme/tool", "private");
  EXPECT_FALSE(*treated_as_public(host, parse_identity_key("github.com/acme/tool")));
}

TEST_F(Visible, OtherHostsAndPathKeysAreNotAsked) {
  registered("forge.example/acme/tool", "forge");
  ASSERT_TRUE(record_observation("forge.example/acme/tool", Visibility::Private, Observation::Host).ok());
  EXPECT_EQ(*repository_visibility(host, parse_identity_key("forge.example/acme/tool")),
            (VisibilityAnswer{Visibility::Private, false}));
  EXPECT_TRUE(*treated_as_public(host, parse_identity_key("forge.example/acme/tool")));
  registered("/srv/tool", "local");
  EXPECT_EQ(*repository_visibility(host, parse_identity_key("/srv/tool")),
            (VisibilityAnswer{Visibility::Unknown, false}));
  EXPECT_FALSE(*treated_as_public(host, parse_identity_key("/srv/tool")));
  // A remote that names no hosted repository may be anyone's.
  for (const char* remote : {"ssh://git.example.com/tool.git", "git.example.com:tool.git"}) {
    SCOPED_TRACE(remote);
    EXPECT_TRUE(*treated_as_public(host, parse_identity_key(remote)));
  }
  EXPECT_TRUE(gh.calls().empty());
}

TEST_F(Visible, UnregisteredIdentityGetsAnAnswerButNothingIsWritten) {
  gh.set_repo_visibility("acme/other", "public");
  std::string before = test_support::read_file(registry_file());
  EXPECT_EQ(*repository_visibility(host, parse_identity_key("github.com/acme/other")),
            (VisibilityAnswer{Visibility::Public, true}));
  EXPECT_EQ(test_support::read_file(registry_file()), before);
}

TEST_F(Visible, SlugsThatWouldBendTheRequestAreNeverAsked) {
  for (std::string key : {"github.com/acme/..", "github.com/../tool", "github.com/acme/to?x=1", "github.com/acme/t#x",
                          "github.com/acme/%2e%2e", "github.com/-acme/tool", "github.com/ac me/tool"}) {
    SCOPED_TRACE(key);
    auto a = repository_visibility(host, parse_identity_key(key));
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->visibility, Visibility::Unknown);
    EXPECT_FALSE(a->confirmed);
    EXPECT_TRUE(*treated_as_public(host, parse_identity_key(key)));
  }
  EXPECT_TRUE(gh.calls().empty());
}

TEST(RepositorySlug, OnlyGithubKeysOfThreeParts) {
  EXPECT_EQ(repository_slug("github.com/acme/tool"), "acme/tool");
  EXPECT_EQ(repository_slug("forge.example/acme/tool"), std::nullopt);
  EXPECT_EQ(repository_slug("github.com/acme"), std::nullopt);
  EXPECT_EQ(repository_slug("github.com/acme/tool/x"), std::nullopt);
  EXPECT_EQ(repository_slug("github.com//tool"), std::nullopt);
  EXPECT_EQ(repository_slug("/srv/tool"), std::nullopt);
}

TEST(RepositorySlugOfKey, ThreePartsOnTheGithubHost) {
  struct Case {
    const char* key;
    std::optional<std::string> want;
  } cases[] = {{"github.com/octo/demo", "octo/demo"}, {"github.com/octo/demo/", std::nullopt},
               {"GitHub.com/octo/demo", std::nullopt}, {"github.com//demo", std::nullopt},
               {"github.com/octo", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(repository_slug(c.key), c.want) << c.key;
}

}  // namespace
}  // namespace korvel::registry
