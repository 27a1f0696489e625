// A checkout another user owns: git refuses to work in it ("dubious ownership"), and korvel passes
// git's reason on with the command that marks it safe, wherever it opens the checkout (a
// registration, a session open), instead of calling it no git checkout. Following the advice
// lets the command through.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/command_world.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A user id no account of this host has.
constexpr const char* kOtherUser = "12345:12345";

class ForeignOwner : public test_support::CommandWorld {
 protected:
  ForeignOwner() { build_world(); }

  // The whole tree handed to another user; only the superuser can.
  static void give_away(const fs::path& tree) {
    CmdResult r = test_support::run({"chown", "-R", kOtherUser, tree.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // What is said of a checkout git refused at `refused` (its work tree, or its .git folder).
  static std::string refusal(const fs::path& checkout, const fs::path& refused) {
    return "git will not work in " + refused.string() + ", which another user owns: detected dubious ownership in "
           "repository at '" + refused.string() + "'. If that repository is to be trusted, mark it safe with `git "
           "config --global --add safe.directory " + checkout.string() + " && git config --global --add "
           "safe.directory " + (checkout / ".git").string() + "` and run this again";
  }

  // The command the refusal gives, run as printed.
  CmdResult follow(const std::string& said) const {
    const auto open = said.find("`git config");
    if (open == std::string::npos) return CmdResult{};
    const auto close = said.find('`', open + 1);
    return run_as_printed(said.substr(open + 1, close - open - 1));
  }
};

TEST_F(ForeignOwner, GitsReasonAndTheWayToTrustTheCheckoutAreSaid) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can hand a checkout to another user";

  // A registered checkout that changed hands: the session open is refused with git's reason.
  give_away(work);
  CmdResult open = korvel({"session", "open", alias});
  EXPECT_EQ(open.exit_code, 2) << open.err;
  EXPECT_TRUE(holds(open.err, refusal(work, work)) || holds(open.err, refusal(work, work / ".git"))) << open.err;
  EXPECT_FALSE(holds(open.err, "is not a git checkout")) << open.err;

  // A checkout registered while another user owns it.
  const fs::path other = dir.path() / "other-checkout";
  test_support::git(dir.path(), {"clone", "-q", bare.string(), other.string()});
  test_support::git(other, {"remote", "set-url", "origin", origin_url});
  give_away(other);
  CmdResult registered = korvel({"register", other.string()});
  EXPECT_EQ(registered.exit_code, 2) << registered.err;
  EXPECT_TRUE(holds(registered.err, refusal(other, other))) << registered.err;
  EXPECT_FALSE(holds(registered.err, "is not a git checkout")) << registered.err;

  // What the advice says to do lets each through.
  EXPECT_EQ(follow(registered.err).exit_code, 0);
  EXPECT_EQ(korvel({"register", other.string()}).exit_code, 0);
  EXPECT_EQ(follow(open.err).exit_code, 0);
  CmdResult again = korvel({"session", "open", alias});
  EXPECT_EQ(again.exit_code, 0) << again.err;
}

}  // namespace
}  // namespace korvel
