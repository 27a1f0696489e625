#include "registry/repository_resolve.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "world.hpp"

namespace korvel::registry {
namespace {

namespace fs = std::filesystem;
using testing::World;

Registry three_checkouts(const fs::path& base) {
  Registry r;
  r.identities["github.com/acme/tool"] = Identity{"https://u:tok@github.com/acme/tool.git", "just gate"};
  for (std::string alias : {"web", "api", "tools"})
    r.checkouts[alias] = Checkout{(base / alias).string(), "github.com/acme/tool"};
  return r;
}

class CurrentDirectory {
 public:
  explicit CurrentDirectory(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~CurrentDirectory() { fs::current_path(old_); }

 private:
  fs::path old_;
};

class Resolve : public World {};

TEST_F(Resolve, IdentityOrOriginGivesTheFirstAlias) {
  Registry r = three_checkouts("/w");
  for (std::string text : {"github.com/acme/tool", "https://github.com/acme/tool.git", "git@github.com:acme/tool"}) {
    auto got = resolve_repository(r, text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->alias, "api");
    EXPECT_EQ(got->checkout, "/w/api");
    EXPECT_EQ(got->gate, "just gate");
    // The answer never carries the credentials of the stored origin.
    EXPECT_EQ(got->origin, "https://github.com/acme/tool.git");
  }
  EXPECT_EQ(resolve_repository(r, "tools")->alias, "tools");
}

TEST_F(Resolve, AliasWinsOverPathAndPathOverIdentity) {
  fs::create_directories(work / "web");
  fs::path web = fs::canonical(work / "web");
  Registry r = three_checkouts(web.parent_path());
  // A checkout aliased "web" elsewhere while the directory "web" is another's path.
  r.checkouts["other"] = Checkout{web.string(), "github.com/acme/tool"};
  r.checkouts["web"] = Checkout{"/elsewhere/web", "github.com/acme/tool"};
  {
    CurrentDirectory cd(web.parent_path());
    EXPECT_EQ(resolve_repository(r, "web")->checkout, "/elsewhere/web");
  }
  EXPECT_EQ(resolve_repository(r, (work / "web").string())->alias, "other");
  EXPECT_EQ(resolve_repository(r, (work / "web" / ".").string() + "/")->alias, "other");
  {
    CurrentDirectory cd(web);
    EXPECT_EQ(resolve_repository(r, ".")->alias, "other");
  }
  fs::create_directories(web / "sub");
  {
    CurrentDirectory cd(web / "sub");
    auto sub = resolve_repository(r, ".");
    // A subdirectory is no path match; "." derives to a path key nobody registered.
    ASSERT_FALSE(sub.ok());
  }
}

TEST_F(Resolve, Refusals) {
  Registry none;
  EXPECT_EQ(resolve_repository(none, "nowhere/at/all").error().message(),
            "nowhere/at/all is not a registered repository; register it with `korvel register PATH`. Known checkouts: "
            "none");
  Registry many;
  many.identities["a.b/c/d"] = Identity{"o", "g"};
  std::string list;
  for (int i = 10; i < 22; ++i) {
    many.checkouts["c" + std::to_string(i)] = Checkout{"/w/" + std::to_string(i), "a.b/c/d"};
    list += (list.empty() ? "" : ", ") + ("c" + std::to_string(i));
  }
  EXPECT_EQ(resolve_repository(many, "/does/not/exist").error().message(),
            "/does/not/exist is not a registered repository; register it with `korvel register PATH`. Known checkouts: " +
                list);
  EXPECT_FALSE(resolve_repository(many, "C10").ok());

  Registry lonely;
  lonely.identities["github.com/acme/tool"] = Identity{"o", "g"};
  EXPECT_EQ(resolve_repository(lonely, "github.com/acme/tool").error().message(),
            "identity github.com/acme/tool has no registered checkout");
  EXPECT_EQ(resolve_repository(lonely, "https://github.com/acme/tool.git").error().message(),
            "identity github.com/acme/tool has no registered checkout");

  Registry broken;
  broken.checkouts["x"] = Checkout{"/w/x", "gone.example/o/n"};
  EXPECT_EQ(resolve_repository(broken, "x").error().message(),
            "registered checkout x names identity gone.example/o/n, which the registry does not hold");
}

TEST_F(Resolve, CurrentDirectoryFindsTheInnermostCheckout) {
  fs::create_directories(work / "outer/inner/deep/er");
  fs::path outer = fs::canonical(work / "outer");
  Registry r;
  r.identities["a.b/c/outer"] = Identity{"o", "g"};
  r.identities["a.b/c/inner"] = Identity{"o", "g"};
  r.checkouts["outer"] = Checkout{outer.string(), "a.b/c/outer"};
  r.checkouts["inner"] = Checkout{(outer / "inner").string(), "a.b/c/inner"};
  {
    CurrentDirectory cd(outer / "inner/deep/er");
    EXPECT_EQ(identity_of_current_directory(r)->alias, "inner");
  }
  {
    CurrentDirectory cd(outer);
    EXPECT_EQ(identity_of_current_directory(r)->alias, "outer");
  }
  {
    CurrentDirectory cd(work.path());
    fs::path here = fs::canonical(work.path());
    EXPECT_EQ(identity_of_current_directory(r).error().message(),
              here.string() + " is not inside a registered checkout; register it with `korvel register PATH`");
  }
}

TEST_F(Resolve, MergePathGate) {
  fs::path dir = checkout(work / "repo");
  fs::path hooks = dir / ".git/hooks";
  fs::create_directories(hooks);
  // A directory named pre-push is no hook.
  fs::create_directories(hooks / "pre-push");
  EXPECT_EQ(merge_path_gate(parse_identity_key("github.com/acme/tool"), dir, true),
            MergePathGate{HostRequiredChecks{}});
  EXPECT_EQ(merge_path_gate(parse_identity_key("github.com/acme/tool"), dir, false), MergePathGate{NoGate{}});
  EXPECT_EQ(merge_path_gate(parse_identity_key("/srv/tool"), dir, true), MergePathGate{NoGate{}});
  fs::remove(hooks / "pre-push");
  // git skips a hook that is not executable, so it covers nothing.
  test_support::write_file(hooks / "pre-push", "#!/bin/sh\nexit 0\n");
  fs::permissions(hooks / "pre-push", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(merge_path_gate(parse_identity_key("github.com/acme/tool"), dir, false), MergePathGate{NoGate{}});
  fs::permissions(hooks / "pre-push", fs::perms::owner_all);
  EXPECT_EQ(merge_path_gate(parse_identity_key("github.com/acme/tool"), dir, false),
            MergePathGate{PrePushHook{hooks / "pre-push"}});
  // core.hooksPath is honoured.
  fs::create_directories(dir / "my-hooks");
  test_support::git(dir, {"config", "core.hooksPath", "my-hooks"});
  EXPECT_EQ(merge_path_gate(parse_identity_key("github.com/acme/tool"), dir, false), MergePathGate{NoGate{}});
}

}  // namespace
}  // namespace korvel::registry
