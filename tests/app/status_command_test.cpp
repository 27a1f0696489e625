// `korvel status` through the built program: a checkout whose origin is a GitHub address that git
// reaches as a local bare repository, the gh double as the host, and journal events written the
// way publishing writes them. One road per publication state.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "merge_path/merge_path_log.hpp"
#include "publish/change_opening.hpp"
#include "registry/store.hpp"
#include "shell_words/shell_words.hpp"
#include "stream/stream.hpp"
#include "support/command_world.hpp"
#include "workspace/liveness.hpp"
#include "workspace/session_store.hpp"
#include "support/fixtures.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using records::Value;
using test_support::CmdResult;
using test_support::git;
using test_support::write_file;

const std::string kIdentity = "github.com/o/n";
const std::string kLocalIdentity = "example.com/acme/tool";

using test_support::trimmed;

class StatusCommand : public test_support::CommandWorld {
 protected:
  void SetUp() override { build_world({.hosted_origin = true}); }

  CmdResult status(const std::string& reference, bool json = true) const {
    std::vector<std::string> args{KORVEL_BINARY, "status", reference};
    if (json) args.push_back("--json");
    return test_support::run(args, {}, env);
  }
  Value status_json(const std::string& reference) const {
    CmdResult r = status(reference);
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

  // A branch off main with one commit of `file`, pushed; the checkout goes back to main.
  std::string branch(const std::string& name, const std::string& file, const std::string& content) const {
    git(work, {"checkout", "-q", "-b", name, "main"});
    write_file(work / file, content);
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", "feat: " + file});
    git(work, {"checkout", "-q", "main"});
    publish_ref(name);
    return rev(name);
  }
  // Pushes the branch to the bare origin by its path (the test's own git reads no global
  // configuration) and brings the remote-tracking branches up to date.
  void publish_ref(const std::string& name) const {
    git(work, {"push", "-q", bare.string(), name + ":" + name});
    git(work, {"fetch", "-q", bare.string(), "+refs/heads/*:refs/remotes/origin/*"});
  }
  std::string rev(const std::string& name) const { return trimmed(git(work, {"rev-parse", name})); }

  void add_pull(int number, const std::string& head, const std::string& state, bool draft = false) {
    Value pull = Value::object();
    pull.set("number", Value(static_cast<std::int64_t>(number)));
    pull.set("head", Value(head));
    pull.set("base", Value("main"));
    pull.set("title", Value("feat: " + head));
    pull.set("body", Value(""));
    pull.set("draft", Value(draft));
    pull.set("state", Value(state));
    // GitHub keeps the head a pull request was at, whatever became of it.
    pull.set("head_oid", Value(rev(head)));
    auto parsed = records::parse_json(
        R"([{"__typename":"CheckRun","name":"ci","status":"COMPLETED","conclusion":"SUCCESS"}])");
    pull.set("rollup", *parsed);
    pull.set("checks", *records::parse_json(R"([{"name":"ci","required":true}])"));
    gh.hosted("o/n").find("pulls")->as_array().push_back(std::move(pull));
    gh.save();
  }
  static std::string pull_url(int number) { return "https://github.com/o/n/pull/" + std::to_string(number); }

  // The stream publish-branch writes for the branch, labelled with the identity, beginning with
  // the record of its push.
  static stream::EventStream branch_stream(const std::string& branch) {
    auto s = stream::open("publish-branch-" + branch);
    EXPECT_TRUE(s.ok()) << s.error().fmt();
    stream::with_label(*s, "identity", kIdentity);
    merge_path::preserve_merge_path_log(*s, branch, git::PushAccepted{"To origin\n"}, std::nullopt,
                                     records::Phase::Integrate, std::nullopt);
    return std::move(s).value();
  }
  static void record(stream::EventStream& s, journal::EventKind kind, records::Phase phase, Value payload) {
    stream::record_operation_event(s, kind, phase, std::move(payload), {}, journal::EventOutcome::none());
  }
  static void opened(stream::EventStream& s, const std::string& branch, int number) {
    publish::record_adopted_change("main", branch, s, *url::parse(pull_url(number)), {});
  }
  static void queued(stream::EventStream& s, int number) {
    Value q = Value::object();
    q.set("identity", Value("git:somewhere"));
    q.set("queue_position", Value(static_cast<std::int64_t>(0)));
    q.set("url", Value(pull_url(number)));
    record(s, journal::EventKind::MergeQueued, records::Phase::Integrate, std::move(q));
  }
  static void merged(stream::EventStream& s, int number, const std::string& sha) {
    Value m = Value::object();
    m.set("url", Value(pull_url(number)));
    m.set("sha", Value(sha));
    m.set("landed_at", Value(nullptr));
    m.set("landing", Value(sha));
    record(s, journal::EventKind::ChangeMerged, records::Phase::Review, std::move(m));
  }
  // Merges the branch into main with a merge commit and pushes main; the merge commit.
  std::string merge_into_main(const std::string& name) const {
    git(work, {"merge", "-q", "--no-ff", "-m", "Merge " + name, name});
    publish_ref("main");
    return rev("main");
  }

};

TEST_F(StatusCommand, Unpublished) {
  branch("solo", "solo.txt", "solo\n");
  Value v = status_json("solo");
  EXPECT_EQ(static_cast<std::uint64_t>(v.find("version")->as_uint()), 12u);
  EXPECT_EQ(text(v, {"ref", "given"}), "solo");
  EXPECT_EQ(text(v, {"ref", "kind"}), "branch");
  EXPECT_EQ(text(v, {"identity", "key"}), kIdentity);
  EXPECT_EQ(text(v, {"identity", "publication_checkout"}), work.string());
  EXPECT_EQ(v.find("session"), nullptr);
  EXPECT_EQ(text(v, {"branch", "base"}), "main");
  EXPECT_EQ(static_cast<std::uint64_t>(v.find("branch")->find("ahead")->as_uint()), 1u);
  EXPECT_EQ(text(v, {"branch", "provenance"}), "complete");
  EXPECT_EQ(text(v, {"publication", "state"}), "unpublished");
  EXPECT_EQ(text(v, {"publication", "landed", "state"}), "no");
  EXPECT_EQ(text(v, {"checks", "state"}), "reported");
  EXPECT_TRUE(v.find("checks")->find("checks")->as_array().empty());
  EXPECT_EQ(text(v, {"next", "command"}), "korvel publish-branch solo --repo " + work.string());
  EXPECT_EQ(v.find("notes"), nullptr);

  CmdResult prose = status("solo", false);
  ASSERT_EQ(prose.exit_code, 0) << prose.err;
  EXPECT_EQ(prose.out.rfind("work: solo [" + kIdentity + "]\nidentity:\n", 0), 0u) << prose.out;
  EXPECT_NE(prose.out.find("  state: unpublished\n"), std::string::npos) << prose.out;
  EXPECT_NE(prose.out.find("checks: none reported on this work\n"), std::string::npos) << prose.out;
  EXPECT_EQ(prose.out.substr(prose.out.size() - 2), "t\n");  // ends where the report ends
}

TEST_F(StatusCommand, OpenAndHeldAsADraft) {
  branch("opened", "o.txt", "o\n");
  auto s = branch_stream("opened");
  opened(s, "opened", 1);
  add_pull(1, "opened", "OPEN", true);
  Value v = status_json("opened");
  EXPECT_EQ(text(v, {"publication", "state"}), "open");
  EXPECT_EQ(text(v, {"publication", "change_url"}), pull_url(1));
  ASSERT_NE(v.find("publication")->find("held_as_draft"), nullptr);
  EXPECT_TRUE(v.find("publication")->find("held_as_draft")->as_bool());
  const auto& checks = v.find("checks")->find("checks")->as_array();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(text(checks[0], {"name"}), "ci");
  EXPECT_EQ(text(checks[0], {"state"}), "passed");
  EXPECT_TRUE(checks[0].find("required")->as_bool());
  EXPECT_EQ(text(v, {"next", "command"}), "<null>");

  // The change request's URL reads as a reference too.
  Value by_url = status_json(pull_url(1));
  EXPECT_EQ(text(by_url, {"ref", "kind"}), "change-url");
  EXPECT_EQ(text(by_url, {"branch", "name"}), "opened");
}

TEST_F(StatusCommand, QueuedWhileTheHostHoldsItOpen) {
  branch("armed", "a.txt", "a\n");
  auto s = branch_stream("armed");
  opened(s, "armed", 2);
  queued(s, 2);
  add_pull(2, "armed", "OPEN");
  gh.reload();
  for (Value& pull : gh.hosted("o/n").find("pulls")->as_array()) pull.set("auto_merge", Value(true));
  gh.save();
  Value v = status_json("armed");
  EXPECT_EQ(text(v, {"publication", "state"}), "queued");
  EXPECT_EQ(text(v, {"next", "because"}),
            "the host has queued the merge of " + pull_url(2) + " and lands it once its required checks pass");

  // Its required check fails: the armed merge never lands it, and the work is what has to change.
  gh.reload();
  for (Value& pull : gh.hosted("o/n").find("pulls")->as_array())
    pull.set("rollup", *records::parse_json(
                           R"([{"__typename":"CheckRun","name":"ci","status":"COMPLETED","conclusion":"FAILURE"}])"));
  gh.save();
  Value red = status_json("armed");
  EXPECT_EQ(text(red, {"publication", "state"}), "queued");
  EXPECT_EQ(text(red, {"next", "because"}),
            "the required check \"ci\" failed on " + pull_url(2) +
                ", so the merge the host has queued never lands it: fix the work on branch \"armed\", commit it, then "
                "publish it again");
  EXPECT_EQ(text(red, {"next", "command"}).rfind("korvel publish-branch armed --repo ", 0), 0u);
}

// A required check that failed on the open change request is named, and the advice is to fix the
// work, not to publish the same work again.
TEST_F(StatusCommand, AFailedRequiredCheckIsNamed) {
  write_file(home.path() / "rules.yml", "version: 4\ndefault: {publication: change-direct, approvals: none}\nrules: []\n");
  branch("red", "r.txt", "r\n");
  auto s = branch_stream("red");
  opened(s, "red", 4);
  add_pull(4, "red", "OPEN");
  gh.reload();
  for (Value& pull : gh.hosted("o/n").find("pulls")->as_array())
    pull.set("rollup", *records::parse_json(
                           R"([{"__typename":"CheckRun","name":"ci","status":"COMPLETED","conclusion":"FAILURE"}])"));
  gh.save();
  Value v = status_json("red");
  EXPECT_EQ(text(v, {"publication", "state"}), "open");
  EXPECT_EQ(text(v, {"next", "because"}).rfind("the required check \"ci\" failed on " + pull_url(4) +
                                                   ", and publishing the same work again fails it the same way: fix "
                                                   "the work on branch \"red\", commit it, then publish it again",
                                               0),
            0u)
      << text(v, {"next", "because"});
}

// A merge recorded as queued that the host holds no request for (the publication stopped between
// the two) is open, and the advice is what lands it.
TEST_F(StatusCommand, QueuedOnlyWhileTheHostHoldsTheRequest) {
  write_file(home.path() / "rules.yml", "version: 4\ndefault: {publication: change-auto, approvals: none}\nrules: []\n");
  branch("unarmed", "u.txt", "u\n");
  auto s = branch_stream("unarmed");
  opened(s, "unarmed", 3);
  queued(s, 3);
  add_pull(3, "unarmed", "OPEN");
  Value v = status_json("unarmed");
  EXPECT_EQ(text(v, {"publication", "state"}), "open");
  EXPECT_EQ(text(v, {"next", "command"}), "korvel publish-branch unarmed --repo " + work.string());
  CmdResult ran = korvel({"publish-branch", "unarmed", "--repo", work.string(), "--term-scope-empty"});
  EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
  EXPECT_EQ(text(status_json("unarmed"), {"publication", "state"}), "landed");
}

TEST_F(StatusCommand, AQueuedMergeTheHostLandedIsRecordedAndAnswersLanded) {
  const std::string tip = branch("armed", "a.txt", "a\n");
  auto s = branch_stream("armed");
  opened(s, "armed", 2);
  queued(s, 2);
  add_pull(2, "armed", "OPEN");
  // The host lands it after the publication ended.
  CmdResult merged = test_support::run({gh.program().string(), "pr", "merge", "2", "--repo", "o/n", "--squash"}, {}, env);
  ASSERT_EQ(merged.exit_code, 0) << merged.err;
  git(work, {"fetch", "-q", bare.string(), "+refs/heads/*:refs/remotes/origin/*"});
  const std::string squash = trimmed(git(work, {"rev-parse", "origin/main"}));

  Value v = status_json("armed");
  EXPECT_EQ(text(v, {"publication", "state"}), "landed");
  EXPECT_EQ(text(v, {"publication", "landed", "evidence", "commit"}), squash);
  // The landing is recorded beside the opening, as publishing records a landing, so the next
  // status answers from the record without asking the host what became of it.
  const std::string recorded = test_support::read_file(home.path() / "streams" / "publish-branch-armed.ndjson");
  EXPECT_NE(recorded.find("\"change-merged\""), std::string::npos) << recorded;
  EXPECT_NE(recorded.find(squash), std::string::npos) << recorded;
  gh.clear_calls();
  Value again = status_json("armed");
  EXPECT_EQ(text(again, {"publication", "state"}), "landed");
  for (const auto& call : gh.calls()) EXPECT_NE(call, (std::vector<std::string>{"pr", "view", "2", "--repo", "o/n", "--json", "state,mergeCommit,headRefOid"}));
}

// Each question to the host is asked at most once by one status, whatever state the change
// request is in; the count of calls stands in bench/README.md.
TEST_F(StatusCommand, AsksTheHostEachQuestionOnce) {
  struct Row {
    std::string branch;
    std::string state;
    bool draft;
    bool queue;
  } rows[] = {{"open", "OPEN", false, false}, {"drafted", "OPEN", true, false}, {"armed", "OPEN", false, true},
              {"dropped", "CLOSED", false, false}};
  int number = 10;
  for (const auto& row : rows) {
    branch(row.branch, row.branch + ".txt", "x\n");
    auto s = branch_stream(row.branch);
    opened(s, row.branch, number);
    if (row.queue) queued(s, number);
    add_pull(number, row.branch, row.state, row.draft);
    ++number;
    gh.clear_calls();
    CmdResult r = status(row.branch);
    ASSERT_EQ(r.exit_code, 0) << row.branch << "\n" << r.err;
    std::map<std::vector<std::string>, int> asked;
    for (const auto& call : gh.calls()) ++asked[call];
    for (const auto& [call, times] : asked) {
      std::string words;
      for (const auto& w : call) words += w + " ";
      EXPECT_EQ(times, 1) << row.branch << ": " << words;
    }
  }
}

TEST_F(StatusCommand, ClosedWithoutLanding) {
  branch("dropped", "d.txt", "d\n");
  auto s = branch_stream("dropped");
  opened(s, "dropped", 3);
  add_pull(3, "dropped", "CLOSED");
  Value v = status_json("dropped");
  EXPECT_EQ(text(v, {"publication", "state"}), "closed-without-landing");
  EXPECT_EQ(text(v, {"publication", "change_url"}), pull_url(3));
  EXPECT_EQ(v.find("publication")->find("held_as_draft"), nullptr);
  EXPECT_EQ(text(v, {"next", "command"}), "korvel publish-branch dropped --repo " + work.string());
}

// A recorded change request the host no longer lists open from the branch into main is asked
// about by its number: "closed without landing" only on the host's word.
TEST_F(StatusCommand, ARecordedChangeRequestNoLongerOpenIsAskedAboutByNumber) {
  struct Case {
    std::string branch;
    int number;
    std::string host;  // what happens to it on the host
    std::string state;
  };
  const std::vector<Case> cases = {
      {"by-hand", 21, "merged", "landed"},
      {"given-up", 22, "closed", "closed-without-landing"},
      {"moved", 23, "retargeted", "open"},
      {"unanswered", 24, "unanswered", "published"},
      // A person adds a commit to the head and merges it; nothing here fetched either since.
      {"added-to", 25, "added to and merged", "landed"},
      // Merged, and the branch has gone on here since: the rest is what is left to publish.
      {"gone-on", 26, "merged, then gone on", "landed-in-part"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.branch);
    branch(c.branch, c.branch + ".txt", c.branch + "\n");
    auto s = branch_stream(c.branch);
    opened(s, c.branch, c.number);
    add_pull(c.number, c.branch, c.host == "closed" || c.host == "unanswered" ? "CLOSED" : "OPEN");
    if (c.host == "added to and merged") {
      test_support::TempDir person{"korvel-person"};
      git(person.path(), {"clone", "-q", "-b", c.branch, bare.string(), "c"});
      write_file(person.path() / "c" / "more.txt", "more\n");
      git(person.path() / "c", {"add", "-A"});
      git(person.path() / "c", {"commit", "-q", "-m", "feat: a person's addition"});
      git(person.path() / "c", {"push", "-q", "origin", c.branch});
      for (Value& pull : gh.hosted("o/n").find("pulls")->as_array())
        if (records::to_compact(*pull.find("number")) == std::to_string(c.number)) pull.set("head_oid", Value(trimmed(git(person.path() / "c", {"rev-parse", "HEAD"}))));
      gh.save();
    }
    if (c.host == "merged" || c.host == "added to and merged" || c.host == "merged, then gone on") {
      // A person merges it on the host; nothing records a merge queued.
      CmdResult merged = test_support::run(
          {gh.program().string(), "pr", "merge", std::to_string(c.number), "--repo", "o/n", "--squash"}, {}, env);
      ASSERT_EQ(merged.exit_code, 0) << merged.err;
      if (c.host == "merged") git(work, {"fetch", "-q", bare.string(), "+refs/heads/*:refs/remotes/origin/*"});
      if (c.host == "merged, then gone on") {
        git(work, {"checkout", "-q", c.branch});
        write_file(work / "further.txt", "further\n");
        git(work, {"add", "-A"});
        git(work, {"commit", "-q", "-m", "feat: further"});
        git(work, {"checkout", "-q", "main"});
      }
    } else if (c.host == "retargeted") {
      for (Value& pull : gh.hosted("o/n").find("pulls")->as_array())
        if (records::to_compact(*pull.find("number")) == std::to_string(c.number)) pull.set("base", Value("release"));
      gh.save();
    } else if (c.host == "unanswered") {
      gh.script({"api", "graphql"}, 1, "", "HTTP 502: bad gateway\n", 0, true);
    }
    Value v = status_json(c.branch);
    EXPECT_EQ(text(v, {"publication", "state"}), c.state);
    if (c.host == "merged" || c.host == "added to and merged") {
      EXPECT_EQ(text(v, {"publication", "landed", "evidence", "commit"}), trimmed(git(bare, {"rev-parse", "main"})));
      EXPECT_EQ(text(v, {"next", "command"}), "<null>");
      const std::string recorded =
          test_support::read_file(home.path() / "streams" / ("publish-branch-" + c.branch + ".ndjson"));
      EXPECT_NE(recorded.find("\"change-merged\""), std::string::npos) << recorded;
    }
    gh.clear_scripts();
  }
}

// `release status` reads the same work status: a recorded change request a person merged on the
// host, with no merge queued, is the landing there too, and one the host reports otherwise is not.
TEST_F(StatusCommand, ReleaseStatusAsksTheHostWhatBecameOfARecordedChangeRequest) {
  write_file(home.path() / "releases.yml",
             "version: 1\ndefault: {adoption: fast}\nrepositories:\n  - match: {owner: o, name: n}\n    targets:\n"
             "      - {name: docs, style: human-step, action: 'publish the docs'}\n");
  struct Case {
    std::string branch;
    int number;
    std::string host;  // what became of it on the host
    std::string state;
    std::string release;  // the start of what `release status` answers
  };
  const std::vector<Case> cases = {
      {"merged-by-hand", 31, "MERGED", "landed", "awaiting human step: docs since "},
      {"dropped-by-hand", 32, "CLOSED", "closed-without-landing", "not landed\n"},
      {"still-open", 33, "OPEN", "open", "not landed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.branch);
    branch(c.branch, c.branch + ".txt", c.branch + "\n");
    auto s = branch_stream(c.branch);
    opened(s, c.branch, c.number);
    add_pull(c.number, c.branch, c.host == "CLOSED" ? "CLOSED" : "OPEN");
    if (c.host == "MERGED") {
      CmdResult merged = test_support::run(
          {gh.program().string(), "pr", "merge", std::to_string(c.number), "--repo", "o/n", "--squash"}, {}, env);
      ASSERT_EQ(merged.exit_code, 0) << merged.err;
    }
    CmdResult released = korvel({"release", "status", c.branch, "--target", "docs"});
    ASSERT_EQ(released.exit_code, 0) << released.err;
    EXPECT_EQ(released.err, "");
    EXPECT_EQ(released.out.rfind(c.release, 0), 0u) << released.out;
    if (c.host == "MERGED") {
      const std::string recorded =
          test_support::read_file(home.path() / "streams" / ("publish-branch-" + c.branch + ".ndjson"));
      EXPECT_NE(recorded.find("\"change-merged\""), std::string::npos) << recorded;
    }
    EXPECT_EQ(text(status_json(c.branch), {"publication", "state"}), c.state);
  }
}

// What `release status` cannot decide it says it cannot decide, and why: a host that could not be
// asked is no "not landed", and work nothing records as landed is said to be carried by the base
// only where that was read. The command it prints is run as printed.
TEST_F(StatusCommand, ReleaseStatusSaysWhyItCannotDecide) {
  write_file(home.path() / "releases.yml",
             "version: 1\ndefault: {adoption: fast}\nrepositories:\n  - match: {owner: o, name: n}\n    targets:\n"
             "      - {name: docs, style: human-step, action: 'publish the docs'}\n");
  const std::string nothing_records =
      "not answered: nothing records that {0} reached its base — no landing, no change request's number in the base's "
      "history, and no landing trailer — and {1}, so there is no landing commit to compare a release against. "
      "`korvel status {0}` reports what history does say\n";
  auto with = [](std::string text, const std::string& branch, const std::string& found) {
    for (std::string::size_type at; (at = text.find("{0}")) != std::string::npos;) text.replace(at, 3, branch);
    return text.replace(text.find("{1}"), 3, found);
  };
  struct Case {
    std::string branch;
    std::function<void()> arrange;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"host-fails",
       [&] {
         branch("host-fails", "hf.txt", "hf\n");
         auto s = branch_stream("host-fails");
         opened(s, "host-fails", 41);
         add_pull(41, "host-fails", "OPEN");
         gh.script({"api", "graphql"}, 1, "", "HTTP 502: bad gateway\n", 0, true);
       },
       "not answered: whether host-fails landed could not be decided: the host could not be asked what became of " +
           pull_url(41) + ": "},
      {"same-subject",
       [&] {
         branch("same-subject", "ss.txt", "mine\n");
         // Somebody else's commit of the same subject and another content on main.
         write_file(work / "ss.txt", "theirs\n");
         git(work, {"add", "-A"});
         git(work, {"commit", "-q", "-m", "feat: ss.txt"});
         publish_ref("main");
       },
       with(nothing_records, "same-subject",
            "the base does not carry everything it changed: 1 path(s) it changed read otherwise there")},
      {"carried",
       [&] {
         branch("carried", "ca.txt", "same\n");
         // The same change by another commit.
         write_file(work / "ca.txt", "same\n");
         git(work, {"add", "-A"});
         git(work, {"commit", "-q", "-m", "feat: the same change"});
         publish_ref("main");
       },
       with(nothing_records, "carried", "the base already carries what it changed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.branch);
    c.arrange();
    CmdResult released = korvel({"release", "status", c.branch, "--target", "docs"});
    ASSERT_EQ(released.exit_code, 0) << released.err;
    EXPECT_EQ(released.out.rfind(c.answer, 0), 0u) << released.out;
    EXPECT_EQ(released.out.find("not landed"), std::string::npos) << released.out;
    // The command it names answers.
    const std::string printed = printed_command(released.out);
    ASSERT_FALSE(printed.empty()) << released.out;
    CmdResult told = run_as_printed(printed);
    EXPECT_EQ(told.exit_code, 0) << printed << ": " << told.err;
    gh.clear_scripts();
  }
}

TEST_F(StatusCommand, AChangeRequestIsFoundHoweverItsNumberIsWritten) {
  branch("spelt", "s.txt", "s\n");
  auto s = branch_stream("spelt");
  opened(s, "spelt", 7);
  add_pull(7, "spelt", "OPEN");
  for (const std::string& spelling : {pull_url(7), std::string("https://github.com/o/n/pull/007"),
                                      std::string("https://github.com/o/n/pull/0007/files")}) {
    SCOPED_TRACE(spelling);
    Value v = status_json(spelling);
    EXPECT_EQ(text(v, {"ref", "kind"}), "change-url");
    EXPECT_EQ(text(v, {"branch", "name"}), "spelt");
    EXPECT_EQ(text(v, {"publication", "state"}), "open");
  }
}

TEST_F(StatusCommand, PublishedWhenTheHostCannotBeAsked) {
  branch("asked", "q.txt", "q\n");
  auto s = branch_stream("asked");
  opened(s, "asked", 4);
  gh.script({"pr", "list"}, 1, "", "HTTP 502: bad gateway\n", 0, true);
  Value v = status_json("asked");
  EXPECT_EQ(text(v, {"publication", "state"}), "published");
  EXPECT_EQ(text(v, {"checks", "state"}), "unavailable");
  EXPECT_NE(text(v, {"checks", "because"}).find("bad gateway"), std::string::npos) << text(v, {"checks", "because"});
}

TEST_F(StatusCommand, LandedThroughARecordedLanding) {
  branch("done", "done.txt", "done\n");
  const std::string merge = merge_into_main("done");
  auto s = branch_stream("done");
  opened(s, "done", 5);
  merged(s, 5, merge);
  Value v = status_json("done");
  EXPECT_EQ(text(v, {"publication", "state"}), "landed");
  EXPECT_EQ(text(v, {"publication", "landed", "state"}), "yes");
  EXPECT_EQ(text(v, {"publication", "landed", "evidence", "tier"}), "recorded-landing");
  EXPECT_EQ(text(v, {"publication", "landed", "evidence", "commit"}), merge);
  EXPECT_EQ(text(v, {"next", "command"}), "<null>");

  // Work on the branch after the landing: landed in part.
  git(work, {"checkout", "-q", "done"});
  write_file(work / "more.txt", "more\n");
  git(work, {"add", "-A"});
  git(work, {"commit", "-q", "-m", "feat: more"});
  git(work, {"checkout", "-q", "main"});
  Value later = status_json("done");
  EXPECT_EQ(text(later, {"publication", "state"}), "landed-in-part");
  EXPECT_EQ(text(later, {"publication", "landed", "state"}), "in-part");
  EXPECT_EQ(text(later, {"next", "command"}), "korvel publish-branch done --repo " + work.string());
}

TEST_F(StatusCommand, MaybeLandedAndNothingToPublish) {
  branch("twin", "twin.txt", "twin\n");
  // main gets the same change by another commit, and nothing records a landing.
  write_file(work / "twin.txt", "twin\n");
  git(work, {"add", "-A"});
  git(work, {"commit", "-q", "-m", "feat: the same change"});
  publish_ref("main");
  Value v = status_json("twin");
  EXPECT_EQ(text(v, {"publication", "state"}), "maybe-landed");
  EXPECT_EQ(text(v, {"publication", "landed", "state"}), "unknown");
  EXPECT_NE(text(v, {"next", "because"}).find("git -C " + work.string() + " diff --stat origin/main...twin"),
            std::string::npos);

  git(work, {"branch", "idle", "main"});
  Value idle = status_json("idle");
  EXPECT_EQ(text(idle, {"publication", "state"}), "nothing-to-publish");
  EXPECT_EQ(static_cast<std::uint64_t>(idle.find("branch")->find("ahead")->as_uint()), 0u);
}

// A session whose branch carries nothing new but whose worktree holds uncommitted work has work
// to publish: status advises publishing the session, and that command lands it.
TEST_F(StatusCommand, AnOpenSessionsUncommittedWorkIsWorkToPublish) {
  workspace::Record record = session_clone("s-00000000aa10", "uncommitted", "main");
  record.owner_started = workspace::process_start_time(record.owner_pid);
  ASSERT_TRUE(workspace::store_session_record(record).ok());
  write_file(record.worktree / "unsaved.txt", "not committed yet\n");
  Value v = status_json("s-00000000aa10");
  EXPECT_EQ(text(v, {"next", "command"}), "korvel publish s-00000000aa10");
  EXPECT_NE(text(v, {"next", "because"}).find("holds uncommitted work"), std::string::npos);

  write_rules("{publication: local-direct, approvals: none}");
  const std::string before = HostedWorld::rev(bare, "refs/heads/main");
  CmdResult ran = run_as_printed(text(v, {"next", "command"}));
  EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
  EXPECT_EQ(landed_since(before).size(), 1u) << ran.out << ran.err;
}

// A maybe-landed branch whose content the base does not carry (a commit of the same subject is in
// the base, with other content) is not said to be carried: the advice says what differs, and the
// read command it prints shows that path.
TEST_F(StatusCommand, MaybeLandedSaysWhatTheBaseDoesNotCarry) {
  struct Case {
    std::string branch, main_content, says;
  };
  const std::vector<Case> cases = {
      {"same-content", "one\n", "main does already carry everything it changed"},
      {"other-content", "two\n", "main does not carry everything it changed: 1 path(s) it changed read otherwise there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.branch);
    branch(c.branch, c.branch + ".txt", "one\n");
    // main gets a commit of the same subject, and nothing records a landing. It changes another
    // path too, or git would write the branch's own commit again and main would simply be there.
    write_file(work / (c.branch + ".txt"), c.main_content);
    write_file(work / (c.branch + "-elsewhere.txt"), "elsewhere\n");
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", "feat: " + c.branch + ".txt"});
    publish_ref("main");
    Value v = status_json(c.branch);
    EXPECT_EQ(text(v, {"publication", "state"}), "maybe-landed");
    const std::string because = text(v, {"next", "because"});
    EXPECT_NE(because.find(c.says), std::string::npos) << because;
    const std::string printed = "git -C " + work.string() + " diff --stat origin/main..." + c.branch;
    EXPECT_NE(because.find("`" + printed + "`"), std::string::npos) << because;
    const std::string shown = git(work, {"diff", "--stat", "origin/main..." + c.branch});
    EXPECT_NE(shown.find(c.branch + ".txt"), std::string::npos) << shown;
  }
}

// The origin's main moved back past a landing, and nothing fetched that: status judges against
// what the origin holds, says so, and prints the command that publishes the branch.
TEST_F(StatusCommand, ALandingTheOriginNoLongerCarriesIsNotLanded) {
  write_file(home.path() / "rules.yml", "version: 4\ndefault: {publication: local-direct, approvals: none}\nrules: []\n");
  const std::string before = rev("main");
  branch("undone", "undone.txt", "undone\n");
  CmdResult landed = korvel({"publish-branch", "undone", "--repo", work.string(), "--term-scope-empty"});
  ASSERT_EQ(landed.exit_code, 0) << landed.out << landed.err;
  ASSERT_EQ(text(status_json("undone"), {"publication", "state"}), "landed");

  git(bare, {"update-ref", "refs/heads/main", before});
  // Recoverable and retire judge it against what the origin holds too, and say so.
  CmdResult listed = korvel({"recoverable", "--all"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("undone  [github.com/o/n]  complete\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("    Resume: korvel publish-branch undone --repo " + work.string() + "\n"), std::string::npos)
      << listed.out;
  EXPECT_EQ(listed.out.find("landed"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("Retirable"), std::string::npos) << listed.out;
  EXPECT_NE(listed.err.find("the origin's main of github.com/o/n is at " + before +
                            " now, not at " + rev("origin/main") + " as " + work.string() +
                            " last fetched it: its branches are judged against what the origin holds"),
            std::string::npos)
      << listed.err;
  CmdResult kept = korvel({"retire", "undone", "--repo", work.string(), "--dry-run"});
  EXPECT_EQ(kept.exit_code, 4) << kept.out << kept.err;
  EXPECT_NE(kept.out.find("keep / unmerged-unique-commits"), std::string::npos) << kept.out;

  Value v = status_json("undone");
  EXPECT_EQ(text(v, {"publication", "state"}), "unpublished") << records::to_compact(v);
  EXPECT_NE(records::to_compact(v).find("the origin's main is at " + before), std::string::npos)
      << records::to_compact(v);
  const std::string command = text(v, {"next", "command"});
  EXPECT_EQ(command, "korvel publish-branch undone --repo " + work.string());

  // Release status reads the same answer, and says why.
  write_file(home.path() / "releases.yml",
             "version: 1\ndefault: {adoption: fast}\nrepositories:\n  - match: {owner: o, name: n}\n    targets:\n"
             "      - {name: docs, style: human-step, action: 'publish the docs'}\n");
  CmdResult released = korvel({"release", "status", "undone", "--target", "docs"});
  ASSERT_EQ(released.exit_code, 0) << released.err;
  EXPECT_EQ(released.out, "not landed\n");
  EXPECT_NE(released.err.find("the origin's main is at " + before), std::string::npos) << released.err;

  // The command it names lands the work again. The checkout's own main, which had followed the
  // landing the origin dropped, cannot follow this one, and a warning beside the landing says so;
  // unless the new landing is the dropped one made again within the same second (same parent,
  // tree and message), which the checkout's main already holds.
  CmdResult again = run_as_printed(command);
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(again.out.rfind("merged at ", 0), 0u) << again.out << again.err;
  if (trimmed(git(bare, {"rev-parse", "main"})) != trimmed(git(work, {"rev-parse", "main"}))) {
    EXPECT_NE(again.err.find("was not brought up to it"), std::string::npos) << again.err;
  }
  EXPECT_EQ(git(bare, {"show", "main:undone.txt"}), "undone\n");
  EXPECT_EQ(text(status_json("undone"), {"publication", "state"}), "landed");
}

// Every command the next step names runs as printed: the place it names holds the branch and the
// base the report measured, whatever the publication checkout's own main says.
TEST_F(StatusCommand, TheAdviceRunsAsPrinted) {
  // The base on the origin takes the same change from elsewhere; the publication checkout
  // fetches it and its local main stays behind.
  auto same_change_on_origin = [&](const std::string& file) {
    test_support::TempDir other{"korvel-other"};
    git(other.path(), {"clone", "-q", bare.string(), "c"});
    write_file(other.path() / "c" / file, file + "\n");
    git(other.path() / "c", {"add", "-A"});
    git(other.path() / "c", {"commit", "-q", "-m", "feat: the same change"});
    git(other.path() / "c", {"push", "-q", "origin", "main"});
    git(work, {"fetch", "-q", bare.string(), "+refs/heads/*:refs/remotes/origin/*"});
  };
  struct Case {
    std::string situation;
    std::string branch;
    std::string state;
    std::function<std::vector<std::string>()> lay_out;  // the words the advice should be
    bool in_because;  // the command is quoted in the sentence, not given as the command
    std::function<void()> then = {};  // what holds once the command ran
  };
  const std::vector<Case> cases = {
      {"landed in part", "partly", "landed-in-part",
       [&] {
         branch("partly", "partly.txt", "partly\n");
         const std::string merge = merge_into_main("partly");
         auto s = branch_stream("partly");
         opened(s, "partly", 31);
         merged(s, 31, merge);
         git(work, {"checkout", "-q", "partly"});
         write_file(work / "later.txt", "later\n");
         git(work, {"add", "-A"});
         git(work, {"commit", "-q", "-m", "feat: later"});
         git(work, {"checkout", "-q", "main"});
         return std::vector<std::string>{KORVEL_BINARY, "publish-branch", "partly", "--repo", work.string()};
       },
       false},
      {"maybe landed, the branch only in a closed session's run clone", "cloned", "maybe-landed",
       [&] {
         workspace::Record record = session_clone("s-00000000abcd", "cloned", "main");
         write_file(record.worktree / "cloned.txt", "cloned.txt\n");
         git(record.worktree, {"add", "-A"});
         git(record.worktree, {"commit", "-q", "-m", "feat: cloned"});
         record.state = workspace::SessionState::Closed;
         EXPECT_TRUE(workspace::store_session_record(record).ok());
         same_change_on_origin("cloned.txt");
         git(record.clone, {"fetch", "-q", bare.string(), "+refs/heads/*:refs/remotes/origin/*"});
         return std::vector<std::string>{"git", "-C", record.clone.string(), "diff", "--stat", "origin/main...cloned"};
       },
       true},
      {"maybe landed in the publication checkout", "twin2", "maybe-landed",
       [&] {
         branch("twin2", "twin2.txt", "twin2.txt\n");
         same_change_on_origin("twin2.txt");
         return std::vector<std::string>{"git", "-C", work.string(), "diff", "--stat", "origin/main...twin2"};
       },
       true},
      {"an open session holds the branch", "held", "unpublished",
       [&] {
         workspace::Record record = session_clone("s-00000000beef", "held", "main");
         write_file(record.worktree / "held.txt", "held\n");
         git(record.worktree, {"add", "-A"});
         git(record.worktree, {"commit", "-q", "-m", "feat: held"});
         EXPECT_TRUE(workspace::store_session_record(record).ok());
         return std::vector<std::string>{KORVEL_BINARY, "publish", "s-00000000beef"};
       },
       false},
      {"unpublished with an unattested incomplete step", "halfway", "unpublished",
       [&] {
         git(work, {"checkout", "-q", "-b", "halfway", "main"});
         write_file(work / "halfway.txt", "halfway\n");
         git(work, {"add", "-A"});
         git(work, {"commit", "-q", "-m", "feat: halfway"});
         write_file(work / "halfway.txt", "halfway, further\n");
         git(work, {"commit", "-q", "-am", "wip: further\n\nKorvel-Status: incomplete"});
         git(work, {"checkout", "-q", "main"});
         publish_ref("halfway");
         return std::vector<std::string>{KORVEL_BINARY, "recover", "halfway", "--repo", work.string()};
       },
       false},
      {"unpublished in the publication checkout", "fresh", "unpublished",
       [&] {
         branch("fresh", "fresh.txt", "fresh\n");
         return std::vector<std::string>{KORVEL_BINARY, "publish-branch", "fresh", "--repo", work.string()};
       },
       false},
      // Its change request was moved onto staging and merged there: nothing of it reached main, and
      // a change request into main is what lands it.
      {"merged into another base than the work's", "merged-elsewhere", "closed-without-landing",
       [&] {
         branch("merged-elsewhere", "merged-elsewhere.txt", "merged-elsewhere\n");
         git(work, {"push", "-q", bare.string(), "main:refs/heads/staging"});
         auto s = branch_stream("merged-elsewhere");
         opened(s, "merged-elsewhere", 42);
         add_pull(42, "merged-elsewhere", "OPEN");
         for (Value& pull : gh.hosted("o/n").find("pulls")->as_array())
           if (records::to_compact(*pull.find("number")) == "42") pull.set("base", Value("staging"));
         gh.save();
         CmdResult merged =
             test_support::run({gh.program().string(), "pr", "merge", "42", "--repo", "o/n", "--squash"}, {}, env);
         EXPECT_EQ(merged.exit_code, 0) << merged.err;
         const std::string because = text(status_json("merged-elsewhere"), {"next", "because"});
         EXPECT_NE(because.find(pull_url(42) + " was merged into staging, not into main"), std::string::npos) << because;
         return std::vector<std::string>{KORVEL_BINARY, "publish-branch", "merged-elsewhere", "--repo", work.string()};
       },
       false,
       [&] {
         Value v = status_json("merged-elsewhere");
         EXPECT_EQ(text(v, {"publication", "state"}), "open") << records::to_compact(v);
         gh.reload();
         const Value& pulls = *gh.hosted("o/n").find("pulls");
         EXPECT_EQ(pulls.as_array().back().find("base")->as_string(), "main");
       }},
      // Its change request was moved onto develop on the host: merging it there lands nothing on
      // main, and publishing again would open a second one. Moving it back is what works.
      {"open into another base than the work's", "elsewhere", "open",
       [&] {
         branch("elsewhere", "elsewhere.txt", "elsewhere\n");
         git(work, {"push", "-q", bare.string(), "main:refs/heads/develop"});
         auto s = branch_stream("elsewhere");
         opened(s, "elsewhere", 41);
         add_pull(41, "elsewhere", "OPEN");
         for (Value& pull : gh.hosted("o/n").find("pulls")->as_array())
           if (records::to_compact(*pull.find("number")) == "41") pull.set("base", Value("develop"));
         gh.save();
         const std::string because = text(status_json("elsewhere"), {"next", "because"});
         EXPECT_NE(because.find(pull_url(41) + " is open on the host into develop, not into main"), std::string::npos)
             << because;
         EXPECT_EQ(because.find("lands when"), std::string::npos) << because;
         return std::vector<std::string>{KORVEL_BINARY, "change", "retarget", pull_url(41), "--base", "main"};
       },
       false,
       [&] {
         Value v = status_json("elsewhere");
         EXPECT_EQ(text(v, {"publication", "state"}), "open");
         EXPECT_NE(text(v, {"next", "because"}).find("is open on the host and lands when"), std::string::npos)
             << records::to_compact(v);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.situation);
    std::vector<std::string> words = c.lay_out();
    Value v = status_json(c.branch);
    ASSERT_EQ(text(v, {"publication", "state"}), c.state);
    // The program is named as it is typed.
    std::vector<std::string> typed = words;
    if (typed.front() == KORVEL_BINARY) typed.front() = "korvel";
    const std::string printed = shell_words::command_line(typed);
    if (c.in_because)
      EXPECT_NE(text(v, {"next", "because"}).find("`" + printed + "`"), std::string::npos) << text(v, {"next", "because"});
    else
      EXPECT_EQ(text(v, {"next", "command"}), printed);
    CmdResult ran = test_support::run(words, {}, env);
    EXPECT_EQ(ran.exit_code, 0) << printed << "\n" << ran.err;
    if (c.then) c.then();
  }
}

// The host renamed main to trunk, retargeting the change request with it, and nothing here
// fetched since: the work is measured against trunk, open into it, then landed there, and no
// command names main, which is gone.
TEST_F(StatusCommand, ABaseRenamedOnTheHostIsMeasuredUnderItsNewName) {
  write_file(home.path() / "rules.yml", "version: 4\ndefault: {publication: change-open, approvals: none}\nrules: []\n");
  branch("renamed", "renamed.txt", "renamed\n");
  auto s = branch_stream("renamed");
  opened(s, "renamed", 51);
  add_pull(51, "renamed", "OPEN");
  git(bare, {"branch", "-m", "main", "trunk"});
  git(bare, {"symbolic-ref", "HEAD", "refs/heads/trunk"});
  gh.hosted("o/n").set("default_branch", Value("trunk"));
  for (Value& pull : gh.hosted("o/n").find("pulls")->as_array()) pull.set("base", Value("trunk"));
  gh.save();

  Value open = status_json("renamed");
  EXPECT_EQ(text(open, {"publication", "state"}), "open") << records::to_compact(open);
  EXPECT_EQ(text(open, {"branch", "base"}), "trunk");
  EXPECT_EQ(text(open, {"next", "command"}), "<null>") << records::to_compact(open);
  EXPECT_NE(records::to_compact(open).find("the origin no longer has main"), std::string::npos)
      << records::to_compact(open);

  CmdResult merged = test_support::run({gh.program().string(), "pr", "merge", "51", "--repo", "o/n", "--squash"}, {}, env);
  ASSERT_EQ(merged.exit_code, 0) << merged.err;
  // Landed, and still landed once the landing is recorded and the host is asked nothing about it.
  for (int read = 0; read < 2; ++read) {
    SCOPED_TRACE(read);
    Value v = status_json("renamed");
    EXPECT_EQ(text(v, {"publication", "state"}), "landed") << records::to_compact(v);
    EXPECT_EQ(text(v, {"publication", "landed", "evidence", "commit"}), trimmed(git(bare, {"rev-parse", "trunk"})));
    EXPECT_EQ(text(v, {"next", "command"}), "<null>");
  }
}

// A person replaced the head on the origin with other work and merged that: neither a standings
// read nor status takes it for this branch's landing, and release status compares no release
// against it.
TEST_F(StatusCommand, AMergedHeadThatDoesNotCarryTheBranchIsNoLanding) {
  write_file(home.path() / "releases.yml",
             "version: 1\ndefault: {adoption: fast}\nrepositories:\n  - match: {owner: o, name: n}\n    targets:\n"
             "      - {name: docs, style: human-step, action: 'publish the docs'}\n");
  const std::string tip = branch("replaced", "replaced.txt", "replaced\n");
  auto s = branch_stream("replaced");
  opened(s, "replaced", 61);
  add_pull(61, "replaced", "OPEN");
  test_support::TempDir person{"korvel-person"};
  git(person.path(), {"clone", "-q", bare.string(), "c"});
  const fs::path c = person.path() / "c";
  git(c, {"checkout", "-q", "-b", "replaced", "origin/main"});
  write_file(c / "other.txt", "other work\n");
  git(c, {"add", "-A"});
  git(c, {"commit", "-q", "-m", "feat: other work"});
  git(c, {"push", "-q", "--force", "origin", "replaced"});
  for (Value& pull : gh.hosted("o/n").find("pulls")->as_array())
    if (records::to_compact(*pull.find("number")) == "61") pull.set("head_oid", Value(trimmed(git(c, {"rev-parse", "HEAD"}))));
  gh.save();
  CmdResult merged = test_support::run({gh.program().string(), "pr", "merge", "61", "--repo", "o/n", "--squash"}, {}, env);
  ASSERT_EQ(merged.exit_code, 0) << merged.err;

  CmdResult read = korvel({"change", "standings", kIdentity, "--root", "main", "--change", pull_url(61), "--json"});
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_NE(read.err.find("does not carry " + tip + ", the tip of \"replaced\""), std::string::npos) << read.err;
  const std::string recorded = test_support::read_file(home.path() / "streams" / "publish-branch-replaced.ndjson");
  EXPECT_EQ(recorded.find("\"change-merged\""), std::string::npos) << recorded;

  Value v = status_json("replaced");
  EXPECT_EQ(text(v, {"publication", "landed", "state"}), "no") << records::to_compact(v);
  EXPECT_NE(text(v, {"publication", "state"}), "landed-in-part");
  CmdResult released = korvel({"release", "status", "replaced", "--target", "docs"});
  ASSERT_EQ(released.exit_code, 0) << released.err;
  EXPECT_EQ(released.out, "not landed\n");
}

// A branch whose only change request merged and which went on since: status, recoverable and
// retire judge it alike — landed in part, kept for the commits it gained, nothing open — and the
// one command they name lands the rest.
TEST_F(StatusCommand, ReadersJudgeABranchThatWentOnAfterItsMergeAlike) {
  write_file(home.path() / "rules.yml",
             "version: 4\ndefault: {publication: change-open, approvals: none, drafts: {disabled: true}}\nrules: []\n");
  branch("went-on", "went-on.txt", "went-on\n");
  auto s = branch_stream("went-on");
  opened(s, "went-on", 71);
  add_pull(71, "went-on", "OPEN");
  CmdResult merged = test_support::run({gh.program().string(), "pr", "merge", "71", "--repo", "o/n", "--squash"}, {}, env);
  ASSERT_EQ(merged.exit_code, 0) << merged.err;
  ASSERT_EQ(text(status_json("went-on"), {"publication", "state"}), "landed");
  git(work, {"checkout", "-q", "went-on"});
  write_file(work / "further.txt", "further\n");
  git(work, {"add", "-A"});
  git(work, {"commit", "-q", "-m", "feat: further"});
  git(work, {"checkout", "-q", "main"});

  Value v = status_json("went-on");
  EXPECT_EQ(text(v, {"publication", "state"}), "landed-in-part");
  const std::string command = "korvel publish-branch went-on --repo " + work.string();
  EXPECT_EQ(text(v, {"next", "command"}), command);
  CmdResult listed = korvel({"recoverable", "--all"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("went-on  [github.com/o/n]  complete  — landed in part"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("open-change-request"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("    Resume: " + command + "\n"), std::string::npos) << listed.out;
  CmdResult kept = korvel({"retire", "went-on", "--repo", work.string(), "--dry-run"});
  EXPECT_EQ(kept.exit_code, 4) << kept.out << kept.err;
  EXPECT_NE(kept.out.find("keep / unmerged-unique-commits"), std::string::npos) << kept.out;

  CmdResult again = run_as_printed(command);
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  gh.reload();
  const Value& newest = gh.hosted("o/n").find("pulls")->as_array().back();
  EXPECT_EQ(newest.find("head")->as_string(), "went-on");
  EXPECT_EQ(newest.find("state")->as_string(), "OPEN") << "a change request of what is left";
}

// The read command of a maybe-landed branch, where a tag shares the branch's name or a local
// branch is called origin/main: the report still measures the branch against origin's base, and
// the command names in full what git would otherwise take for another reference.
TEST_F(StatusCommand, TheAdviceRunsAsPrintedWhereOtherReferencesShareTheNames) {
  struct Case {
    std::string situation;
    std::string branch;
    std::function<void(const std::string& fork)> shadow;  // given the commit the branch left main at
    std::string range;
  };
  const std::vector<Case> cases = {
      {"a tag called like the branch", "twin3", [&](const std::string& fork) { git(work, {"tag", "twin3", fork}); },
       "origin/main...refs/heads/twin3"},
      // Last: every later branch would be shadowed too.
      {"a local branch called origin/main", "twin4",
       [&](const std::string& fork) { git(work, {"branch", "origin/main", fork}); },
       "refs/remotes/origin/main...twin4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.situation);
    const std::string fork = rev("main");
    branch(c.branch, c.branch + ".txt", "same\n");
    write_file(work / (c.branch + ".txt"), "same\n");
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", "feat: the same change"});
    publish_ref("main");
    c.shadow(fork);
    Value v = status_json(c.branch);
    ASSERT_EQ(text(v, {"publication", "state"}), "maybe-landed");
    const std::vector<std::string> words{"git", "-C", work.string(), "diff", "--stat", c.range};
    EXPECT_NE(text(v, {"next", "because"}).find("`" + shell_words::command_line(words) + "`"), std::string::npos)
        << text(v, {"next", "because"});
    CmdResult ran = test_support::run(words, {}, env);
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_NE(ran.out.find(c.branch + ".txt"), std::string::npos) << ran.out;
  }
}

// A direct landing whose push the origin took and whose journal line never came (the run was
// killed in between): the run clone saw its push land on the base, and the publication checkout
// was never brought up to it. The base the clone saw decides, as it would for any landing.
TEST_F(StatusCommand, AnUnjournaledDirectLandingIsJudgedByTheBaseItReached) {
  struct Case {
    std::string branch;
    std::string token;
    bool trailer;  // the squash names the branch's tip, as the direct landing writes it
    std::string state;
    std::string landed;
  };
  const std::vector<Case> cases = {
      {"direct-named", "s-00000000aa01", true, "landed", "yes"},
      {"direct-plain", "s-00000000aa02", false, "maybe-landed", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.branch);
    workspace::Record record = session_clone(c.token, c.branch, "main");
    write_file(record.worktree / (c.branch + ".txt"), c.branch + "\n");
    git(record.worktree, {"add", "-A"});
    git(record.worktree, {"commit", "-q", "-m", "feat: " + c.branch});
    const std::string tip = trimmed(git(record.worktree, {"rev-parse", "HEAD"}));
    record.state = workspace::SessionState::Closed;
    ASSERT_TRUE(workspace::store_session_record(record).ok());
    // The landing: one squashed commit on the base, pushed from the clone, which then tracks it.
    const fs::path scratch = record.run_root / "scratch";
    git(record.clone, {"fetch", "-q", bare.string(), "+refs/heads/*:refs/remotes/origin/*"});
    git(record.clone, {"worktree", "add", "-q", "--detach", scratch.string(), "origin/main"});
    git(scratch, {"merge", "-q", "--squash", c.branch});
    std::string message = "feat: " + c.branch + " (landed)\n";
    if (c.trailer) message += "\nKorvel-Landed-Commit: " + tip + "\n";
    git(scratch, {"commit", "-q", "-m", message});
    git(scratch, {"push", "-q", bare.string(), "HEAD:refs/heads/main"});
    git(record.clone, {"update-ref", "refs/remotes/origin/main", trimmed(git(scratch, {"rev-parse", "HEAD"}))});
    git(record.clone, {"worktree", "remove", "--force", scratch.string()});

    Value v = status_json(c.branch);
    EXPECT_EQ(text(v, {"publication", "landed", "state"}), c.landed);
    EXPECT_EQ(text(v, {"publication", "state"}), c.state);
  }
}

TEST_F(StatusCommand, AnIdentityOnNoGitHubHostAsksNothing) {
  test_support::RepoFixture local;
  git(local.work, {"remote", "set-head", "origin", "main"});
  git(local.work, {"checkout", "-q", "-b", "local-work"});
  local.commit("l.txt", "l\n");
  git(local.work, {"checkout", "-q", "main"});
  ASSERT_TRUE(registry::update([&](registry::Registry& r) -> Result<void> {
                r.identities[kLocalIdentity] = registry::Identity{local.origin.string(), registry::kNoGate};
                r.checkouts["tool"] = registry::Checkout{fs::canonical(local.work).string(), kLocalIdentity};
                return ok();
              }).ok());
  gh.clear_calls();
  Value v = status_json("local-work");
  EXPECT_EQ(text(v, {"checks", "state"}), "unavailable");
  EXPECT_EQ(text(v, {"checks", "because"}),
            "identity " + kLocalIdentity + " is not a github.com repository, so no host answers for it");
  EXPECT_EQ(text(v, {"publication", "state"}), "unpublished");
  EXPECT_TRUE(gh.calls().empty());
}

// An identity whose origin is a local path lands only locally: under a policy that opens change
// requests, status names the policy to set, not a command its publication would refuse.
TEST_F(StatusCommand, ALocalIdentityUnderAChangePolicyIsToldItsPolicy) {
  write_file(home.path() / "rules.yml", "version: 4\ndefault: {publication: change-open, approvals: none}\nrules: []\n");
  test_support::RepoFixture local;
  git(local.work, {"remote", "set-head", "origin", "main"});
  CmdResult registered = korvel({"register", local.work.string()});
  ASSERT_EQ(registered.exit_code, 0) << registered.err;
  git(local.work, {"checkout", "-q", "-b", "local-only"});
  local.commit("l.txt", "l\n");
  git(local.work, {"checkout", "-q", "main"});
  Value v = status_json("local-only");
  EXPECT_EQ(text(v, {"next", "command"}), "<null>");
  EXPECT_NE(text(v, {"next", "because"}).find("is not a hosted repository, so it publishes only with local-direct"),
            std::string::npos)
      << text(v, {"next", "because"});
  EXPECT_NE(text(v, {"next", "because"}).find("`korvel rules apply`"), std::string::npos);
}

TEST_F(StatusCommand, AnEarlyDraftLiftLeavesNoDraftInForce) {
  branch("lifted", "l.txt", "l\n");
  auto s = branch_stream("lifted");
  opened(s, "lifted", 6);
  Value drafted = Value::object();
  drafted.set("url", Value(pull_url(6)));
  drafted.set("kind", Value("awaiting-checks"));
  record(s, journal::EventKind::ChangeDrafted, records::Phase::Review, std::move(drafted));
  add_pull(6, "lifted", "OPEN", true);
  Value before = status_json("lifted");
  EXPECT_EQ(text(before, {"publication", "draft", "kind"}), "awaiting-checks");

  ASSERT_TRUE(stream::record_draft_lifted([] { return ok(); }, pull_url(6), "6", s).ok());
  Value early = Value::object();
  early.set("url", Value(pull_url(6)));
  early.set("id", Value("6"));
  early.set("base", Value("main"));
  early.set("awaited", Value::array());
  early.set("grace_seconds", Value(120.0));
  early.set("warned", Value(true));
  record(s, journal::EventKind::DraftLiftedEarly, records::Phase::Review, std::move(early));
  Value after = status_json("lifted");
  EXPECT_EQ(after.find("publication")->find("draft"), nullptr);
  CmdResult prose = status("lifted", false);
  EXPECT_EQ(prose.out.find("draft reason:"), std::string::npos) << prose.out;
}

// One report never says two things of the same part: a branch a change request is open from is on
// the origin, checks that concluded are not running, and a host this program cannot ask is not
// coverage it stands behind.
TEST_F(StatusCommand, OneReportNeverContradictsItself) {
  struct Case {
    std::string situation;
    std::function<std::string()> said;  // what the program answers in it
    std::string holds;                  // a line it says
    std::string never;                  // what would contradict that line
  };
  const std::vector<Case> cases = {
      {"a change request open from the branch",
       [&] {
         branch("open-from", "of.txt", "of\n");
         auto s = branch_stream("open-from");
         opened(s, "open-from", 7);
         add_pull(7, "open-from", "OPEN");
         return status("open-from", false).out;
       },
       "  on origin: ", "  on origin: not preserved"},
      {"a draft awaiting its checks, which concluded",
       [&] {
         branch("concluded", "c.txt", "c\n");
         auto s = branch_stream("concluded");
         opened(s, "concluded", 8);
         Value drafted = Value::object();
         drafted.set("url", Value(pull_url(8)));
         drafted.set("kind", Value("awaiting-checks"));
         record(s, journal::EventKind::ChangeDrafted, records::Phase::Review, std::move(drafted));
         add_pull(8, "concluded", "OPEN", true);
         return status("concluded", false).out;
       },
       "  draft reason: awaiting-checks — it was held as a draft while its required checks ran, and they have "
       "concluded\n",
       "still running"},
      {"a draft awaiting its checks on a repository that requires none and runs none",
       [&] {
         branch("unchecked", "u.txt", "u\n");
         auto s = branch_stream("unchecked");
         opened(s, "unchecked", 9);
         Value drafted = Value::object();
         drafted.set("url", Value(pull_url(9)));
         drafted.set("kind", Value("awaiting-checks"));
         record(s, journal::EventKind::ChangeDrafted, records::Phase::Review, std::move(drafted));
         add_pull(9, "unchecked", "OPEN", true);
         for (Value& pull : gh.hosted("o/n").find("pulls")->as_array()) {
           if (pull.find("head")->as_string() != "unchecked") continue;
           pull.set("rollup", Value::array());
           pull.set("checks", Value::array());
         }
         gh.save();
         return status("unchecked", false).out;
       },
       "  draft reason: awaiting-checks — it was held as a draft for its required checks, and no required check is "
       "running on its head\n",
       "still running"},
      {"the merge-path coverage of an identity on a host this program cannot ask",
       [&] {
         test_support::RepoFixture local;
         EXPECT_TRUE(registry::update([&](registry::Registry& r) -> Result<void> {
                                r.identities[kLocalIdentity] = registry::Identity{local.origin.string(), "make"};
                                r.checkouts["tool"] = registry::Checkout{fs::canonical(local.work).string(),
                                                                         kLocalIdentity};
                                return ok();
                              }).ok());
         const std::string out = korvel({"repos", "--audit-gates"}).out;
         // Its own entry only: the identity on GitHub that follows it may name the host's checks.
         const std::size_t from = out.find(kLocalIdentity + "\t");
         const std::size_t to = out.find("\n" + kIdentity + "\t");
         return from == std::string::npos ? out : out.substr(from, to == std::string::npos ? std::string::npos : to - from);
       },
       "    merge-path coverage: nothing", "the host's required checks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.situation);
    const std::string said = c.said();
    EXPECT_NE(said.find(c.holds), std::string::npos) << said;
    EXPECT_EQ(said.find(c.never), std::string::npos) << said;
  }
}

TEST_F(StatusCommand, AReferenceThatNamesNoWorkIsRefused) {
  CmdResult r = status("https://github.com/o/n/pull/99");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err,
            "korvel: invalid input: no change request at https://github.com/o/n/pull/99 was opened through `korvel` "
            "on this host, so nothing here records which branch it carries. Ask about the branch by name instead\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace korvel::app
