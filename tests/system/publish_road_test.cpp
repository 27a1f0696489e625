// The main road through the built program under each publication policy: register a public and
// a private repository, install the rules, open a session, edit and commit, publish, then ask
// `status` and `change standings`; nothing that had not landed is lost on the way.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "system/system_world.hpp"

namespace korvel::system_test {
namespace {

struct PolicyCase {
  const char* policy;
  std::string out;          // what `publish` prints; {url} and {landed} filled in
  bool change_request;      // a change request is opened on the host
  const char* pull_state;   // its state on the host afterwards
  const char* publication;  // `status --json` publication state
  const char* session;      // the session record's state afterwards
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.policy; }

class PublishRoad : public ::testing::TestWithParam<PolicyCase> {
 protected:
  SystemWorld world;
};

std::string filled(std::string text, const std::string& key, const std::string& value) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
  return text;
}

TEST_P(PublishRoad, FromRegistrationToStandings) {
  const PolicyCase& c = GetParam();
  world.register_and_apply_rules(std::string("publication: ") + c.policy + ", approvals: none, drafts: {disabled: true}");
  auto ledger = world.ledger();

  records::Value opened = world.open_session(world.pub);
  const std::string token = str(opened, {"token"});
  const fs::path worktree = str(opened, {"worktree"});
  const std::string branch = str(opened, {"branch"});
  ASSERT_EQ(branch, "korvel/" + token);
  EXPECT_EQ(str(opened, {"base"}), "main");
  EXPECT_EQ(world.session_state(token), "open");

  const std::string tip = SystemWorld::commit_in(worktree, "src/lib.txt", "library\n", "feat: add the library");
  write_file(worktree / "NOTES.md", "notes kept uncommitted\n");
  // The user's own checkouts hold work of their own: a stash in the public one (which is never
  // worked in, so it stays clean) and an edit never committed in the private one.
  write_file(world.pub.checkout / "scratch.txt", "stashed\n");
  git(world.pub.checkout, {"stash", "push", "-q", "-u"});
  write_file(world.priv.checkout / "todo.txt", "mine\n");
  const Snapshot before = ledger.take();

  CmdResult published = world.korvel({"publish", token, "--title", "Add the library", "--body", "Adds the library."});
  ASSERT_EQ(published.exit_code, 0) << published.err;
  const std::string landed = SystemWorld::rev(world.pub.origin, "main");
  const std::string url = "https://github.com/octo/demo/pull/1";
  EXPECT_EQ(published.out, filled(filled(c.out, "{url}", url), "{landed}", landed));
  EXPECT_EQ(world.session_state(token), c.session);

  // On the host and the origin.
  records::Value pull = world.pull(world.pub, 1);
  if (c.change_request) {
    ASSERT_FALSE(pull.is_null());
    EXPECT_EQ(str(pull, {"state"}), c.pull_state);
    EXPECT_EQ(str(pull, {"head"}), branch);
    EXPECT_EQ(str(pull, {"title"}), "Add the library");
  } else {
    EXPECT_TRUE(pull.is_null()) << "local-direct opens no change request";
  }
  const bool merged = std::string(c.publication) == "landed";
  if (merged) {
    // The base carries the committed work and the edit that was never committed.
    EXPECT_EQ(git(world.pub.origin, {"show", "main:src/lib.txt"}), "library\n");
    EXPECT_EQ(git(world.pub.origin, {"show", "main:NOTES.md"}), "notes kept uncommitted\n");
  } else {
    EXPECT_EQ(landed, SystemWorld::rev(world.pub.checkout, "origin/main")) << "the base did not move";
    const std::string head = SystemWorld::rev(world.pub.origin, "refs/heads/" + branch);
    EXPECT_EQ(git(world.pub.origin, {"show", head + ":NOTES.md"}), "notes kept uncommitted\n");
    EXPECT_EQ(git(world.pub.origin, {"merge-base", "--is-ancestor", tip, head}), "");
  }

  // What `status` says of the session's work.
  CmdResult status = world.korvel({"status", token, "--json"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  records::Value report = json_of(status);
  EXPECT_EQ(str(report, {"version"}), "12");
  EXPECT_EQ(str(report, {"ref", "kind"}), "session-token");
  EXPECT_EQ(str(report, {"identity", "key"}), "github.com/octo/demo");
  EXPECT_EQ(str(report, {"branch", "name"}), branch);
  EXPECT_EQ(str(report, {"publication", "state"}), c.publication) << status.out;
  EXPECT_EQ(str(report, {"publication", "merge_policy"}), c.policy);
  if (c.change_request) {
    EXPECT_EQ(str(report, {"publication", "change_url"}), url);
  }
  CmdResult prose = world.korvel({"status", token});
  EXPECT_EQ(prose.exit_code, 0) << prose.err;
  EXPECT_EQ(prose.out.rfind("work: " + branch + " [github.com/octo/demo]\n", 0), 0u) << prose.out;
  EXPECT_NE(prose.out.find(std::string("\npublication:\n  state: ") + c.publication + "\n"), std::string::npos)
      << prose.out;
  EXPECT_NE(prose.out.find(std::string("\n  merge policy: ") + c.policy + "\n"), std::string::npos) << prose.out;

  if (c.change_request) {
    CmdResult standings = world.korvel(
        {"change", "standings", world.pub.checkout.string(), "--root", "main", "--change", url});
    ASSERT_EQ(standings.exit_code, 0) << standings.err;
    const std::string head = SystemWorld::rev(world.pub.origin, "refs/heads/" + branch);
    const std::string state = merged ? "merged into main at " + landed + " (a landing)" : std::string("open");
    EXPECT_EQ(standings.out.substr(0, standings.out.find('\n')),
              url + " — " + state + "; base main, head " + branch + " at " + head + ", ready for review; checks none required")
        << standings.out;
    EXPECT_NE(standings.out.find("\ncost: "), std::string::npos);
  }

  EXPECT_EQ(test_support::read_file(world.priv.checkout / "todo.txt"), "mine\n");
  EXPECT_NE(git(world.pub.checkout, {"stash", "list"}), "");
  EXPECT_EQ(ledger.losses(before), std::vector<std::string>{});
}

// Work closed without publishing stays on this host: the branch, its commits and the edit that
// was never committed are carried into the checkout, and `status` says what would land it.
TEST(CloseRoad, ClosingUnpublishedWorkKeepsIt) {
  SystemWorld world;
  world.register_and_apply_rules("publication: change-open, approvals: none, drafts: {disabled: true}");
  auto ledger = world.ledger();
  records::Value opened = world.open_session(world.pub);
  const std::string token = str(opened, {"token"});
  const std::string branch = str(opened, {"branch"});
  const fs::path worktree = str(opened, {"worktree"});
  const std::string tip = SystemWorld::commit_in(worktree, "src/idea.txt", "an idea\n", "idea");
  write_file(worktree / "more.txt", "more of it\n");
  const Snapshot before = ledger.take();

  CmdResult closed = world.korvel({"session", "close", token});
  ASSERT_EQ(closed.exit_code, 0) << closed.err;
  EXPECT_EQ(closed.out, token + " closed\n");
  // The uncommitted file is committed before the close, and the close says so.
  EXPECT_EQ(closed.err.rfind("korvel: committed the worktree's uncommitted work as ", 0), 0u) << closed.err;
  EXPECT_NE(closed.err.find("more.txt"), std::string::npos) << closed.err;
  EXPECT_EQ(world.session_state(token), "closed");
  const std::string kept = SystemWorld::rev(world.pub.checkout, "refs/heads/" + branch);
  ASSERT_FALSE(kept.empty()) << "the checkout holds the branch";
  EXPECT_EQ(git(world.pub.checkout, {"merge-base", "--is-ancestor", tip, kept}), "");
  EXPECT_EQ(git(world.pub.checkout, {"show", kept + ":more.txt"}), "more of it\n");
  EXPECT_EQ(SystemWorld::rev(world.pub.origin, "refs/heads/" + branch), "") << "nothing was published";
  EXPECT_TRUE(world.pull(world.pub, 1).is_null());

  CmdResult status = world.korvel({"status", branch, "--json"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  records::Value report = json_of(status);
  EXPECT_EQ(str(report, {"ref", "kind"}), "branch");
  EXPECT_EQ(str(report, {"publication", "state"}), "unpublished") << status.out;
  EXPECT_EQ(ledger.losses(before), std::vector<std::string>{});
}

// The private repository publishes under the default policy: its change request opens as a
// draft kept for review, and its own name may be written there.
TEST(PrivateRoad, ADraftKeptForReviewMayNameItsOwnRepository) {
  SystemWorld world;
  world.register_and_apply_rules("publication: local-direct, approvals: none");
  auto ledger = world.ledger();
  records::Value opened = world.open_session(world.priv);
  const std::string token = str(opened, {"token"});
  const std::string branch = str(opened, {"branch"});
  const std::string tip = SystemWorld::commit_in(str(opened, {"worktree"}), "src/core.txt", "core\n",
                                                 std::string("feat: the ") + kPrivateTerm + " core");
  const Snapshot before = ledger.take();

  CmdResult r = world.korvel({"publish", token, "--body", std::string("The ") + kPrivateTerm + " core."});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string url = "https://github.com/acme/quillwort/pull/1";
  EXPECT_EQ(r.out, "change request's checks are green at " + url + ", and it is kept as a draft for its user's review\n");
  records::Value pull = world.pull(world.priv, 1);
  ASSERT_FALSE(pull.is_null());
  EXPECT_EQ(str(pull, {"draft"}), "true");
  EXPECT_EQ(str(pull, {"state"}), "OPEN");
  EXPECT_EQ(str(pull, {"body"}), std::string("The ") + kPrivateTerm + " core.");
  EXPECT_EQ(SystemWorld::rev(world.priv.origin, "refs/heads/" + branch), tip);
  EXPECT_TRUE(world.pull(world.pub, 1).is_null()) << "the public repository is untouched";

  CmdResult status = world.korvel({"status", url, "--json"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  records::Value report = json_of(status);
  EXPECT_EQ(str(report, {"ref", "kind"}), "change-url");
  EXPECT_EQ(str(report, {"identity", "key"}), "github.com/acme/quillwort");
  EXPECT_EQ(str(report, {"publication", "state"}), "open") << status.out;
  EXPECT_EQ(str(report, {"publication", "merge_policy"}), "change-open");
  EXPECT_EQ(ledger.losses(before), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Policies, PublishRoad,
    ::testing::Values(PolicyCase{"local-direct", "merged at origin/main ({landed})\n", false, "", "landed", "closed"},
                      PolicyCase{"change-open", "change request open at {url}\n", true, "OPEN", "open", "closed"},
                      PolicyCase{"change-auto", "merged at {url}\n", true, "MERGED", "landed", "closed"},
                      PolicyCase{"change-direct", "merged at {url}\n", true, "MERGED", "landed", "closed"}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) {
      std::string name;
      for (const char* p = info.param.policy; *p; ++p)
        if (*p != '-') name += *p;
      return name;
    });

}  // namespace
}  // namespace korvel::system_test
