// Pushes against a local bare origin: leases, refusals, hooks, and the porcelain answer.
#include <gtest/gtest.h>

#include "git/driver.hpp"
#include "git/git_env.hpp"
#include "git/git_text.hpp"
#include "git/origin_world.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "support/fixtures.hpp"

namespace korvel::git {
namespace {

using git_test::ScopedEnv;
using test_support::git;
using test_support::RepoFixture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Push : public ::testing::Test {
 protected:
  void SetUp() override {
    git_test::hermetic_process_env();
    git(repo.work, {"push", "-q", "origin", "main"});
    pushed = repo.head();
  }
  std::string origin_tip(const std::string& branch) {
    auto r = test_support::git_result(repo.origin, {"rev-parse", "--verify", "-q", "refs/heads/" + branch});
    return r.exit_code == 0 ? trimmed_text(r.out) : "";
  }
  static const PushRejected& rejected(const Result<PushOutcome>& r) {
    static const PushRejected none{};
    if (!r.ok()) {
      ADD_FAILURE() << r.error().fmt();
      return none;
    }
    const auto* j = std::get_if<PushRejected>(&*r);
    if (!j) {
      ADD_FAILURE() << "accepted: " << std::get<PushAccepted>(*r).text;
      return none;
    }
    return *j;
  }
  static bool accepted(const Result<PushOutcome>& r) {
    return r.ok() && std::holds_alternative<PushAccepted>(*r);
  }

  RepoFixture repo;
  std::string pushed;
};

TEST_F(Push, AStaleLeaseIsRefusedAndTheRightOneForcesTheUpdate) {
  std::string theirs = git_test::push_from_elsewhere(repo.origin, "main", "theirs.txt", "t");
  std::string mine = repo.commit("mine.txt", "m");
  // The lease still expects what we pushed; origin has moved on.
  auto stale = push_with_lease(repo.work, "refs/heads/main", pushed);
  const PushRejected& j = rejected(stale);
  EXPECT_EQ(j.rejected_refs, (std::vector<std::string>{"refs/heads/main"}));
  EXPECT_EQ(push_rejection_reason(*stale), std::optional<std::string>("[rejected] (stale info)"));
  EXPECT_NE(j.text.find("!\trefs/heads/main:refs/heads/main\t[rejected] (stale info)"), std::string::npos) << j.text;
  EXPECT_EQ(origin_tip("main"), theirs);
  // Expecting what origin really has replaces it, fast-forward or not.
  auto forced = push_with_lease(repo.work, "refs/heads/main", theirs);
  ASSERT_TRUE(accepted(forced));
  EXPECT_EQ(origin_tip("main"), mine);
  // The empty lease (the branch must be absent) refuses an existing branch.
  repo.commit("more.txt", "m");
  auto absent = push_with_lease(repo.work, "refs/heads/main", "");
  EXPECT_EQ(rejected(absent).rejected_refs, (std::vector<std::string>{"refs/heads/main"}));
}

TEST_F(Push, TwoRefusedReferencesInOnePushAreNamedInLineOrder) {
  git(repo.work, {"branch", "b"});
  git(repo.work, {"branch", "a"});
  git(repo.work, {"push", "-q", "origin", "a", "b"});
  git_test::push_from_elsewhere(repo.origin, "a", "a.txt", "theirs");
  git_test::push_from_elsewhere(repo.origin, "b", "b.txt", "theirs");
  git(repo.work, {"checkout", "-q", "a"});
  repo.commit("a2.txt", "mine");
  git(repo.work, {"checkout", "-q", "b"});
  repo.commit("b2.txt", "mine");
  auto r = push_porcelain(repo.work, {"push", "--porcelain", "origin", "refs/heads/b:refs/heads/b", "refs/heads/a:refs/heads/a"});
  const PushRejected& j = rejected(r);
  // git prints the refused lines sorted by reference name.
  EXPECT_EQ(j.rejected_refs, (std::vector<std::string>{"refs/heads/a", "refs/heads/b"}));
  EXPECT_EQ(push_rejection_reason(*r), std::optional<std::string>("[rejected] (fetch first)"));
  EXPECT_TRUE(j.read_problems.empty());
}

TEST_F(Push, RefusalsThatAreNotReferenceLines) {
  // A refused fast-forward push without a lease.
  git_test::push_from_elsewhere(repo.origin, "main", "theirs.txt", "t");
  repo.commit("mine.txt", "m");
  auto nff = push_branch_no_verify(repo.work, "main", repo.head());
  EXPECT_EQ(rejected(nff).rejected_refs, (std::vector<std::string>{"refs/heads/main"}));
  // Deleting under a stale lease leaves origin's branch where it is.
  git(repo.work, {"push", "-q", "origin", "main:gone-soon"});
  std::string tip = origin_tip("gone-soon");
  auto del = push_delete_with_lease(repo.work, "gone-soon", pushed);
  EXPECT_EQ(rejected(del).rejected_refs, (std::vector<std::string>{"refs/heads/gone-soon"}));
  EXPECT_EQ(origin_tip("gone-soon"), tip);
  // An unreachable origin: refused, no names, no reason; the text says why.
  git(repo.work, {"remote", "set-url", "origin", (repo.dir / "nowhere.git").string()});
  auto lost = push_with_lease(repo.work, "refs/heads/main");
  const PushRejected& l = rejected(lost);
  EXPECT_TRUE(l.rejected_refs.empty());
  EXPECT_EQ(push_rejection_reason(*lost), std::nullopt);
  EXPECT_NE(l.text.find("nowhere.git"), std::string::npos) << l.text;
}

TEST_F(Push, PrePushHooksThatFailSleepOrPrintRawBytes) {
  repo.commit("next.txt", "n");
  git_test::write_hook(repo.work, "pre-push", "echo 'pre-push says no' >&2\nexit 1\n");
  // The hook runs for a plain push and refuses it; no reference line names the refusal.
  auto refused = push_with_lease(repo.work, "refs/heads/main");
  const PushRejected& j = rejected(refused);
  EXPECT_TRUE(j.rejected_refs.empty());
  EXPECT_NE(j.text.find("pre-push says no"), std::string::npos) << j.text;
  EXPECT_EQ(origin_tip("main"), pushed);
  EXPECT_FALSE(git_test::shim_dirs_left(repo.work / ".git"));
  // --no-verify skips it.
  ASSERT_TRUE(accepted(push_branch_no_verify(repo.work, "main", repo.head())));
  EXPECT_EQ(origin_tip("main"), repo.head());

  // Raw bytes from the hook: the push goes through, the unreadable stream is empty text.
  repo.commit("next2.txt", "n");
  git_test::write_hook(repo.work, "pre-push", "printf 'caf\\351\\n' >&2\nexit 0\n");
  auto raw = push_with_lease(repo.work, "refs/heads/main");
  ASSERT_TRUE(accepted(raw)) << (raw.ok() ? "" : raw.error().fmt());
  EXPECT_EQ(std::get<PushAccepted>(*raw).text.find("caf"), std::string::npos);
  EXPECT_EQ(origin_tip("main"), repo.head());

  // A hook that outlives the hook limit ends the push with the runner's error.
  repo.commit("next3.txt", "n");
  // The hook sleeps far longer than the bound allows, so the elapsed check proves the kill on a loaded machine.
  git_test::write_hook(repo.work, "pre-push", "sleep 60\n");
  ScopedEnv limit("KORVEL_GIT_HOOK_TIMEOUT", "0.3");
  auto start = std::chrono::steady_clock::now();
  auto slow = push_with_lease(repo.work, "refs/heads/main");
  ASSERT_FALSE(slow.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  const std::string& m = slow.error().message();
  EXPECT_EQ(m.rfind("git push --porcelain --no-follow-tags --recurse-submodules=no origin refs/heads/main timed out after ", 0), 0u) << m;
  EXPECT_NE(m.find("s (bound 0.3s; raise it with KORVEL_GIT_HOOK_TIMEOUT)"), std::string::npos) << m;
  EXPECT_FALSE(git_test::shim_dirs_left(repo.work / ".git"));
}

TEST_F(Push, EachFormSendsItsExactArgumentList) {
  // No push takes tags or submodule commits along, whatever the configuration says.
  const std::string kExact = "--no-follow-tags --recurse-submodules=no";
  git_test::FakeGit fake;
  std::string c = repo.commit("c.txt", "c");
  std::string w = repo.work.string();
  struct Case {
    std::vector<std::string> driver;
    std::string line;
    const char* outcome;
  };
  const Case cases[] = {
      {{"push-lease", w, "refs/heads/main"}, "push --porcelain " + kExact + " origin refs/heads/main", "accepted"},
      {{"push-lease", w, "refs/heads/main", c},
       "push --force-with-lease=refs/heads/main:" + c + " --porcelain " + kExact + " origin refs/heads/main", "accepted"},
      // What was checked is what goes: the commit, not whatever the branch holds when git reads it.
      {{"push-no-verify", w, "main", c}, "push --porcelain " + kExact + " --no-verify origin " + c + ":refs/heads/main",
       "accepted"},
      {{"push-create", w, "fresh", c}, "push --porcelain " + kExact + " --no-verify --force-with-lease=refs/heads/fresh: origin " +
                                           c + ":refs/heads/fresh", "accepted"},
      // Creating a branch origin already has is refused even at the very commit pushed.
      {{"push-create", w, "fresh", c}, "push --porcelain " + kExact + " --no-verify --force-with-lease=refs/heads/fresh: origin " +
                                           c + ":refs/heads/fresh", "rejected"},
      {{"push-delete", w, "fresh", c}, "push --porcelain " + kExact + " --no-verify --force-with-lease=refs/heads/fresh:" + c +
                                           " --delete origin refs/heads/fresh", "accepted"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.line);
    fs::remove(fake.log());
    auto d = git_test::drive(fake.dir(), k.driver, fake.env());
    EXPECT_FALSE(d.has("error")) << d["error"];
    EXPECT_EQ(d["outcome"], k.outcome) << d["text"];
    auto pushes = fake.calls_of("push");
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].line(), k.line);
  }
  EXPECT_EQ(origin_tip("fresh"), "");
  EXPECT_EQ(origin_tip("main"), c);
  // Exit 0 is acceptance even when the answer carries refused lines.
  auto d = git_test::drive(fake.dir(), {"push-lease", w, "refs/heads/main"},
                           fake.env({{"FAKE_GIT_ONLY", "push"},
                                     {"FAKE_GIT_STDOUT_HEX", git_test::hex("!\trefs/heads/main:refs/heads/main\t[rejected] (x)\n")}}));
  EXPECT_EQ(d["outcome"], "accepted");
  EXPECT_FALSE(d.has("reason"));
  EXPECT_FALSE(d.has("refs"));
  // A non-zero exit: only exact "!" lines with a ":" name a reference (a carriage return stays);
  // the first line that begins "!" and a tab gives the reason, whatever its second field.
  d = git_test::drive(fake.dir(), {"push-lease", w, "refs/heads/main"},
                      fake.env({{"FAKE_GIT_ONLY", "push"},
                                {"FAKE_GIT_STDOUT_HEX", git_test::hex("To o\n!!\trefs/heads/x:refs/heads/x\tr\n! \trefs/heads/y:refs/heads/y\tr\n"
                                                                      "!\tnocolon\tits reason\n!\trefs/heads/z:refs/heads/z\r\n")},
                                {"FAKE_GIT_EXIT", "1"}}));
  EXPECT_EQ(d["outcome"], "rejected");
  EXPECT_EQ(d["refs"], "refs/heads/z\r");
  EXPECT_EQ(d["reason"], "its reason");
  // When that first line has no third field there is no reason, even if a later line has one.
  d = git_test::drive(fake.dir(), {"push-lease", w, "refs/heads/main"},
                      fake.env({{"FAKE_GIT_ONLY", "push"},
                                {"FAKE_GIT_STDOUT_HEX", git_test::hex("!\trefs/heads/a:refs/heads/a\n!\trefs/heads/b:refs/heads/b\t[rejected] (x)\n")},
                                {"FAKE_GIT_EXIT", "1"}}));
  EXPECT_EQ(d["refs"], std::string("refs/heads/a\x1frefs/heads/b"));
  EXPECT_FALSE(d.has("reason")) << d["reason"];
}

}  // namespace
}  // namespace korvel::git
