#include "registry/store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "locks/locks.hpp"
#include "support/fixtures.hpp"

namespace korvel::registry {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// Points KORVEL_HOME at a fresh directory for one test.
class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("KORVEL_HOME", home.path().c_str(), 1); }
  void TearDown() override {
    ::unsetenv("KORVEL_HOME");
    ::unsetenv("KORVEL_LOCK_TIMEOUT_SECONDS");
  }
  fs::path file() const { return home.path() / "registry.json"; }
  test_support::TempDir home;
};

std::string load_error(const fs::path&) {
  auto r = load();
  return r.ok() ? std::string("<loaded>") : r.error().message();
}

TEST_F(HomeTest, NoFileIsAFreshRegistryAndWritesNothing) {
  auto r = load();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Registry{});
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(home / "locks"));
}

TEST_F(HomeTest, FileThatIsNotUtf8IsRefusedByReadersAndWritersAlike) {
  write_file(file(), "\xff\xfe{}");
  auto r = load();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "cannot read " + file().string() + ": stream did not contain valid UTF-8");
  auto w = update([](Registry& reg) -> Result<void> {
    reg.identities["a.b/c/d"] = Identity{"o", "g"};
    return ok();
  });
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "cannot read " + file().string() + ": stream did not contain valid UTF-8");
  EXPECT_EQ(read_file(file()), "\xff\xfe{}");
}

TEST_F(HomeTest, EmptyRegistryGolden) {
  auto bytes = serialize(Registry{}, {});
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, "{\n  \"version\": 7,\n  \"identities\": {},\n  \"checkouts\": {}\n}\n");
}

TEST_F(HomeTest, RoundTripKeepsUnknownMembersAndOrdersKeys) {
  write_file(file(), R"({
  "version": 6,
  "future": [1, {"x": true}],
  "identities": {
    "z.example/o/z": {"origin": "https://z.example/o/z", "gate": "make check", "observed_at": null, "colour": "red"},
    "a.example/o/a": {"gate": "<no-op>", "origin": "https://a.example/o/a", "visibility": "public", "observation": "host", "observed_at": "2026-01-01T00:00:00.000Z"}
  },
  "checkouts": {
    "z": {"identity": "z.example/o/z", "path": "/w/z", "pin": 3},
    "a": {"path": "/w/a", "identity": "a.example/o/a"}
  }
})");
  auto r = load();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->version, 6u);
  EXPECT_EQ(r->identities.at("z.example/o/z").visibility, Visibility::Unknown);
  EXPECT_FALSE(r->identities.at("z.example/o/z").observed_at);
  ASSERT_TRUE(update([](Registry&) { return ok(); }).ok());
  EXPECT_EQ(read_file(file()), R"({
  "version": 7,
  "identities": {
    "a.example/o/a": {
      "origin": "https://a.example/o/a",
      "gate": "<no-op>",
      "visibility": "public",
      "observation": "host",
      "observed_at": "2026-01-01T00:00:00.000Z"
    },
    "z.example/o/z": {
      "origin": "https://z.example/o/z",
      "gate": "make check",
      "observed_at": null,
      "colour": "red"
    }
  },
  "checkouts": {
    "a": {
      "path": "/w/a",
      "identity": "a.example/o/a"
    },
    "z": {
      "path": "/w/z",
      "identity": "z.example/o/z",
      "pin": 3
    }
  },
  "future": [
    1,
    {
      "x": true
    }
  ]
}
)");
}

TEST_F(HomeTest, Refusals) {
  const std::string p = file().string();
  struct Case {
    std::string text, message;
  } cases[] = {
      {"", "the registry at " + p + " is not JSON: "},
      {"[]", "the registry at " + p + " must be a JSON object"},
      {"\"x\"", "the registry at " + p + " must be a JSON object"},
      {R"({"version": "7", "identities": {}, "checkouts": {}})",
       "the registry at " + p + " declares no version; version 2 and newer are readable"},
      {R"({"version": 6.0, "identities": {}, "checkouts": {}})",
       "the registry at " + p + " declares no version; version 2 and newer are readable"},
      {R"({"version": -1})", "the registry at " + p + " declares no version; version 2 and newer are readable"},
      {R"({"version": 1})", "the registry at " + p + " declares version 1; this build reads version 2 and newer"},
      {R"({"version": 6, "identities": {}})", "cannot read the registry at " + p + ": missing field `checkouts`"},
      {R"({"version": 6})", "cannot read the registry at " + p + ": missing field `identities`"},
      {R"({"version": 7, "identities": {"k": {"origin": "o", "gate": "g", "visibility": "Public"}}, "checkouts": {}})",
       "cannot read the registry at " + p + ": unknown variant `Public`"},
      {R"({"version": 7, "identities": {"k": {"origin": "o", "gate": "g", "visibility": 1}}, "checkouts": {}})",
       "cannot read the registry at " + p + ": invalid type: integer `1`"},
      {R"({"version": 4294967296, "identities": {}, "checkouts": {}})", "cannot read the registry at " + p + ": "},
      {R"({"version": 7, "identities": {}, "checkouts": {"a": {"path": "/w/a", "identity": "x.y/o/n"}}})",
       "the registry at " + p + " has checkout a referencing unknown identity x.y/o/n"},
      {R"({"version": 7, "identities": {"x.y/o/n": {"origin": "o", "gate": "g"}}, "checkouts": {"a": {"path": "w/a", "identity": "x.y/o/n"}}})",
       "the registry at " + p + " has checkout a at w/a, which is not an absolute path"},
      {R"({"version": 4, "identities": {"k": {"origin": "o"}}, "checkouts": {}})",
       "the registry at " + p + " has a record missing its gate"},
      {R"({"version": 3, "identities": {"k": {"gate": "g"}}, "checkouts": {}})",
       "the registry at " + p + " has a record missing its origin"},
      {R"({"version": 2, "identities": {}})", "the version 2 registry at " + p + " must contain checkouts"},
      {R"({"version": 3, "identities": []})", "the version 3 registry at " + p + " must contain identities"},
      {R"({"version": 3, "identities": {}, "checkouts": {"a": {"path": "/w", "identity": "k"}}})",
       "registry checkout a references unknown identity k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(file(), c.text);
    std::string got = load_error(file());
    EXPECT_EQ(got.substr(0, c.message.size()), c.message) << got;
    EXPECT_EQ(read_file(file()), c.text);
  }
}

TEST_F(HomeTest, OldVersionsAreUpgradedAndWrittenBack) {
  write_file(file(), R"({"version": 3, "extra": "kept", "identities": {"k": {"origin": "https://x.y/o/n", "workflow": "w", "repo_type": "r", "note": 1}}, "checkouts": {"n": {"identity": "k", "path": "/w/n"}}})");
  auto r = load();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->version, 7u);
  EXPECT_EQ(r->identities.at("k").gate, "<no-op>");
  EXPECT_EQ(read_file(file()), R"({
  "version": 7,
  "identities": {
    "k": {
      "origin": "https://x.y/o/n",
      "gate": "<no-op>",
      "note": 1
    }
  },
  "checkouts": {
    "n": {
      "path": "/w/n",
      "identity": "k"
    }
  },
  "extra": "kept"
}
)");
}

