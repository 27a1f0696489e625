// Which change request and which merge are a session's own, through the built program: a fork's
// pull request whose head branch has the session's name, a person's push to the head between the
// program's checks and its merge, and a head replaced with other work and merged by hand. The gh
// double is the host; the origin is a local bare repository.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "records/json.hpp"
#include "support/command_world.hpp"
#include "workspace/session_store.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using records::Value;
using test_support::CmdResult;
using test_support::git;
using test_support::trimmed;
using test_support::write_file;

const std::string kToken = "s-0a0b0c0d0e0f";

struct WhoseWorld : test_support::HostedWorld {
  explicit WhoseWorld(const std::string& policy) {
    build_world({.hosted_origin = true});
    quick_checks();
    write_rules("{publication: " + policy + ", approvals: none, drafts: {disabled: true}}");
    write_file(home.path() / "releases.yml",
               "version: 1\ndefault: {adoption: fast}\nrepositories:\n  - match: {owner: o, name: n}\n    targets:\n"
               "      - {name: docs, style: human-step, action: 'publish the docs'}\n");
  }
  // A session on `branch` whose worktree carries one commit of its own.
  workspace::Record session(const std::string& branch) {
    workspace::Record record = stored_session(kToken, branch);
    return record;
  }
  // A person's clone of the origin, with `branch` cut from main carrying `file`, pushed to `to`
  // (the origin when empty) under `as`; the commit.
  std::string persons_commit(const std::string& branch, const std::string& file, const fs::path& to,
                             const std::string& as) {
    const fs::path c = person.path() / "c";
    if (!fs::exists(c)) git(person.path(), {"clone", "-q", bare.string(), "c"});
    git(c, {"fetch", "-q", "origin"});
    git(c, {"checkout", "-q", "-B", branch, "origin/main"});
    write_file(c / file, "someone else's work\n");
    git(c, {"add", "-A"});
    git(c, {"commit", "-q", "-m", "feat: someone else's " + file});
    git(c, {"push", "-q", "--force", to.empty() ? bare.string() : to.string(), "HEAD:" + as});
    return rev(c, "HEAD");
  }
  // A fork of the origin, hosted as forker/n, whose own `branch` carries other work; its pull
  // request into o/n's main is listed first, as GitHub lists the newest first.
  std::string fork_opens_pull(const std::string& branch) {
    const fs::path fork = dir.path() / "fork.git";
    if (!fs::exists(fork)) git(dir.path(), {"clone", "-q", "--bare", bare.string(), fork.string()});
    const std::string commit = persons_commit(branch, "fork.txt", fork, "refs/heads/" + branch);
    const std::uint64_t number = std::stoull(next_pull_number());
    gh.hosted("forker/n").set("origin", Value(fork.string()));
    Value pull = Value::object();
    pull.set("number", Value(number));
    pull.set("head", Value(branch));
    pull.set("head_repo", Value("forker/n"));
    pull.set("base", Value("main"));
    pull.set("title", Value("feat: the fork's own work"));
    pull.set("body", Value(""));
    pull.set("draft", Value(false));
    pull.set("state", Value("OPEN"));
    auto& pulls = gh.hosted("o/n").find("pulls")->as_array();
    pulls.insert(pulls.begin(), std::move(pull));
    gh.hosted("o/n").set("next_number", Value(number + 1));
    gh.save();
    return commit;
  }
  Value status_json(const std::string& reference) const {
    CmdResult r = korvel({"status", reference, "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto v = records::parse_json(r.out);
    EXPECT_TRUE(v.ok()) << r.out;
    return v.ok() ? *v : Value();
  }
  bool main_has(const std::string& file) const {
    return git(bare, {"ls-tree", "--name-only", "main"}).find(file) != std::string::npos;
  }
  std::string journal() const {
    const fs::path file = home.path() / "streams" / (kToken + ".ndjson");
    return fs::exists(file) ? test_support::read_file(file) : std::string();
  }
  test_support::TempDir person{"korvel-person"};
};

std::string at(const Value& v, std::initializer_list<const char*> path) {
  const Value* place = &v;
  for (const char* key : path) {
    place = place->find(key);
    if (!place) return "<absent>";
  }
  return place->is_string() ? place->as_string() : records::to_compact(*place);
}

std::string pull_url(int n) { return "https://github.com/o/n/pull/" + std::to_string(n); }

// gh lists a pull request by its head branch's name alone: a fork's pull of the session's branch
// name, open before the session publishes, is not the session's. Each policy opens its own, and
// lands or leaves open only that; status and release status read the session's own.
TEST(WhoseWork, AForksPullRequestOfTheSameBranchNameIsNotTheSessions) {
  struct Row {
    const char* policy;
    std::string published;  // what publish answers
    std::string released;   // what release status answers
  };
  const std::vector<Row> rows = {
      {"change-open", "change request open at " + pull_url(2) + "\n", "not landed\n"},
      {"change-auto", "merged at " + pull_url(2) + "\n", "awaiting human step"},
      {"change-direct", "merged at " + pull_url(2) + "\n", "awaiting human step"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.policy);
    WhoseWorld w(row.policy);
    w.session("feature");
    const std::string forked = w.fork_opens_pull("feature");

    CmdResult published = w.korvel({"publish", kToken});
    EXPECT_EQ(published.out, row.published) << published.err;
    w.gh.reload();
    EXPECT_EQ(w.gh.pull("o/n", 1).find("state")->as_string(), "OPEN") << "the fork's pull request is left as it was";
    EXPECT_FALSE(w.main_has("fork.txt")) << "the fork's work did not land";
    const bool lands = std::string(row.policy) != "change-open";
    EXPECT_EQ(w.main_has("feature.txt"), lands);
    const Value ours = w.gh.pull("o/n", 2);
    EXPECT_FALSE(ours.is_null()) << "the session opened a change request of its own";
    if (!ours.is_null()) {
      EXPECT_EQ(ours.find("head")->as_string(), "feature");
      EXPECT_EQ(ours.find("head_repo"), nullptr) << "opened from the origin's own branch";
    }

    Value v = w.status_json(kToken);
    const std::string all = records::to_compact(v);
    EXPECT_EQ(all.find(pull_url(1)), std::string::npos) << all;
    EXPECT_NE(all.find(pull_url(2)), std::string::npos) << all;
    EXPECT_EQ(at(v, {"publication", "landed", "state"}), lands ? "yes" : "no") << all;
    CmdResult released = w.korvel({"release", "status", kToken, "--target", "docs"});
    ASSERT_EQ(released.exit_code, 0) << released.err;
    EXPECT_EQ(released.out.rfind(row.released, 0), 0u) << released.out;
    (void)forked;
  }
}

// A person pushes to the session's branch on the origin after the publication judged its head
// and before the host merges it: the merge is asked for at the pushed commit, the host refuses the
// one it was not asked for, and nothing lands or is recorded as landed.
TEST(WhoseWork, AHeadPushedToBetweenTheChecksAndTheMergeIsNotMerged) {
  for (const char* policy : {"change-direct", "change-auto"}) {
    SCOPED_TRACE(policy);
    WhoseWorld w(policy);
    workspace::Record record = w.session("feature");
    const std::string tip = w.rev(record.worktree, "HEAD");
    // The person's commit goes on top of what the session will push.
    const fs::path theirs = w.person.path() / "theirs";
    git(w.person.path(), {"clone", "-q", record.worktree.string(), "theirs"});
    write_file(theirs / "later.txt", "pushed after the checks\n");
    git(theirs, {"add", "-A"});
    git(theirs, {"commit", "-q", "-m", "feat: pushed after the checks"});
    const std::string later = w.rev(theirs, "HEAD");
    git(theirs, {"push", "-q", w.bare.string(), "HEAD:refs/people/later"});
    w.gh.hosted("o/n").set("push_on_merge", *records::parse_json("{\"feature\":\"" + later + "\"}"));
    w.gh.save();

    CmdResult published = w.korvel({"publish", kToken});
    EXPECT_EQ(published.exit_code, 3) << published.out << published.err;
    EXPECT_EQ(published.out, "");
    EXPECT_NE(published.err.find(pull_url(1) + " was not merged: its head on the host is no longer " + tip), std::string::npos)
        << published.err;
    EXPECT_NE(published.err.find("Nothing landed and no landing was recorded"), std::string::npos) << published.err;
    EXPECT_EQ(w.rev(w.bare, "feature"), later) << "the person's push is on the origin";
    EXPECT_FALSE(w.main_has("later.txt"));
    EXPECT_FALSE(w.main_has("feature.txt"));
    w.gh.reload();
    EXPECT_EQ(w.gh.pull("o/n", 1).find("state")->as_string(), "OPEN");
    EXPECT_EQ(w.journal().find("\"change-merged\""), std::string::npos) << w.journal();
    bool asked_at_tip = false;
    for (const auto& call : w.gh.calls())
      if (call.size() > 1 && call[0] == "pr" && call[1] == "merge")
        asked_at_tip = asked_at_tip || (call.back() == tip && call[call.size() - 2] == "--match-head-commit");
    EXPECT_TRUE(asked_at_tip);
    EXPECT_EQ(at(w.status_json(kToken), {"publication", "landed", "state"}), "no");
  }
}

// A person replaces the head on the origin with other work and merges that change request: the
// squash commit on main names the session's change request, yet it carries none of the session's
// work. No reader takes that number for the session's landing, whatever the policy.
TEST(WhoseWork, AHeadReplacedWithOtherWorkAndMergedIsNoLanding) {
  for (const char* policy : {"change-open", "change-auto", "change-direct"}) {
    SCOPED_TRACE(policy);
    WhoseWorld w(policy);
    w.env["KORVEL_CHECKS_TIMEOUT_SECONDS"] = "1";
    w.session("feature");
    // The host accepts the merge and leaves it for later, as an armed or refused merge does.
    w.gh.script({"pr", "merge"}, 0, "", "", 0, true);
    CmdResult published = w.korvel({"publish", kToken});
    ASSERT_FALSE(w.gh.pull("o/n", 1).is_null()) << published.out << published.err;
    w.gh.clear_scripts();
    w.persons_commit("feature", "other.txt", {}, "refs/heads/feature");
    CmdResult merged = test_support::run({w.gh.program().string(), "pr", "merge", "1", "--repo", "o/n", "--squash"},
                                         {}, w.env);
    ASSERT_EQ(merged.exit_code, 0) << merged.err;
    ASSERT_TRUE(w.main_has("other.txt"));
    ASSERT_NE(git(w.bare, {"log", "-1", "--format=%s", "main"}).find("(#1)"), std::string::npos);

    Value v = w.status_json(kToken);
    EXPECT_EQ(at(v, {"publication", "landed", "state"}), "no") << records::to_compact(v);
    EXPECT_NE(at(v, {"publication", "state"}), "landed-in-part") << records::to_compact(v);
    CmdResult released = w.korvel({"release", "status", kToken, "--target", "docs"});
    ASSERT_EQ(released.exit_code, 0) << released.err;
    EXPECT_EQ(released.out, "not landed\n");
    CmdResult listed = w.korvel({"recoverable", "--all"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_NE(listed.out.find("feature  [github.com/o/n]"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("landed"), std::string::npos) << listed.out;
    CmdResult json = w.korvel({"recoverable", "--all", "--json"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    EXPECT_EQ(json.out.find("\"change-request\""), std::string::npos) << json.out;
  }
}

}  // namespace
}  // namespace korvel::app
