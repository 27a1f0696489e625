// A home the disk will not write to: a write that cannot finish (a full disk; here a file-size
// limit, which refuses a write as a full disk does) and a home on a read-only file system. A state
// file written whole keeps its old content, leaves no temporary file beside it, and the error
// names the state file; `boundary inspect` of a registered repository says what went wrong instead
// of that the repository may not be registered.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/command_world.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class UnwritableHome : public test_support::CommandWorld {
 protected:
  UnwritableHome() {
    build_world();
    test_support::write_file(inspect_input, R"({"repository":"n"})");
    // More checkouts of the repository, so that the registry outgrows what a full disk lets through.
    for (const std::string name : {"second-checkout", "third-checkout", "fourth-checkout"}) {
      test_support::git(dir.path(), {"clone", "-q", bare.string(), name});
      test_support::git(dir.path() / name, {"remote", "set-url", "origin", origin_url});
      EXPECT_EQ(korvel({"register", (dir.path() / name).string()}).exit_code, 0);
    }
  }

  // korvel under a shell that sets `setup` up first: the command's own words follow "$0".
  CmdResult korvel_after(const std::string& setup, std::vector<std::string> args) const {
    std::vector<std::string> argv{"/bin/sh", "-c", setup + "\nexec \"$0\" \"$@\"", KORVEL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run(argv, {}, env);
  }

  // Every write past 512 bytes fails, and the signal that would end the writer is ignored.
  CmdResult on_full_disk(std::vector<std::string> args) const {
    return korvel_after("ulimit -f 1; trap '' XFSZ", std::move(args));
  }

  // The home read-only but for its locks: a mount of its own where this runs as the superuser
  // (whom file modes do not stop), else its mode. Empty when neither can be had here.
  std::optional<CmdResult> on_read_only_home(std::vector<std::string> args) const {
    const std::string h = "'" + home.path().string() + "'";
    if (::geteuid() != 0) {
      fs::permissions(home.path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
      CmdResult r = korvel(args);
      fs::permissions(home.path(), fs::perms::owner_write, fs::perm_options::add);
      return r;
    }
    const std::string locks = "'" + (home.path() / "locks").string() + "'";
    const std::string aside = "'" + (dir.path() / "locks-aside").string() + "'";
    fs::create_directories(dir.path() / "locks-aside");
    const std::string setup = "mount --bind " + locks + " " + aside + " && mount --bind " + h + " " + h +
                              " && mount -o remount,bind,ro " + h + " " + h + " && mount --bind " + aside + " " +
                              locks + " || exit 99";
    std::vector<std::string> argv{"unshare", "-m", "/bin/sh", "-c", setup + "\nexec \"$0\" \"$@\"", KORVEL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    CmdResult r = test_support::run(argv, {}, env);
    if (r.exit_code == 99 || r.exit_code == 127) return std::nullopt;
    return r;
  }

  // The temporary files left in the home.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(home.path()))
      if (e.path().filename().string().starts_with(".registry.json.")) found.push_back(e.path().filename().string());
    return found;
  }

  fs::path registry_file() const { return home.path() / "registry.json"; }
  fs::path inspect_input = dir.path() / "inspect.json";
};

TEST_F(UnwritableHome, AWholeWriteThatCannotFinishKeepsTheOldFileAndNamesIt) {
  fs::create_directories(home.path() / "locks");
  const std::string before = test_support::read_file(registry_file());
  ASSERT_GT(before.size(), 512u);
  struct Case {
    std::string what;
    std::function<std::optional<CmdResult>(std::vector<std::string>)> run;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"full disk", [&](std::vector<std::string> a) { return std::optional(on_full_disk(std::move(a))); },
       "File too large"},
      {"read-only home", [&](std::vector<std::string> a) { return on_read_only_home(std::move(a)); },
       ::geteuid() == 0 ? "Read-only file system" : "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A second registration of the checkout rewrites the registry whole.
    auto r = c.run({"register", work.string()});
    if (!r) {
      ADD_FAILURE() << "this host gives the test no read-only home (neither file modes nor a mount of its own)";
      continue;
    }
    EXPECT_EQ(r->exit_code, 2) << r->err;
    EXPECT_TRUE(holds(r->err, "cannot write " + registry_file().string() + ": " + c.reason)) << r->err;
    EXPECT_FALSE(holds(r->err, "/.registry.json.")) << r->err;
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_EQ(test_support::read_file(registry_file()), before);

    // The host answers, and what cannot be recorded is said of the registered repository.
    auto inspect = c.run({"boundary", "inspect", "--input", inspect_input.string()});
    ASSERT_TRUE(inspect);
    EXPECT_EQ(inspect->exit_code, 2) << inspect->err;
    EXPECT_EQ(inspect->out, "");
    EXPECT_TRUE(holds(inspect->err, "korvel: invalid input: the visibility of github.com/o/n could not be inspected: "
                                    "invalid input: cannot write " +
                                        registry_file().string() + ": " + c.reason))
        << inspect->err;
    EXPECT_FALSE(holds(inspect->err, "not one this host has registered")) << inspect->err;
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
  // With room again both do what they did.
  EXPECT_EQ(korvel({"register", work.string()}).exit_code, 0);
  auto inspect = korvel({"boundary", "inspect", "--input", inspect_input.string()});
  EXPECT_EQ(inspect.exit_code, 0) << inspect.err;
  EXPECT_EQ(inspect.out, "{\"visibility\":\"public\"}\n");
}

}  // namespace
}  // namespace korvel
