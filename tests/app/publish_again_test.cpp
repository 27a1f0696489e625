// Publishing work that already landed, and what a landing is recorded as, through the built
// program: a session's clone or a registered checkout of a hosted repository that git reaches as
// a local bare origin, and the gh double as the host.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "records/json.hpp"
#include "support/command_world.hpp"
#include "workspace/session_store.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::write_file;

const std::string kToken = "s-0123456789ab";
const std::string kNothing = "nothing to publish: the base already carries this branch's content\n";

struct AgainWorld : test_support::HostedWorld {
  AgainWorld() {
    build_world({.hosted_origin = true});
    quick_checks();
  }
  void rules(const std::string& policy) const {
    write_file(home.path() / "rules.yml",
               "version: 4\ndefault: {publication: " + policy + ", approvals: none, drafts: {disabled: true}}\n"
               "rules: []\n");
  }
  static std::string commit(const fs::path& place, const std::string& file, const std::string& message) {
    write_file(place / file, message + "\n");
    git(place, {"add", "-A"});
    git(place, {"commit", "-q", "-m", message});
    return rev(place, "HEAD");
  }
  // The registered checkout's main moves on origin with a change of its own.
  void base_moves(const std::string& file) const {
    commit(work, file, "chore: unrelated " + file);
    git(work, {"push", "-q", bare.string(), "main"});
  }
  workspace::Record session() {
    workspace::Record record = session_clone(kToken, "feature", "main");
    EXPECT_TRUE(workspace::store_session_record(record).ok());
    return record;
  }
  CmdResult publish() const { return test_support::run({KORVEL_BINARY, "publish", kToken}, {}, env); }
  CmdResult publish_branch(const std::string& name) const {
    return test_support::run({KORVEL_BINARY, "publish-branch", name, "--repo", work.string(), "--term-scope-empty"},
                             {}, env);
  }
  CmdResult host(std::vector<std::string> args) const {
    args.insert(args.begin(), gh.program().string());
    return test_support::run(args, {}, gh.env());
  }
  int host_calls(const std::string& verb) const {
    int n = 0;
    for (const auto& call : gh.calls())
      if (call.size() > 1 && call[0] == "pr" && call[1] == verb) ++n;
    return n;
  }
  std::string journal(const std::string& stream) const {
    const fs::path file = home.path() / "streams" / (stream + ".ndjson");
    return fs::exists(file) ? test_support::read_file(file) : std::string();
  }
};

struct AgainRow {
  const char* policy;
  bool branch_verb;         // publish-branch instead of a session's publish
  bool person_merges;       // the change request is merged on the host after it was opened
  std::string first_out;    // what the first publication answers
  bool armed = false;       // the host only arms the first publication's merge, and lands it later
};

const std::vector<AgainRow>& again_rows() {
  static const std::vector<AgainRow> rows = {
      {"change-open", false, true, "change request open at https://github.com/o/n/pull/1\n"},
      {"change-auto", false, false, "merged at https://github.com/o/n/pull/1\n"},
      {"change-direct", false, false, "merged at https://github.com/o/n/pull/1\n"},
      {"change-auto", true, false, "merged at https://github.com/o/n/pull/1\n"},
      // Publishing again is what the armed answer advises once the host has landed it.
      {"change-auto", false, true, "", true},
  };
  return rows;
}

// The base moved on before the first landing, so the base never equals the branch's tree; the
// second publication must still see that the work is there.
TEST(PublishAgain, WorkThatLandedIsNeverPublishedTwice) {
  for (const auto& row : again_rows()) {
    SCOPED_TRACE(std::string(row.policy) + (row.branch_verb ? " publish-branch" : " publish") +
                 (row.armed ? " armed" : ""));
    AgainWorld w;
    w.rules(row.policy);
    std::function<CmdResult()> publish;
    if (row.branch_verb) {
      git(w.work, {"checkout", "-q", "-b", "feature/a", "main"});
      AgainWorld::commit(w.work, "a.txt", "feat: add a");
      git(w.work, {"checkout", "-q", "main"});
      publish = [&w] { return w.publish_branch("feature/a"); };
    } else {
      workspace::Record record = w.session();
      AgainWorld::commit(record.worktree, "a.txt", "feat: add a");
      publish = [&w] { return w.publish(); };
    }
    w.base_moves("u.txt");
    if (row.armed) {
      w.env["KORVEL_CHECKS_TIMEOUT_SECONDS"] = "1";
      w.gh.script({"pr", "merge"}, 0, "", "", 0, true);
    }
    CmdResult first = publish();
    ASSERT_EQ(first.exit_code, row.armed ? 1 : 0) << first.err;
    EXPECT_EQ(first.out, row.first_out);
    if (row.armed) {
      EXPECT_NE(first.err.find("publishing the session again watches it"), std::string::npos) << first.err;
      w.gh.clear_scripts();
    }
    if (row.person_merges) {
      CmdResult merged = w.host({"pr", "merge", "1", "--repo", "o/n", "--squash"});
      ASSERT_EQ(merged.exit_code, 0) << merged.err;
    }
    const std::string landed = w.rev(w.bare, "main");
    ASSERT_NE(test_support::git(w.bare, {"log", "-1", "--format=%s", "main"}).find("feat: add a (#1)"),
              std::string::npos);

    CmdResult again = publish();
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, kNothing);
    EXPECT_EQ(w.host_calls("create"), 1) << "no second change request";
    EXPECT_EQ(w.rev(w.bare, "main"), landed) << "no commit was made on the base";
    if (row.person_merges) {
      EXPECT_NE(w.journal(kToken).find(R"("kind":"change-merged")"), std::string::npos) << "the landing is recorded";
    }
  }
}

