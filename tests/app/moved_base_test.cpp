// What every reader says of work whose base or change request people moved on the host, through
// the built program with the gh double as the host: the base renamed, the change request moved
// onto another base, the base deleted (the host closes the change request), a preserved branch
// merged by hand, a recorded supersession. Each printed command is run as printed and does what
// its sentence says.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/command_world.hpp"
#include "workspace/liveness.hpp"
#include "workspace/session_store.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using records::Value;
using test_support::CmdResult;
using test_support::git;
using test_support::write_file;

class MovedBase : public test_support::CommandWorld {
 protected:
  void SetUp() override {
    build_world({.hosted_origin = true});
    quick_checks();
    write_file(home.path() / "releases.yml",
               "version: 1\ndefault: {adoption: fast}\nrepositories:\n  - match: {owner: o, name: n}\n    targets:\n"
               "      - {name: docs, style: human-step, action: 'publish the docs'}\n");
  }
  // A branch of the checkout with one commit of its own; the checkout stays on main.
  void local_branch(const std::string& name) const {
    git(work, {"checkout", "-q", "-b", name, "main"});
    write_file(work / (name + ".txt"), name + "\n");
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", "feat: " + name});
    git(work, {"checkout", "-q", "main"});
  }
  // A pull request from the branch into main that the base's policy keeps from merging at once:
  // a merging publication arms it and leaves it open.
  void blocked_pull(int number, const std::string& head) {
    Value pull = Value::object();
    pull.set("number", Value(static_cast<std::int64_t>(number)));
    pull.set("head", Value(head));
    pull.set("base", Value("main"));
    pull.set("title", Value("feat: " + head));
    pull.set("state", Value("OPEN"));
    pull.set("blocked", Value(true));
    gh.hosted("o/n").find("pulls")->as_array().push_back(std::move(pull));
    gh.save();
  }
  Value& pull(int number) {
    for (Value& p : gh.hosted("o/n").find("pulls")->as_array())
      if (records::to_compact(*p.find("number")) == std::to_string(number)) return p;
    ADD_FAILURE() << "no pull " << number;
    static Value none;
    return none;
  }
  // The branch published by name under `policy`, its change request left open (armed when the
  // policy merges).
  void published(const std::string& policy, const std::string& name, int number) {
    write_rules(policy);
    local_branch(name);
    blocked_pull(number, name);
    CmdResult r = korvel({"publish-branch", name, "--repo", work.string(), "--term-scope-empty"});
    gh.reload();
    EXPECT_EQ(records::to_compact(*pull_of(name).find("state")), "\"OPEN\"") << r.out << r.err;
  }
  Value status_json(const std::string& reference) const {
    CmdResult r = korvel({"status", reference, "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto v = records::parse_json(r.out);
    EXPECT_TRUE(v.ok()) << r.out;
    return v.ok() ? *v : Value();
  }
  static std::string text(const Value& v, std::initializer_list<const char*> path) {
    const Value* at = &v;
    for (const char* key : path) {
      at = at->find(key);
      if (!at) return "<absent>";
    }
    return at->is_string() ? at->as_string() : at->is_null() ? "<null>" : "<not text>";
  }
  // The host renamed main to trunk: the origin's branch, its default, and every pull into it.
  void rename_base_on_host() {
    git(bare, {"branch", "-m", "main", "trunk"});
    git(bare, {"symbolic-ref", "HEAD", "refs/heads/trunk"});
    gh.reload();
    gh.hosted("o/n").set("default_branch", Value("trunk"));
    for (Value& p : gh.hosted("o/n").find("pulls")->as_array())
      if (p.find("base")->as_string() == "main") p.set("base", Value("trunk"));
    gh.save();
  }
};

// One change request per case, published under its policy and left open, then moved on the host
// as the case says: what every reader says of it, and status's command run as printed.
struct MovedCase {
  std::string branch;
  std::string policy;
  std::string move;  // "renamed" or "retargeted"
  std::string state;
  std::string command;  // status's next command, run as printed; "" for none
  std::string then;     // the state once it ran
};

class MovedChange : public MovedBase {
 protected:
  void follow(const std::vector<MovedCase>& cases) {
    const std::string url = "https://github.com/o/n/pull/";
    int number = 1;
    for (const MovedCase& c : cases) {
      SCOPED_TRACE(c.branch);
      fs::remove_all(home.path() / "streams");
      published("{publication: " + c.policy + ", approvals: none, drafts: {disabled: true}}", c.branch, number);
      if (c.policy == "change-direct") {
        pull(number).set("blocked", Value(false));
        gh.save();
      }
      if (c.move == "renamed") {
        rename_base_on_host();
      } else {
        git(work, {"push", "-q", bare.string(), "main:refs/heads/develop"});
        gh.reload();
        pull(number).set("base", Value("develop"));
        gh.save();
      }
      const std::string change = url + std::to_string(number);
      Value v = status_json(c.branch);
      EXPECT_EQ(text(v, {"publication", "state"}), c.state) << records::to_compact(v);
      EXPECT_EQ(text(v, {"branch", "base"}), c.move == "renamed" ? "trunk" : "main");
      std::string command = c.command;
      if (auto at = command.find("{work}"); at != std::string::npos) command.replace(at, 6, work.string());
      EXPECT_EQ(text(v, {"next", "command"}), command.empty() ? "<null>" : command) << records::to_compact(v);

      // recoverable leaves the change request to the host's word, through status.
      CmdResult listed = korvel({"recoverable", "--repo", work.string()});
      ASSERT_EQ(listed.exit_code, 0) << listed.err;
      EXPECT_EQ(listed.out.find("korvel publish-branch " + c.branch), std::string::npos) << listed.out;
      const std::string ask = "korvel status " + change;
      EXPECT_NE(listed.out.find("`" + ask + "`"), std::string::npos) << listed.out;
      CmdResult asked = run_as_printed(ask);
      EXPECT_EQ(asked.exit_code, 0) << asked.err;
      EXPECT_NE(asked.out.find("  state: " + c.state + "\n"), std::string::npos) << asked.out;

      CmdResult released = korvel({"release", "status", c.branch, "--target", "docs"});
      EXPECT_EQ(released.out, "not landed\n") << released.err;

      if (!command.empty()) {
        CmdResult ran = run_as_printed(command);
        EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
        EXPECT_EQ(text(status_json(c.branch), {"publication", "state"}), c.then);
      }
      gh.reload();
      EXPECT_EQ(pulls_of(c.branch), 1);
      if (c.move == "renamed") {  // the next case starts from main again
        git(bare, {"branch", "-m", "trunk", "main"});
        git(bare, {"symbolic-ref", "HEAD", "refs/heads/main"});
        gh.hosted("o/n").set("default_branch", Value("main"));
        for (Value& p : gh.hosted("o/n").find("pulls")->as_array()) p.set("state", Value("CLOSED"));
        gh.save();
        git(work, {"fetch", "-q", "--prune", bare.string(), "+refs/heads/*:refs/remotes/origin/*"});
        git(work, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
      }
      ++number;
    }
  }
};

const std::string kPull = "https://github.com/o/n/pull/";

// The host renamed the base while the change request is open: no reader calls it closed, and none
// prints a publication that fails on the base that is gone. What each prints runs as printed.
TEST_F(MovedChange, ABaseRenamedOnTheHostIsFollowedByEveryReader) {
  follow({
      {"auto-renamed", "change-auto", "renamed", "queued", "", ""},
      // The host refused the direct merge, and what it refused on is mended since.
      {"direct-renamed", "change-direct", "renamed", "open", "korvel publish-branch direct-renamed --repo {work}",
       "landed"},
  });
}

// A person moved the change request onto another base, where it is open: no reader calls it
// closed, and none prints a publication that opens a second one beside it; moving it back does.
TEST_F(MovedChange, AChangeRequestMovedOntoAnotherBaseIsMovedBack) {
  follow({
      {"auto-moved", "change-auto", "retargeted", "open", "korvel change retarget " + kPull + "1 --base main", "queued"},
      {"direct-moved", "change-direct", "retargeted", "open", "korvel change retarget " + kPull + "2 --base main",
       "open"},
      {"open-moved", "change-open", "retargeted", "open", "korvel change retarget " + kPull + "3 --base main", "open"},
  });
}

// A branch recorded as superseded by a retry that landed: status and recoverable both name reclaim,
// never a publication that would land the old work a second time, and reclaim runs as printed.
TEST_F(MovedBase, ARecordedSupersessionIsReclaimedByEveryReader) {
  local_branch("first-try");
  git(work, {"checkout", "-q", "-b", "retry", "main"});
  write_file(work / "first-try.txt", "the retry's take\n");
  git(work, {"add", "-A"});
  git(work, {"commit", "-q", "-m", "feat: the retry of first-try"});
  git(work, {"checkout", "-q", "main"});
  git(work, {"merge", "-q", "--no-ff", "-m", "Merge pull request #12 from o/retry", "retry"});
  git(work, {"push", "-q", bare.string(), "main"});
  git(work, {"fetch", "-q", bare.string(), "+refs/heads/*:refs/remotes/origin/*"});
  CmdResult recorded = korvel({"supersede", "first-try", "--repo", work.string(), "--by", "retry", "--landing",
                               "https://github.com/o/n/pull/12"});
  ASSERT_EQ(recorded.exit_code, 0) << recorded.out << recorded.err;

  const std::string reclaim = "korvel reclaim first-try --repo " + work.string();
  EXPECT_EQ(text(status_json("first-try"), {"next", "command"}), reclaim);
  for (const std::vector<std::string>& listing :
       {std::vector<std::string>{"recoverable", "--repo", work.string()}, {"recoverable", "--all", "--repo", work.string()}}) {
    CmdResult listed = korvel(listing);
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.out.find("publish-branch first-try"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("`" + reclaim + "`"), std::string::npos) << listed.out;
  }
  CmdResult json = korvel({"recoverable", "--repo", work.string(), "--json"});
  EXPECT_NE(json.out.find(R"("recover_command":["korvel","reclaim","first-try","--repo",")"), std::string::npos)
      << json.out;
  CmdResult ran = run_as_printed(reclaim);
  EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
  EXPECT_EQ(rev(work, "refs/heads/first-try"), "");
  // Deleted on purpose: nothing advises bringing it back.
  Value after = status_json("first-try");
  EXPECT_EQ(text(after, {"next", "command"}), "<null>");
  const std::string because = text(after, {"next", "because"});
  EXPECT_EQ(because.find("import"), std::string::npos) << because;
  EXPECT_NE(because.find("it was reclaimed at "), std::string::npos) << because;
}

// The base deleted on the origin, which closes the change request into it: no reader prints a
// publication into the missing base; status says it is gone and names the reopening that restores
// it, which runs as printed; and no session starts from the base the checkout last saw.
TEST_F(MovedBase, ABaseDeletedOnTheOriginIsSaidToBeGone) {
  write_rules("{publication: change-open, approvals: none, drafts: {disabled: true}}");
  git(work, {"push", "-q", bare.string(), "main:refs/heads/release"});
  git(work, {"fetch", "-q", bare.string(), "+refs/heads/*:refs/remotes/origin/*"});
  workspace::Record r = session_clone("s-00000000d701", "on-release", "release");
  write_file(r.worktree / "on-release.txt", "on release\n");
  git(r.worktree, {"add", "-A"});
  git(r.worktree, {"commit", "-q", "-m", "feat: on release"});
  r.owner_started = workspace::process_start_time(r.owner_pid);
  ASSERT_TRUE(workspace::store_session_record(r).ok());
  CmdResult published = korvel({"publish", "s-00000000d701", "--term-scope-empty"});
  ASSERT_EQ(published.exit_code, 0) << published.out << published.err;
  gh.reload();
  const std::string url = "https://github.com/o/n/pull/" + records::to_compact(*pull_of("on-release").find("number"));
  EXPECT_EQ(pull_of("on-release").find("base")->as_string(), "release");

  const std::string last_seen = rev(work, "refs/remotes/origin/release");
  git(bare, {"branch", "-D", "release"});
  for (Value& p : gh.hosted("o/n").find("pulls")->as_array()) {
    p.set("state", Value("CLOSED"));
    p.set("base_deleted", Value(true));
  }
  gh.save();

  Value v = status_json("on-release");
  EXPECT_EQ(text(v, {"publication", "state"}), "closed-without-landing") << records::to_compact(v);
  const std::string reopen = "korvel change reopen " + url + " --restore-base-at " + last_seen;
  EXPECT_EQ(text(v, {"next", "command"}), reopen) << records::to_compact(v);
  EXPECT_NE(text(v, {"next", "because"}).find("the base \"release\" of " + url + " is gone from the origin"),
            std::string::npos)
      << text(v, {"next", "because"});
  CmdResult listed = korvel({"recoverable", "--all", "--repo", work.string()});
  EXPECT_EQ(listed.out.find("korvel publish"), std::string::npos) << listed.out;
  EXPECT_EQ(korvel({"release", "status", "on-release", "--target", "docs"}).out, "not landed\n");

  // The checkout still has origin/release as it last saw it; the origin has no such branch.
  CmdResult opened = korvel({"session", "open", work.string(), "--base", "release"});
  EXPECT_EQ(opened.exit_code, 2) << opened.out << opened.err;
  EXPECT_NE(opened.err.find("has no branch \"release\""), std::string::npos) << opened.err;

  CmdResult ran = run_as_printed(reopen);
  EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
  EXPECT_EQ(rev(bare, "release"), last_seen);
  EXPECT_EQ(text(status_json("on-release"), {"publication", "state"}), "open");
}

// A failed publication, and status after it, name the steps a publication waits on in order and
// print no command that fails the same way as it stands; each step then works as said.
TEST_F(MovedBase, AdviceThatNeedsStepsFirstPrintsNoCommandThatLoops) {
  // A local landing refuses a publication checkout that is worked in or on another branch.
  write_rules("{publication: local-direct, approvals: none}");
  struct Case {
    std::string token, branch, situation;
    std::function<void()> make, mend;
    std::string step;
  };
  const std::vector<Case> cases = {
      {"s-00000000d711", "beside-dirt", "dirty", [&] { write_file(work / "stray.txt", "stray\n"); },
       [&] { fs::remove(work / "stray.txt"); }, "git -C " + work.string() + " status --short"},
      {"s-00000000d712", "beside-aside", "on another branch", [&] { git(work, {"switch", "-q", "-c", "aside"}); },
       [&] { git(work, {"switch", "-q", "main"}); }, "git -C " + work.string() + " switch main"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.situation);
    stored_session(c.token, c.branch);
    c.make();
    CmdResult refused = korvel({"publish", c.token});
    EXPECT_EQ(refused.exit_code, 2) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("`" + c.step + "`"), std::string::npos) << refused.err;
    Value v = status_json(c.token);
    EXPECT_EQ(text(v, {"next", "command"}), "<null>") << records::to_compact(v);
    const std::string because = text(v, {"next", "because"});
    EXPECT_NE(because.find("`" + c.step + "`"), std::string::npos) << because;
    EXPECT_NE(because.find("then publish with `korvel publish " + c.token + "`"), std::string::npos) << because;
    c.mend();
    CmdResult landed = run_as_printed("korvel publish " + c.token);
    EXPECT_EQ(landed.exit_code, 0) << landed.out << landed.err;
  }
  // A subject holding an escape is refused for what it holds, not for a length it does not have.
  write_rules("{publication: change-open, approvals: none, drafts: {disabled: true}}");
  git(work, {"checkout", "-q", "-b", "escaped", "main"});
  write_file(work / "escaped.txt", "escaped\n");
  git(work, {"add", "-A"});
  git(work, {"commit", "-q", "-m", "feat: colour \x1b[31mred\x1b[0m"});
  git(work, {"checkout", "-q", "main"});
  CmdResult refused = korvel({"publish-branch", "escaped", "--repo", work.string(), "--term-scope-empty"});
  EXPECT_EQ(refused.exit_code, 2) << refused.err;
  EXPECT_EQ(refused.err.find("120-character limit"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("holds a control character"), std::string::npos) << refused.err;
  CmdResult titled = korvel({"publish-branch", "escaped", "--repo", work.string(), "--term-scope-empty", "--title",
                             "feat: colour red"});
  EXPECT_EQ(titled.exit_code, 0) << titled.out << titled.err;
}

// A preserved branch a person merged on the origin by hand, and nothing here fetched since: status
// reads the base as the origin holds it, as the other readers do, so no reader sends the branch
// round a publication that answers "nothing to publish".
TEST_F(MovedBase, APreservedBranchMergedByHandIsReadOnTheBaseTheOriginHolds) {
  write_rules("{publication: change-open, approvals: none, drafts: {disabled: true}}");
  struct Case {
    std::string branch;
    std::vector<std::string> merge;  // the person's git command in their clone, on main
    std::string state;
  };
  const std::vector<Case> cases = {
      {"by-merge", {"merge", "-q", "--no-ff", "-m", "Merge by-merge", "origin/by-merge"}, "nothing-to-publish"},
      {"by-fast-forward", {"merge", "-q", "--ff-only", "origin/by-fast-forward"}, "nothing-to-publish"},
      {"by-squash", {"merge", "-q", "--squash", "origin/by-squash"}, "maybe-landed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.branch);
    // Cut from main as the origin holds it; the checkout's origin/main stays as it last fetched it.
    git(work, {"fetch", "-q", bare.string(), "main"});
    git(work, {"merge", "-q", "--ff-only", "FETCH_HEAD"});
    local_branch(c.branch);
    CmdResult preserved = korvel({"preserve", c.branch, "--repo", work.string()});
    ASSERT_EQ(preserved.exit_code, 0) << preserved.out << preserved.err;
    test_support::TempDir person{"korvel-person"};
    git(person.path(), {"clone", "-q", bare.string(), "c"});
    const fs::path clone = person.path() / "c";
    git(clone, c.merge);
    if (c.branch == "by-squash") git(clone, {"commit", "-q", "-m", "feat: by-squash, squashed by hand"});
    git(clone, {"push", "-q", "origin", "main"});

    Value v = status_json(c.branch);
    EXPECT_EQ(text(v, {"publication", "state"}), c.state) << records::to_compact(v);
    EXPECT_EQ(text(v, {"next", "command"}), "<null>") << records::to_compact(v);
    CmdResult listed = korvel({"recoverable", "--repo", work.string()});
    EXPECT_EQ(listed.out.find("publish-branch " + c.branch), std::string::npos) << listed.out;
  }
}

}  // namespace
}  // namespace korvel::app
