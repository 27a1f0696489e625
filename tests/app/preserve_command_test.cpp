// `korvel preserve` through the built program: a checkout whose origin is a hosted address that
// git reaches as a local bare repository, the gh double answering the host's questions, and a
// registered private repository whose name is a private term.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/command_world.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::write_file;

class PreserveCommand : public test_support::CommandWorld {
 protected:
  void SetUp() override { build_world({.private_repository = true}); }

  CmdResult preserve(const std::string& branch) const {
    return test_support::run({KORVEL_BINARY, "preserve", branch, "--repo", work.string()}, {}, env);
  }
  // A branch off main with one commit of `file`; the checkout goes back to main.
  std::string branch(const std::string& name, const std::string& file, const std::string& text) const {
    git(work, {"checkout", "-q", "-b", name, "main"});
    write_file(work / file, text);
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", "feat: " + file});
    git(work, {"checkout", "-q", "main"});
    return rev(work, name);
  }
  // The origin's URL as git reports it, the address rewritten to the bare repository.
  std::string remote() const { return bare.string(); }
};

TEST_F(PreserveCommand, PushesTheBranchThenFindsItThere) {
  const std::string tip = branch("feature/x", "x.txt", "x\n");
  CmdResult first = preserve("feature/x");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "preserved: branch \"feature/x\" of github.com/o/n is on " + remote() + " at " + tip +
                           ", pushed from " + work.string() +
                           ". Nothing was published — no change request, no merge path, no base touched — so it "
                           "still needs the verb `korvel recoverable` names to land it\n");
  EXPECT_EQ(rev(bare, "refs/heads/feature/x"), tip);
  // Nothing but the destination's visibility was asked of the host: no change request.
  for (const auto& call : gh.calls()) EXPECT_NE(call.front(), "pr");

  gh.clear_calls();
  CmdResult again = preserve("feature/x");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "already on origin: " + remote() + " carries branch \"feature/x\" of github.com/o/n at " + tip +
                           ", so nothing was pushed\n");
  EXPECT_TRUE(gh.calls().empty());  // no boundary check for what is already there

  std::string stream = test_support::read_file(home.path() / "streams" / "preserve-feature-x.ndjson");
  EXPECT_NE(stream.find(R"("payload":{"branch":"feature/x","identity":"github.com/o/n","remote":")" + remote() +
                        R"(","commit":")" + tip + R"(","outcome":"pushed"})"),
            std::string::npos)
      << stream;
  EXPECT_NE(stream.find(R"("outcome":"already-on-origin"})"), std::string::npos);
}

TEST_F(PreserveCommand, APrivateTermBoundForAPublicOriginIsRefusedBeforeThePush) {
  branch("feature/leak", "notes.txt", "built on the gizmo internals\n");
  CmdResult r = preserve("feature/leak");
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err.rfind("korvel: gate failed: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("public output carries a term of a private repository"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Nothing was written to the remote"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("gizmo"), std::string::npos) << r.err;  // the public message names no term
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(rev(bare, "refs/heads/feature/leak"), "");

  // With no terms in scope the same branch goes out.
  CmdResult scoped = test_support::run(
      {KORVEL_BINARY, "preserve", "feature/leak", "--repo", work.string(), "--term-scope-empty"}, {}, env);
  EXPECT_EQ(scoped.exit_code, 0) << scoped.err;
  EXPECT_EQ(rev(bare, "refs/heads/feature/leak"), rev(work, "feature/leak"));
}

TEST_F(PreserveCommand, ANonFastForwardIsDeclinedAndNeverForced) {
  // The origin already has feature/y somewhere this checkout's feature/y does not reach.
  const std::string theirs = branch("elsewhere", "theirs.txt", "theirs\n");
  git(work, {"push", "-q", bare.string(), "elsewhere:refs/heads/feature/y"});
  branch("feature/y", "ours.txt", "ours\n");

  CmdResult r = preserve("feature/y");
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err, "korvel: push rejected: " + remote() +
                       " declined branch feature/y of identity github.com/o/n: [rejected] (non-fast-forward). Nothing was "
                       "pushed and nothing was replaced — a preserving push is never forced, so a non-fast-forward is "
                       "reported rather than resolved by discarding what the origin has. Reconcile the two in " +
                       work.string() + ", then run `korvel preserve feature/y --repo " + work.string() + "`\n");
  EXPECT_EQ(rev(bare, "refs/heads/feature/y"), theirs);
}

TEST_F(PreserveCommand, RefusalsBeforeAnythingLeaves) {
  struct Case {
    std::string branch;
    int exit;
    std::string err_start;
  } cases[] = {
      {"a..b", 2,
       "korvel: invalid input: a..b is not a valid branch name; `korvel recoverable` lists every preserved branch by "
       "name and the checkout it is in\n"},
      {"nowhere", 2, "korvel: invalid input: branch \"nowhere\" is in none of the checkouts of identity"},
  };
  for (const auto& c : cases) {
    CmdResult r = preserve(c.branch);
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(gh.calls().empty());
}

}  // namespace
}  // namespace korvel::app