TEST_F(HomeTest, VersionFiveDropsRetiredMembersAndVersionSixStaysUntilWritten) {
  write_file(file(), R"({"version": 5, "identities": {"k": {"origin": "o", "gate": "make check", "workflow": "w", "repo_type": "r", "later": true}}, "checkouts": {}})");
  ASSERT_TRUE(load().ok());
  std::string upgraded = read_file(file());
  EXPECT_NE(upgraded.find("\"version\": 7"), std::string::npos);
  EXPECT_EQ(upgraded.find("workflow"), std::string::npos);
  EXPECT_EQ(upgraded.find("repo_type"), std::string::npos);
  EXPECT_NE(upgraded.find("\"later\": true"), std::string::npos);

  const std::string six = R"({"version": 6, "identities": {}, "checkouts": {}, "workflow": 1})";
  write_file(file(), six);
  ASSERT_EQ(load()->version, 6u);
  EXPECT_EQ(read_file(file()), six);
  ASSERT_TRUE(update([](Registry&) { return ok(); }).ok());
  EXPECT_NE(read_file(file()).find("\"version\": 7"), std::string::npos);
  // Members of version 6 and later are kept whatever their name.
  EXPECT_NE(read_file(file()).find("\"workflow\": 1"), std::string::npos);
}

TEST_F(HomeTest, LaterVersionsSurviveWrites) {
  write_file(file(), R"({"version": 9, "identities": {}, "checkouts": {}})");
  ASSERT_TRUE(load().ok());
  ASSERT_TRUE(update([](Registry&) { return ok(); }).ok());
  EXPECT_NE(read_file(file()).find("\"version\": 9"), std::string::npos);
}

TEST_F(HomeTest, InvalidUtf8PathCannotBeSerialized) {
  Registry r;
  r.identities["k"] = Identity{"o", "g"};
  r.checkouts["a"] = Checkout{"/w/\xff", "k"};
  auto bytes = serialize(r, {});
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().message(), "cannot serialize the registry: path contains invalid UTF-8 characters");
}

TEST_F(HomeTest, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i] {
      auto r = update([i](Registry& reg) -> Result<void> {
        std::string key = "h.example/o/n" + std::to_string(i);
        reg.identities[key] = Identity{"https://" + key, "g"};
        reg.checkouts["c" + std::to_string(i)] = Checkout{"/w/" + std::to_string(i), key};
        return ok();
      });
      EXPECT_TRUE(r.ok());
    });
  for (auto& t : threads) t.join();
  auto r = load();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->identities.size(), 8u);
  EXPECT_EQ(r->checkouts.size(), 8u);
  for (const auto& entry : fs::directory_iterator(home.path()))
    EXPECT_EQ(entry.path().filename().string().rfind(".registry.json", 0), std::string::npos);
}

TEST_F(HomeTest, LockTimeOutNamesItsOwner) {
  ::setenv("KORVEL_LOCK_TIMEOUT_SECONDS", "0.2", 1);
  auto held = locks::acquire("registry");
  ASSERT_TRUE(held.ok());
  write_file(file(), R"({"version": 7, "identities": {}, "checkouts": {}})");
  auto w = update([](Registry& reg) -> Result<void> {
    reg.rules = "/x";
    return ok();
  });
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "timed out after 0.2s waiting for registry; owner: pid=" + std::to_string(::getpid()) +
                                     " (raise KORVEL_LOCK_TIMEOUT_SECONDS if this wait is legitimate)");
  EXPECT_EQ(read_file(file()), R"({"version": 7, "identities": {}, "checkouts": {}})");
}

}  // namespace
}  // namespace korvel::registry
