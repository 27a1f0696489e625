// The README's first run, taken from the README itself and run as written by a shell on a machine
// that knows nothing of korvel: a fresh home whose git configuration names the user and makes
// `master` the default branch, korvel on the PATH, nothing else inherited.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/fixtures.hpp"

extern char** environ;

namespace korvel::test_support {
namespace {

namespace fs = std::filesystem;

// The first fenced block after the heading, without its fences; empty when there is none.
std::string block_after(const std::string& text, const std::string& heading) {
  const std::size_t at = text.find("\n" + heading + "\n");
  if (at == std::string::npos) return {};
  const std::size_t open = text.find("\n```\n", at);
  if (open == std::string::npos) return {};
  const std::size_t start = open + 5;
  const std::size_t close = text.find("\n```\n", start - 1);
  if (close == std::string::npos) return {};
  return text.substr(start, close + 1 - start);
}

class FreshMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    write_file(home() / ".gitconfig",
               "[user]\n\tname = A User\n\temail = a.user@example.com\n[init]\n\tdefaultBranch = master\n");
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      env[entry.substr(0, entry.find('='))] = std::nullopt;
    }
    env["HOME"] = home().string();
    env["TMPDIR"] = dir.path().string();
    env["PATH"] = fs::path(KORVEL_BINARY).parent_path().string() + ":/usr/local/bin:/usr/bin:/bin";
  }
  fs::path home() const { return dir.path() / "home"; }

  TempDir dir{"korvel-readme"};
  std::map<std::string, std::optional<std::string>> env;
};

TEST_F(FreshMachine, TheFirstRunOfTheReadmeWorksAsWritten) {
  // The machine really is one whose git starts repositories on master.
  CmdResult init = run({"sh", "-c", "git init -q probe && git -C probe symbolic-ref HEAD"}, dir.path(), env);
  ASSERT_EQ(init.exit_code, 0) << init.err;
  ASSERT_EQ(init.out, "refs/heads/master\n");

  const std::string readme = read_file(fs::path(KORVEL_TEST_DATA_DIR) / ".." / ".." / "README.md");
  const std::string block = block_after(readme, "## A first run");
  ASSERT_FALSE(block.empty()) << "the README has no command block under its first run";
  CmdResult r = run({"sh", "-e", "-c", block}, dir.path(), env);
  ASSERT_EQ(r.exit_code, 0) << block << "\n--- out:\n" << r.out << "\n--- err:\n" << r.err;
  EXPECT_NE(r.out.find("\nmerged at origin/main ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  landed: yes\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("korvel: error"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace korvel::test_support