struct CloseRow {
  const char* name;
  const char* policy;
  bool armed;               // the host only arms the publication's merge, and lands it later
  bool person_merges;       // the change request is merged on the host after the publication ended
  const char* recorded_by;  // what records the landing the host reports: "", "status", "publish" or "release"
  bool closed_before = false;  // the session is closed once before the landing is recorded
  bool rewound = false;        // origin's base is put back where it stood before the landing
};

// Whatever road recorded the landing, closing the session retires the branch from the checkout,
// the run clone and the origin, on the change request's own proof; until the landing is recorded,
// or once the base no longer holds it, the close keeps the branch everywhere and says nothing of it.
TEST(PublishAgain, ClosingTheSessionRetiresABranchWhoseLandingIsRecorded) {
  const std::vector<CloseRow> rows = {
      {"merged at once", "change-direct", false, false, ""},
      {"merged by a person, then status", "change-open", false, true, "status"},
      {"merged by a person, then publish", "change-open", false, true, "publish"},
      {"merged by a person, closed before and after status", "change-open", false, true, "status", true},
      {"armed and landed later, then publish", "change-auto", true, true, "publish"},
      {"armed and landed later, then status", "change-auto", true, true, "status"},
      {"armed and landed later, then release status", "change-auto", true, true, "release"},
      {"merged at once, then the base rewound", "change-direct", false, false, "", false, true},
      {"merged by a person and recorded, then the base rewound", "change-open", false, true, "status", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AgainWorld w;
    w.rules(row.policy);
    write_file(w.home.path() / "releases.yml",
               "version: 1\ndefault: {adoption: fast}\nrepositories:\n  - match: {owner: o, name: n}\n    targets:\n"
               "      - {name: docs, style: human-step, action: 'publish the docs'}\n");
    workspace::Record record = w.session();
    AgainWorld::commit(record.worktree, "a.txt", "feat: add a");
    w.base_moves("u.txt");
    const std::string before_landing = w.rev(w.bare, "main");
    if (row.armed) {
      w.env["KORVEL_CHECKS_TIMEOUT_SECONDS"] = "1";
      w.gh.script({"pr", "merge"}, 0, "", "", 0, true);
    }
    CmdResult first = w.publish();
    ASSERT_EQ(first.exit_code, row.armed ? 1 : 0) << first.err;
    w.gh.clear_scripts();
    if (row.person_merges) {
      CmdResult merged = w.host({"pr", "merge", "1", "--repo", "o/n", "--squash"});
      ASSERT_EQ(merged.exit_code, 0) << merged.err;
    }
    const auto close = [&] { return test_support::run({KORVEL_BINARY, "session", "close", kToken}, {}, w.env); };
    const auto holders = [&] {
      return std::vector<std::string>{w.rev(w.bare, "refs/heads/feature"), w.rev(w.work, "refs/heads/feature"),
                                      w.rev(record.clone, "refs/heads/feature")};
    };
    // Closing may carry the branch to the checkout; it never takes it from a place that held it.
    const auto kept = [&](const std::vector<std::string>& held) {
      const auto now = holders();
      for (std::size_t i = 0; i < held.size(); ++i)
        if (!held[i].empty()) {
          EXPECT_EQ(now[i], held[i]) << "holder " << i;
        }
    };
    if (row.closed_before) {
      const auto held = holders();
      CmdResult early = close();
      EXPECT_EQ(early.exit_code, 0) << early.err;
      EXPECT_EQ(early.err, "") << "nothing records the landing yet";
      kept(held);
    }
    const std::string recorder = row.recorded_by;
    if (recorder == "status") {
      CmdResult status = test_support::run({KORVEL_BINARY, "status", kToken}, {}, w.env);
      EXPECT_EQ(status.exit_code, 0) << status.out << status.err;
    } else if (recorder == "publish") {
      CmdResult again = w.publish();
      EXPECT_EQ(again.exit_code, 0) << again.err;
      EXPECT_EQ(again.out, kNothing);
    } else if (recorder == "release") {
      CmdResult release =
          test_support::run({KORVEL_BINARY, "release", "status", kToken, "--target", "docs"}, {}, w.env);
      EXPECT_EQ(release.exit_code, 0) << release.out << release.err;
    }
    // The landing is recorded with the head the host merged: the tip the publication pushed.
    const std::string journal = w.journal(kToken);
    EXPECT_NE(journal.find(R"("kind":"change-merged")"), std::string::npos) << journal;
    EXPECT_NE(journal.find(R"("head":")" + w.rev(w.bare, "refs/heads/feature") + "\""), std::string::npos)
        << journal;

    if (row.rewound) git(w.bare, {"update-ref", "refs/heads/main", before_landing});
    const auto held = holders();
    CmdResult closed = close();
    EXPECT_EQ(closed.exit_code, 0) << closed.out << closed.err;
    if (row.rewound) {
      EXPECT_EQ(closed.err, "") << "a base that no longer holds the landing proves nothing";
      kept(held);
      EXPECT_NE(held[2], "");
      continue;
    }
    EXPECT_EQ(closed.err.rfind("korvel: retired feature: merged-change-request — https://github.com/o/n/pull/1", 0),
              0u)
        << closed.out << closed.err;
    EXPECT_EQ(holders(), (std::vector<std::string>{"", "", ""}));
  }
}

