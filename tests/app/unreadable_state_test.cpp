// State under the home that is there and cannot be read is not taken for absent state: a home
// that is no directory, a registry nobody may read, a streams directory nobody may search. Each
// command refuses with the reason instead of answering as if nothing were registered or recorded.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/command_world.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;

class UnreadableState : public test_support::CommandWorld {
 protected:
  UnreadableState() { build_world(); }

  CmdResult with_home(const std::string& home, std::vector<std::string> args) const {
    auto changed = env;
    changed["KORVEL_HOME"] = home;
    args.insert(args.begin(), KORVEL_BINARY);
    return test_support::run(args, {}, changed);
  }

  // Makes `path` unreadable to this process: permissions where they bind, else (as root, whom
  // they do not stop) a form no one can read through.
  static void make_unreadable(const fs::path& path, bool directory) {
    if (::geteuid() != 0) {
      ::chmod(path.c_str(), 0);
      return;
    }
    fs::remove_all(path);
    if (directory) test_support::write_file(path, "not a directory\n");  // nothing lies inside a file
    else fs::create_symlink(path.filename(), path);                      // a link to itself
  }
};

TEST_F(UnreadableState, AHomeThatIsNoDirectoryIsRefusedAsSuch) {
  const fs::path file = dir.path() / "home-file";
  test_support::write_file(file, "x");
  struct Case {
    std::string home;
    std::string said;
  };
  const std::vector<Case> cases = {
      {file.string(), "korvel: invalid input: KORVEL_HOME names \"" + file.string() +
                          "\", which is a regular file, not a directory; give it a directory\n"},
      {"/dev/null", "korvel: invalid input: KORVEL_HOME names \"/dev/null\", which is a character device, not a "
                    "directory; give it a directory\n"},
      {(file / "home").string(), "korvel: invalid input: KORVEL_HOME names \"" + (file / "home").string() +
                                     "\", which lies inside something that is not a directory; give it a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status", "s-0123456789ab"}, std::vector<std::string>{"repos"}}) {
      CmdResult r = with_home(c.home, args);
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_EQ(r.err, c.said);
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_EQ(test_support::read_file(file), "x");
}

TEST_F(UnreadableState, ARegistryThatCannotBeReadIsRefusedByEveryReader) {
  const fs::path registry = home.path() / "registry.json";
  const std::string written = test_support::read_file(registry);
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string reason;  // after "cannot read {path}: "; empty: whatever the system says
  };
  const std::vector<Case> cases = {
      {"nobody may open it", [&] { make_unreadable(registry, false); }, ""},
      // One flipped bit in a value: the file is there, and what it says cannot be decoded.
      {"one byte is not UTF-8",
       [&] {
         std::string bytes = written;
         const auto at = bytes.find("<no-op>");
         ASSERT_NE(at, std::string::npos) << bytes;
         bytes[at + 1] = static_cast<char>(0xee);
         test_support::write_file(registry, bytes);
       },
       "stream did not contain valid UTF-8"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"repos"},
      {"session", "open", alias},
      {"change", "standings", identity, "--root", "main", "--change", "https://github.com/o/n/pull/1"},
      {"register", work.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    const std::string spoiled = fs::is_symlink(registry) ? "" : test_support::read_file(registry);
    const std::string refusal = "korvel: invalid input: cannot read " + registry.string() + ": " + c.reason;
    for (const auto& args : commands) {
      SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
      CmdResult r = korvel(args);
      EXPECT_EQ(r.exit_code, 2) << r.out;
      EXPECT_EQ(r.err.rfind(refusal, 0), 0u) << r.err;
      EXPECT_EQ(r.err.find("not registered"), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
    // The boundary cannot tell what is private: the check is undecided, never a pass.
    CmdResult check = test_support::run({KORVEL_BINARY, "boundary", "check", "--destination", "public", "--input", "-"},
                                        {}, env, R"({"text":["nothing private here"]})");
    EXPECT_EQ(check.exit_code, 2) << check.err;
    EXPECT_EQ(check.out, "{\"verdict\":\"unavailable\",\"reason\":\"registry\"}\n");
    EXPECT_EQ(check.err, "korvel: the public boundary check is unavailable: the registry could not be read\n");
    if (!spoiled.empty()) {
      EXPECT_EQ(test_support::read_file(registry), spoiled);
    }
    ::chmod(registry.c_str(), 0644);
    fs::remove(registry);
    test_support::write_file(registry, written);
  }
}

TEST_F(UnreadableState, StreamsThatCannotBeLookedAtAreNotAbsentOnes) {
  const fs::path streams = home.path() / "streams";
  fs::create_directories(streams);
  test_support::write_file(streams / "s-0123456789ab.ndjson", "");
  // A stream that is simply not there is still told as such.
  CmdResult none = korvel({"events", "s-00000000beef"});
  EXPECT_NE(none.err.find("no event stream for \"s-00000000beef\""), std::string::npos) << none.err;

  make_unreadable(streams, true);
  CmdResult r = korvel({"events", "s-0123456789ab"});
  ::chmod(streams.c_str(), 0755);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err.rfind("korvel: invalid input: cannot read " + (streams / "s-0123456789ab.ndjson").string() + ": ", 0),
            0u)
      << r.err;
}

}  // namespace
}  // namespace korvel
