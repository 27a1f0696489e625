#include "registry/identity_key.hpp"
#include "registry/public_destination.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/fixtures.hpp"

namespace korvel::registry {
namespace {

struct KeyCase {
  std::string input;
  std::string key;
  std::string host, owner, name;  // empty for a path key
};

TEST(IdentityKey, EveryOriginForm) {
  const KeyCase cases[] = {
      {"https://forge.example/Owner/Tool.git", "forge.example/Owner/Tool", "forge.example", "Owner", "Tool"},
      {"http://forge.example/team/tool/", "forge.example/team/tool", "forge.example", "team", "tool"},
      {"https://alice:s3cret@forge.example/owner/tool", "forge.example/owner/tool", "forge.example", "owner", "tool"},
      {"ssh://git@forge:22/owner/tool.git", "forge/owner/tool", "forge", "owner", "tool"},
      {"git@forge:owner/tool.git", "forge/owner/tool", "forge", "owner", "tool"},
      {"forge.example:owner/tool", "forge.example/owner/tool", "forge.example", "owner", "tool"},
      {"forge.example/owner/tool", "forge.example/owner/tool", "forge.example", "owner", "tool"},
      {"forge.example/owner/tool.git", "forge.example/owner/tool.git", "forge.example", "owner", "tool.git"},
      {"  \tforge.example/owner/tool \u00a0\n", "forge.example/owner/tool", "forge.example", "owner", "tool"},
      {"https://forge.example/owner/tool.git.git", "forge.example/owner/tool", "forge.example", "owner", "tool"},
      {"localhost/owner/tool", "localhost/owner/tool", "", "", ""},
      {"https://forge.example/owner", "https://forge.example/owner", "", "", ""},
      {"https://forge.example/a/b/c", "https://forge.example/a/b/c", "", "", ""},
      {"https://forge.example//tool", "https://forge.example//tool", "", "", ""},
      {"https://forge.example/owner/.git", "https://forge.example/owner/", "", "", ""},
      {"https://forge.example/owner/to@ol", "https://forge.example/owner/to@ol", "", "", ""},
      {"HTTPS://forge.example/owner/tool", "HTTPS://forge.example/owner/tool", "", "", ""},
      {"git://forge.example/owner/tool", "git://forge.example/owner/tool", "", "", ""},
      {"user@host:/srv/tool", "user@host:/srv/tool", "", "", ""},
      {"C:a/b", "C/a/b", "C", "a", "b"},
      {"file:///nonexistent-korvel-dir/git/tool.git", "/nonexistent-korvel-dir/git/tool", "", "", ""},
      {"", "", "", "", ""},
      {"   ", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    IdentityKey k = parse_identity_key(c.input);
    EXPECT_EQ(k.key, c.key);
    EXPECT_EQ(k.host, c.host);
    EXPECT_EQ(k.owner, c.owner);
    EXPECT_EQ(k.name, c.name);
    EXPECT_EQ(k.hosted(), !c.host.empty());
  }
}

TEST(IdentityKey, ExistingPathsAreCanonicalized) {
  test_support::TempDir dir;
  std::filesystem::path real = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(dir / "tool.git");
  std::filesystem::create_directories(dir / "tool/.git");
  std::filesystem::create_symlink(dir / "tool.git", dir / "link");
  EXPECT_EQ(parse_identity_key((dir / "tool.git").string()).key, (real / "tool").string());
  EXPECT_EQ(parse_identity_key((dir / "tool/.git").string()).key, (real / "tool").string() + "/");
  EXPECT_EQ(parse_identity_key("file://" + (dir / "tool.git").string()).key, (real / "tool").string());
  // Every spelling of one existing directory gives one key.
  EXPECT_EQ(parse_identity_key((dir / "link").string()).key, (real / "tool").string());
  EXPECT_EQ(parse_identity_key((dir / "tool/../tool.git").string()).key, (real / "tool").string());
}

TEST(IdentityKey, StoredKeysParseBackToThemselves) {
  for (std::string origin : {"https://forge.example/o/n.git", "git@github.com:acme/tool.git"}) {
    IdentityKey k = parse_identity_key(origin);
    IdentityKey again = parse_identity_key(k.key);
    EXPECT_EQ(again, k);
  }
  // A dotless host comes back as a path key of the same text.
  IdentityKey dotless = parse_identity_key("git@forge:owner/tool.git");
  EXPECT_TRUE(dotless.hosted());
  IdentityKey again = parse_identity_key(dotless.key);
  EXPECT_FALSE(again.hosted());
  EXPECT_EQ(again.key, "forge/owner/tool");
}

TEST(DisplayOrigin, CredentialsNeverShownAndKeyUnchanged) {
  struct Case {
    std::string origin, shown;
  } cases[] = {
      {"https://alice:ghp_token@github.com/acme/tool.git", "https://github.com/acme/tool.git"},
      {"https://x-access-token:abc@forge.example/o/n", "https://forge.example/o/n"},
      {"http://token@forge.example/o/n", "http://forge.example/o/n"},
      {"https://github.com/acme/tool.git", "https://github.com/acme/tool.git"},
      {"ssh://git:pw@forge:22/o/n.git", "ssh://git@forge:22/o/n.git"},
      {"ssh://git@forge/o/n.git", "ssh://git@forge/o/n.git"},
      {"git@github.com:acme/tool.git", "git@github.com:acme/tool.git"},
      {"/srv/git/tool.git", "/srv/git/tool.git"},
      {"https://u:t@forge.example/o/to@ol", "https://***@forge.example/o/to@ol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    std::string shown = display_origin(c.origin);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(parse_identity_key(shown).key, parse_identity_key(c.origin).key);
  }
}

TEST(IdentityKeyParts, AlwaysThoseOfTheRegisteredKey) {
  struct Case {
    std::string identity, origin;
    std::string host, owner, name;  // empty: no parts
  } cases[] = {
      // A second "@" in the user information: the key's host is the one after the first.
      {"corp.com/acme/tool", "https://me@corp.com:tok@forge.example/acme/tool", "corp.com", "acme", "tool"},
      {"corp.com/acme/tool", display_origin("https://me@corp.com:tok@forge.example/acme/tool"), "corp.com", "acme",
       "tool"},
      // A host without a "." keeps its parts through the origin the key was made from.
      {"forge/acme/tool", "ssh://git@forge:22/acme/tool.git", "forge", "acme", "tool"},
      {"forge/acme/tool", display_origin("https://u:pw@forge/acme/tool"), "forge", "acme", "tool"},
      // Without an origin of the same key, the key text decides.
      {"forge.example/acme/tool", "", "forge.example", "acme", "tool"},
      {"forge.example/acme/tool", "https://elsewhere.example/x/y", "forge.example", "acme", "tool"},
      {"forge/acme/tool", "", "", "", ""},
      {"/srv/git/tool", "/srv/git/tool.git", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity + " from " + c.origin);
    IdentityKey k = identity_key_parts(c.identity, c.origin);
    EXPECT_EQ(k.key, c.identity);
    EXPECT_EQ(k.host, c.host);
    EXPECT_EQ(k.owner, c.owner);
    EXPECT_EQ(k.name, c.name);
  }
}

TEST(IdentityKeySlug, OwnerAndNameOfAKeyOnTheGithubHostOnly) {
  struct Case {
    IdentityKey key;
    std::optional<std::string> slug;
  } cases[] = {
      {parse_identity_key("https://github.com/octo/demo.git"), "octo/demo"},
      {parse_identity_key("git@github.com:octo/demo.git"), "octo/demo"},
      {parse_identity_key("ssh://git@github.com:22/octo/demo"), "octo/demo"},
      {parse_identity_key("https://forge.example/octo/demo"), std::nullopt},
      {parse_identity_key("https://GitHub.com/octo/demo"), std::nullopt},
      {parse_identity_key("/srv/git/demo"), std::nullopt},
      // A path key keeps no parts, whatever its text looks like.
      {IdentityKey{"github.com/octo/demo", "", "", ""}, std::nullopt},
      {IdentityKey{"github.com//demo", "github.com", "", "demo"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.key.slug(), c.slug) << c.key.key;
}

// git's own line between a repository on this machine and a remote one.
TEST(UrlIsLocal, AsGitTellsThem) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/srv/git/demo.git", true},
      {"../demo.git", true},
      {"demo.git", true},
      {"file:///srv/git/demo.git", true},
      {"./dir:with/colon", true},  // a "/" before the ":"
      {"/srv/a://b", true},        // no scheme begins it
      {"git@github-work:octo/demo.git", false},
      {"github-work:octo/demo.git", false},
      {"ssh://git@github-work:22/octo/demo.git", false},
      {"https://localhost/octo/demo.git", false},
      {"git://forge/demo", false},
      {"FILE:///srv/git/demo.git", false},  // only file:// itself
      {"ext::ssh -p 22 host git-receive-pack demo", false},
      {"testgit::/srv/demo", false},
  };
  for (const auto& [url, local] : cases) EXPECT_EQ(url_is_local(url), local) << url;
  // A hosted key is never on this machine, whatever its URLs; a path key is where its URLs are.
  EXPECT_FALSE(stays_local(parse_identity_key("github.com/octo/demo"), true));
  EXPECT_FALSE(stays_local(IdentityKey{"github-work/octo/demo", "", "", ""}, false));
  EXPECT_TRUE(stays_local(IdentityKey{"github-work/octo/demo", "", "", ""}, true));
  EXPECT_TRUE(stays_local(IdentityKey{"/srv/git/demo", "", "", ""}));
  EXPECT_FALSE(stays_local(IdentityKey{"ssh://forge/demo", "", "", ""}));
}

}  // namespace
}  // namespace korvel::registry