// The host's pull for the branch carries another commit than this publication pushed: the merge is
// asked at the pushed commit, so the host merges nothing, and no landing is recorded.
TEST(PublishAgain, AMergedChangeRequestThatLacksThePushIsNoLanding) {
  AgainWorld w;
  w.rules("change-direct");
  git(w.work, {"checkout", "-q", "-b", "other", "main"});
  const std::string other = AgainWorld::commit(w.work, "other.txt", "feat: other");
  git(w.work, {"push", "-q", w.bare.string(), "other"});
  git(w.work, {"checkout", "-q", "main"});
  auto pull = records::Value::object();
  pull.set("number", records::Value(1));
  pull.set("head", records::Value("feature"));
  pull.set("base", records::Value("main"));
  pull.set("title", records::Value("feat: someone else's"));
  pull.set("state", records::Value("OPEN"));
  pull.set("head_oid", records::Value(other));
  auto pulls = records::Value::array();
  pulls.push(std::move(pull));
  w.gh.hosted("o/n").set("pulls", std::move(pulls));
  w.gh.save();
  workspace::Record record = w.session();
  const std::string pushed = AgainWorld::commit(record.worktree, "a.txt", "feat: add a");
  const std::string before = w.rev(w.bare, "main");
  CmdResult r = w.publish();
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("korvel: sync conflict: https://github.com/o/n/pull/1 was not merged: its head on the host is "
                       "no longer " + pushed),
            std::string::npos)
      << r.err;
  EXPECT_EQ(w.rev(w.bare, "main"), before) << "nothing was merged";
  EXPECT_EQ(w.journal(kToken).find(R"("kind":"change-merged")"), std::string::npos) << "no landing was recorded";
}

// A landing the origin accepted is the outcome, whatever the publication checkout can do after
// it: one that cannot fast-forward is named in a warning beside "merged at", and one a person
// keeps on another branch while the host merges is only fetched into and left as it is.
TEST(PublishAgain, ALandingIsTheOutcomeWhateverThePublicationCheckoutCanFollow) {
  struct Row {
    const char* policy;
    bool elsewhere;
  };
  for (const Row row : {Row{"local-direct", false}, Row{"change-direct", false}, Row{"change-direct", true}}) {
    const char* policy = row.policy;
    const bool elsewhere = row.elsewhere;
    {
      SCOPED_TRACE(std::string(policy) + (elsewhere ? ", checkout on another branch" : ", checkout cannot follow"));
      AgainWorld w;
      w.rules(policy);
      workspace::Record record = w.session();
      AgainWorld::commit(record.worktree, "a.txt", "feat: add a");
      if (elsewhere) git(w.work, {"checkout", "-q", "-b", "person"});
      const std::string own = AgainWorld::commit(w.work, "local.txt", "chore: only in the checkout");
      CmdResult r = w.publish();
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      const std::string landed = w.rev(w.bare, "main");
      EXPECT_EQ(r.out.rfind("merged at ", 0), 0u) << r.out;
      EXPECT_NE(r.out.find(std::string(policy) == "local-direct" ? landed : "/pull/1"), std::string::npos) << r.out;
      EXPECT_EQ(w.rev(w.work, "refs/remotes/origin/main"), landed) << "the checkout learnt of the landing";
      EXPECT_EQ(w.rev(w.work, "HEAD"), own) << "the checkout's own work stays where it is";
      const std::string warned = "korvel: warning: feature landed at origin's main (" + landed + "); " +
                                 w.work.string() + " was not brought up to it: ";
      if (elsewhere) {
        EXPECT_EQ(test_support::trimmed(git(w.work, {"symbolic-ref", "--short", "HEAD"})), "person");
        EXPECT_EQ(r.err.find("korvel: warning: feature landed"), std::string::npos) << r.err;
      } else {
        EXPECT_NE(r.err.find(warned), std::string::npos) << r.err;
      }
      EXPECT_EQ(r.err.find("merge path unverified"), std::string::npos) << r.err;
    }
  }
}

// The host merges the change request while change-auto arms it, so gh answers the arming "was
// already merged": what the host holds then is the answer, the landing, as for a direct merge.
TEST(PublishAgain, AMergeTheHostMadeWhileItWasArmedIsTheLanding) {
  AgainWorld w;
  w.rules("change-auto");
  workspace::Record record = w.session();
  AgainWorld::commit(record.worktree, "a.txt", "feat: add a");
  const std::vector<std::string> arm = {"pr", "merge", "1", "--repo", "o/n", "--squash", "--auto"};
  const fs::path release = w.dir.path() / "release";
  {
    records::Value& state = w.gh.state();
    if (!state.find("script")) state.set("script", records::Value::array());
    records::Value entry = records::Value::object();
    records::Value list = records::Value::array();
    for (const auto& a : arm) list.as_array().push_back(records::Value(a));
    entry.set("args", std::move(list));
    entry.set("prefix", records::Value(true));  // the head it is held to follows
    entry.set("exit", records::Value(static_cast<std::int64_t>(1)));
    entry.set("stderr", records::Value("X Pull request o/n#1 was already merged\n"));
    entry.set("hang_seconds", records::Value(static_cast<std::int64_t>(60)));
    entry.set("hang_until", records::Value(release.string()));
    entry.set("times", records::Value(static_cast<std::uint64_t>(1)));
    state.find("script")->as_array().push_back(std::move(entry));
    w.gh.save();
  }
  auto publishing = std::async(std::launch::async, [&w] {
    return test_support::run_bounded({KORVEL_BINARY, "publish", kToken}, {std::chrono::seconds(90)}, {}, w.env);
  });
  bool asked = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !asked && std::chrono::steady_clock::now() < until;) {
    for (const auto& call : w.gh.calls())
      asked = asked || (call.size() > arm.size() && std::equal(arm.begin(), arm.end(), call.begin()));
    if (!asked && publishing.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) break;
  }
  ASSERT_TRUE(asked) << "the merge was never armed";
  CmdResult merged = w.host({"pr", "merge", "1", "--repo", "o/n", "--squash"});
  ASSERT_EQ(merged.exit_code, 0) << merged.err;
  write_file(release, "");
  CmdResult r = publishing.get();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "merged at https://github.com/o/n/pull/1\n") << r.err;
  EXPECT_EQ(r.err.find("merge path unverified"), std::string::npos) << r.err;
  EXPECT_NE(w.journal(kToken).find(R"("kind":"change-merged")"), std::string::npos) << "the landing is recorded";
}

// A watch that may last longer than a few seconds says on standard error what it waits for, how
// often it looks and for how long at most; what the publication answers on standard output is the
// same as under a short watch that says nothing.
TEST(PublishAgain, ALongWatchSaysWhatItWaitsForOnStandardErrorOnly) {
  std::string quiet_out;
  for (const char* limit : {"1", "7"}) {
    SCOPED_TRACE(limit);
    AgainWorld w;
    w.rules("change-auto");
    w.env["KORVEL_CHECKS_TIMEOUT_SECONDS"] = limit;
    w.gh.script({"pr", "merge"}, 0, "", "", 0, true);  // armed, and the host never merges it
    workspace::Record record = w.session();
    const std::string head = AgainWorld::commit(record.worktree, "a.txt", "feat: add a");
    CmdResult r = w.publish();
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const std::string said = "korvel: waiting for the host to merge https://github.com/o/n/pull/1 at " + head +
                             ": looking every 1s, for at most " + limit + "s\n";
    if (std::string(limit) == "1") {
      quiet_out = r.out;
      EXPECT_EQ(r.err.find("korvel: waiting for"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.out, quiet_out);
      EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("korvel: waiting for"), r.err.find(said)) << "the first wait it tells of: " << r.err;
    }
  }
}

// A draft whose checks never settle gets its merge armed; the journal says it is queued, as every
// other road that arms a merge does, so a later reader knows to ask the host.
TEST(PublishAgain, AMergeArmedOnTheDraftRoadIsJournaledAsQueued) {
  AgainWorld w;
  write_file(w.home.path() / "rules.yml",
             "version: 4\ndefault: {publication: change-auto, approvals: none}\nrules: []\n");
  w.env["KORVEL_CHECKS_TIMEOUT_SECONDS"] = "1";
  w.gh.hosted("o/n").set("auto_merge_allowed", records::Value(true));
  auto protection = records::Value::object();
  auto main = records::Value::object();
  main.set("strict", records::Value(false));
  auto contexts = records::Value::array();
  contexts.push(records::Value("ci"));
  main.set("contexts", std::move(contexts));
  protection.set("main", std::move(main));
  w.gh.hosted("o/n").set("protection", std::move(protection));
  w.gh.script({"pr", "merge"}, 0, "", "", 0, true);  // armed, and the host never merges it
  w.gh.save();
  workspace::Record record = w.session();
  AgainWorld::commit(record.worktree, "a.txt", "feat: add a");
  CmdResult r = w.publish();
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("Its merge is armed"), std::string::npos) << r.err;
  const std::string journal = w.journal(kToken);
  const auto queued = journal.find(R"("kind":"merge-queued")");
  EXPECT_NE(queued, std::string::npos) << journal;
  EXPECT_LT(queued, journal.find(R"("kind":"merge-armed")")) << journal;
}

// A branch that landed once and goes on: its second landing is titled by the work it lands now,
// not by the first landing's subject, on the squash road and the change-request road alike, for
// a branch published again and for a later session that continues it.
TEST(PublishAgain, AContinuedBranchsSecondLandingIsTitledByItsOwnWork) {
  struct Row {
    const char* policy;
    bool branch_verb;
    std::vector<std::string> landed;
  };
  const std::vector<Row> rows = {
      {"local-direct", true, {"feat: add a", "fix: mend b"}},
      {"local-direct", false, {"feat: add a", "fix: mend b"}},
      {"change-direct", true, {"feat: add a (#1)", "fix: mend b (#2)"}},
      {"change-direct", false, {"feat: add a (#1)", "fix: mend b (#2)"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.policy) + (row.branch_verb ? " publish-branch" : " continuing session"));
    AgainWorld w;
    w.rules(row.policy);
    const std::string start = w.rev(w.bare, "main");
    if (row.branch_verb) {
      git(w.work, {"checkout", "-q", "-b", "feature", "main"});
      AgainWorld::commit(w.work, "a.txt", "feat: add a");
      git(w.work, {"checkout", "-q", "main"});
      CmdResult first = w.publish_branch("feature");
      ASSERT_EQ(first.exit_code, 0) << first.err;
      git(w.work, {"checkout", "-q", "feature"});
      AgainWorld::commit(w.work, "b.txt", "fix: mend b");
      git(w.work, {"checkout", "-q", "main"});
      CmdResult second = w.publish_branch("feature");
      ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
    } else {
      workspace::Record record = w.session();
      AgainWorld::commit(record.worktree, "a.txt", "feat: add a");
      CmdResult first = w.publish();
      ASSERT_EQ(first.exit_code, 0) << first.err;
      CmdResult open = w.korvel({"session", "open", w.work.string(), "--branch", "feature"});
      ASSERT_EQ(open.exit_code, 0) << open.out << open.err;
      auto opened = records::parse_json(open.out);
      ASSERT_TRUE(opened.ok()) << open.out;
      AgainWorld::commit(opened->find("worktree")->as_string(), "b.txt", "fix: mend b");
      CmdResult second = w.korvel({"publish", opened->find("token")->as_string()});
      ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
    }
    EXPECT_EQ(w.landed_since(start), row.landed);
  }
}

}  // namespace
}  // namespace korvel::app
