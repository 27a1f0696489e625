// Change-request writes driven through the gh double over a local bare origin.

#include <filesystem>

#include "world.hpp"

namespace korvel::testing {
namespace {

using records::MergePolicy;
using records::Value;
using Kind = host::MergeOutcome::Kind;

class Writes : public HostWorld {
 protected:
  void SetUp() override {
    HostWorld::SetUp();
    repo().set("origin", Value(fixture.origin.string()));
    gh.save();
    test_support::git(fixture.work, {"push", "-q", "origin", "main"});
    test_support::git(fixture.work, {"checkout", "-q", "-b", "feature"});
    feature_tip = fixture.commit("feature.txt", "feature\n", "Add feature");
    test_support::git(fixture.work, {"push", "-q", "origin", "feature"});
  }
  std::string origin_git(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--git-dir", fixture.origin.string()};
    all.insert(all.end(), args.begin(), args.end());
    auto r = test_support::git_result(fixture.work, all);
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  host::ChangeRequest open(host::OpenChangeRequest request) {
    auto opened = host->open_change(request);
    EXPECT_TRUE(opened.ok()) << opened.error().fmt();
    return opened.ok() ? *opened : host::ChangeRequest{};
  }
  host::OpenChangeRequest request() { return {"feature", "main", "Add feature", std::string("Body\nline two"), {}, false}; }

  test_support::RepoFixture fixture;
  std::string feature_tip;
};

TEST_F(Writes, OpenFindMergeLandsTheSquashOnTheOrigin) {
  host::ChangeRequest change = open(request());
  EXPECT_EQ(change.number, "1");
  EXPECT_EQ(change.url.href(), "https://github.com/octo/demo/pull/1");
  EXPECT_EQ(change.head, feature_tip);
  EXPECT_EQ(change.base, "main");
  EXPECT_EQ(gh.calls()[0], (std::vector<std::string>{"pr", "create", "--repo", "octo/demo", "--head", "feature",
                                                      "--base", "main", "--title", "Add feature", "--body",
                                                      "Body\nline two"}));
  Value pull = gh.pull("octo/demo", 1);
  EXPECT_EQ(pull.find("body")->as_string(), "Body\nline two");
  EXPECT_FALSE(pull.find("draft")->as_bool());

  auto found = host->find_open_change("feature", "main");
  ASSERT_TRUE(found.ok()) << found.error().fmt();
  EXPECT_EQ(*found, (std::vector<host::ChangeRequest>{change}));
  EXPECT_TRUE(host->find_open_change("feature", "release")->empty());

  auto merged = host->merge_change("1", MergePolicy::ChangeDirect, "");
  ASSERT_TRUE(merged.ok()) << merged.error().fmt();
  EXPECT_EQ(merged->kind, Kind::Merged);
  EXPECT_EQ(merged->commit, origin_git({"rev-parse", "refs/heads/main"}));
  EXPECT_EQ(origin_git({"log", "-1", "--format=%s", "main"}), "Add feature (#1)");
  EXPECT_EQ(origin_git({"show", "main:feature.txt"}), "feature");
  EXPECT_EQ(*host->change_state("1"), merged->commit);
  EXPECT_EQ(*host->change_state_and_head("1"), (host::MergeRecord{merged->commit, feature_tip}));
  EXPECT_TRUE(host->merged_at("1")->has_value());
  EXPECT_TRUE(host->find_open_change("feature", "main")->empty());
}

TEST_F(Writes, DraftsAndEmptyBodies) {
  struct Case {
    const char* name;
    std::optional<host::DraftReason> reason;
    bool draft;
    bool want_flag;
  } cases[] = {{"reason", host::HeldDraft{"waiting on a review"}, false, true},
               {"flag only", std::nullopt, true, true},
               {"neither", std::nullopt, false, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string branch = "d" + std::to_string(++n);
    test_support::git(fixture.work, {"push", "-q", "origin", "feature:" + branch});
    gh.clear_calls();
    host::ChangeRequest change = open({branch, "main", "Draft", std::nullopt, c.reason, c.draft});
    const std::vector<std::string> words = gh.calls().at(0);
    EXPECT_EQ(words.back() == "--draft", c.want_flag);
    EXPECT_EQ(words[11], "");  // an absent body is an empty argument
    EXPECT_EQ(*host->is_draft(change.number), c.want_flag);
  }
  host::OpenChangeRequest bad = request();
  bad.draft_reason = host::HeldDraft{""};
  EXPECT_EQ(host->open_change(bad).error().message().rfind("a draft change request must say the reason the session is "
                                                           "holding the change, and this one names none",
                                                           0),
            0u);
}

TEST_F(Writes, RefusalsBeforeAnythingIsAsked) {
  gh.clear_calls();
  host::OpenChangeRequest r = request();
  r.head = "-x";
  EXPECT_EQ(host->open_change(r).error().message(), "the head branch \"-x\" is a name git would not accept");
  r = request();
  r.base = "a..b";
  EXPECT_EQ(host->open_change(r).error().message(), "the base branch \"a..b\" is a name git would not accept");
  EXPECT_EQ(host->find_open_change("ok", "bad..").error().message(),
            "the base branch \"bad..\" is a name git would not accept");
  EXPECT_EQ(host->merge_change("-1", MergePolicy::ChangeOpen, "")->kind, Kind::NotRequested);
  EXPECT_EQ(host->merge_change("-1", MergePolicy::LocalDirect, "")->kind, Kind::NotRequested);
  EXPECT_EQ(host->merge_change("-1", MergePolicy::ChangeAuto, "").error().message().rfind("change request id \"-1\"", 0), 0u);
  EXPECT_EQ(host->mark_ready("").error().message().rfind("change request id \"\"", 0), 0u);
  EXPECT_EQ(host->retarget_change("+7", "main", std::nullopt).error().message(), "\"+7\" is not a pull request number");
  EXPECT_EQ(host->reopen_change("x").error().message(), "\"x\" is not a pull request number");
  EXPECT_TRUE(gh.calls().empty());
}

TEST_F(Writes, CreatedUrlForms) {
  const std::vector<std::string> create = {"pr", "create", "--repo", "octo/demo", "--head", "feature", "--base", "main",
                                           "--title", "Add feature", "--body", "Body\nline two"};
  struct Case {
    const char* name;
    std::string out;
    std::string error;
  } cases[] = {
      {"warning after the URL", "https://github.com/octo/demo/pull/1\r\nWarning: 2 uncommitted changes\n", ""},
      {"no URL", "Creating pull request\n", "gh pr create printed no URL: \"Creating pull request\\n\""},
      {"trailing slash", "https://github.com/octo/demo/pull/1/\n",
       "gh pr create printed \"https://github.com/octo/demo/pull/1/\", which names no change"},
      {"new", "https://github.com/octo/demo/pull/new\n",
       "gh pr create printed \"https://github.com/octo/demo/pull/new\", which names no change"},
      {"not a URL", "http://[::1\n", "gh pr create printed \"http://[::1\", not a URL: "},
  };
  add_pull(R"({"number": 1, "state": "CLOSED", "head": "feature", "base": "main", "head_oid": "abc"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gh.clear_scripts();
    gh.script(create, 0, c.out);
    auto r = host->open_change(request());
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().fmt();
      EXPECT_EQ(r->number, "1");
      EXPECT_EQ(r->head, "abc");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
    }
  }
}

TEST_F(Writes, GhRefusesASecondOpenChangeForTheSameBranches) {
  open(request());
  auto again = host->open_change(request());
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message().find(
                "failed: a pull request for branch \"feature\" into branch \"main\" already exists:\n"
                "https://github.com/octo/demo/pull/1"),
            std::string::npos)
      << again.error().message();
}

TEST_F(Writes, ListAnswersThatCannotBeRead) {
  const std::vector<std::string> list = {"pr",     "list",    "--repo", "octo/demo", "--head", "feature",
                                         "--base", "main",    "--state", "open",     "--json",
                                         "number,url,state,headRefOid,headRepositoryOwner,headRepository"};
  struct Case {
    std::string out, error;
  } cases[] = {
      {"{}", "gh pr list returned \"{}\", not a list"},
      {R"([{"url":"https://github.com/octo/demo/pull/1","headRefOid":"a"}])",
       "gh pr list returned no number: \"[{\\\"url\\\":\\\"https://github.com/octo/demo/pull/1\\\",\\\"headRefOid\\\":\\\"a\\\"}]\""},
      {R"([{"number":1,"headRefOid":"a"}])", "gh pr list returned \"\", not a URL: "},
      {R"([{"number":1,"url":"https://github.com/octo/demo/pull/1"}])",
       R"(gh returned a change request with no head: {"number":1,"url":"https://github.com/octo/demo/pull/1"})"},
  };
  for (const auto& c : cases) {
    gh.clear_scripts();
    gh.script(list, 0, c.out);
    auto r = host->find_open_change("feature", "main");
    ASSERT_FALSE(r.ok()) << c.out;
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
  }
  gh.clear_scripts();
  gh.script(list, 0, "[]");
  EXPECT_TRUE(host->find_open_change("feature", "main")->empty());
}

TEST_F(Writes, AutoMergeArmsABlockedChangeAndMergesAReadyOne) {
  host::ChangeRequest change = open(request());
  repo().find("pulls")->as_array()[0].set("blocked", Value(true));
  gh.save();
  auto armed = host->merge_change(change.number, MergePolicy::ChangeAuto, "");
  ASSERT_TRUE(armed.ok()) << armed.error().fmt();
  EXPECT_EQ(armed->kind, Kind::Armed);
  EXPECT_TRUE(gh.pull("octo/demo", 1).find("auto_merge")->as_bool());
  EXPECT_EQ(gh.calls().back(), (std::vector<std::string>{"pr", "view", "1", "--repo", "octo/demo", "--json",
                                                         "state,mergeCommit"}));

  // Checks already green: gh merges at once even when asked to arm.
  test_support::git(fixture.work, {"push", "-q", "origin", "feature:green"});
  host::ChangeRequest ready = open({"green", "main", "Green", std::nullopt, {}, false});
  auto merged = host->merge_change(ready.number, MergePolicy::ChangeAuto, "");
  ASSERT_TRUE(merged.ok()) << merged.error().fmt();
  EXPECT_EQ(merged->kind, Kind::Merged);
  EXPECT_EQ(origin_git({"log", "-1", "--format=%s", "main"}), "Green (#2)");
}

TEST_F(Writes, ADirectMergeTheHostLeavesOpenIsAGateFailure) {
  host::ChangeRequest change = open(request());
  gh.script({"pr", "merge", "1", "--repo", "octo/demo", "--squash"}, 0, "");
  auto r = host->merge_change(change.number, MergePolicy::ChangeDirect, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::GateFailed);
  EXPECT_EQ(r.error().message(), "the host accepted the merge of 1 but reports it unmerged");
  EXPECT_EQ(r.error().exit_code(), 1);
  // A blocked change is refused by gh itself.
  gh.clear_scripts();
  repo().find("pulls")->as_array()[0].set("blocked", Value(true));
  gh.save();
  EXPECT_NE(host->merge_change("1", MergePolicy::ChangeDirect, "").error().message().find("is not mergeable"),
            std::string::npos);
}

TEST_F(Writes, MarkReady) {
  host::ChangeRequest change = open({"feature", "main", "Draft", std::nullopt, {}, true});
  ASSERT_TRUE(host->mark_ready(change.number).ok());
  EXPECT_FALSE(*host->is_draft(change.number));
  // Already ready: gh says so on standard error and succeeds.
  EXPECT_TRUE(host->mark_ready(change.number).ok());
  EXPECT_NE(host->mark_ready("9").error().message().find("Could not resolve to a PullRequest"), std::string::npos);
}

TEST_F(Writes, ReplaceBodyHandsAFileToGhAndRemovesIt) {
  test_support::TempDir tmp{"korvel-tmp"};
  env.set("TMPDIR", tmp.path().string());
  host::ChangeRequest change = open(request());
  gh.clear_calls();
  ASSERT_TRUE(host->replace_body(change.number, std::string("New title"), "new\nbody @not-a-file").ok());
  Value pull = gh.pull("octo/demo", 1);
  EXPECT_EQ(pull.find("body")->as_string(), "new\nbody @not-a-file");
  EXPECT_EQ(pull.find("title")->as_string(), "New title");
  auto call = gh.calls().at(0);
  ASSERT_EQ(call.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(call.begin(), call.begin() + 5),
            (std::vector<std::string>{"api", "repos/octo/demo/pulls/1", "--method", "PATCH", "-F"}));
  EXPECT_EQ(call[5].rfind("body=@" + tmp.path().string() + "/", 0), 0u) << call[5];
  EXPECT_EQ(call[5].substr(call[5].size() - 8), "/body.md");
  EXPECT_EQ(std::vector<std::string>(call.begin() + 6, call.end()), (std::vector<std::string>{"-f", "title=New title"}));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));

  ASSERT_TRUE(host->replace_body(change.number, std::nullopt, "").ok());
  EXPECT_EQ(gh.pull("octo/demo", 1).find("body")->as_string(), "");
  EXPECT_EQ(gh.calls().back().size(), 6u);

  auto failed = host->replace_body("9", std::nullopt, "x");
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("failed: gh: Not Found (HTTP 404)"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  EXPECT_EQ(host->replace_body("1/merge", std::nullopt, "x").error().message(), "\"1/merge\" is not a pull request number");

  env.set("TMPDIR", (tmp.path() / "missing").string());
  EXPECT_EQ(host->replace_body("1", std::nullopt, "x").error().message().rfind(
                "could not create a scratch directory to hand the body of 1 to gh: ", 0),
            0u);
}

TEST_F(Writes, RetargetAndReopenReadTheAnswerBack) {
  test_support::git(fixture.work, {"push", "-q", "origin", "main:release"});
  host::ChangeRequest change = open(request());
  gh.clear_calls();
  auto moved = host->retarget_change("001", "release", std::string("moved"));
  ASSERT_TRUE(moved.ok()) << moved.error().fmt();
  EXPECT_EQ(*moved, (host::ReadCost{0, 1}));
  EXPECT_EQ(gh.calls(), (Calls{{"api", "repos/octo/demo/pulls/1", "--method", "PATCH", "-f", "base=release", "-f",
                                "body=moved"}}));
  EXPECT_EQ(gh.pull("octo/demo", 1).find("base")->as_string(), "release");

  const std::vector<std::string> patch = {"api", "repos/octo/demo/pulls/1", "--method", "PATCH", "-f", "base=main"};
  gh.script(patch, 0, R"({"base":{"ref":"release"}})");
  EXPECT_EQ(host->retarget_change("1", "main", std::nullopt).error().message(),
            "GitHub accepted moving pull request 1 of octo/demo onto \"main\" and answered its base as "
            "Some(\"release\")");
  gh.clear_scripts();
  gh.script(patch, 0, R"({"number":1})");
  EXPECT_EQ(host->retarget_change("1", "main", std::nullopt).error().message(),
            "GitHub accepted moving pull request 1 of octo/demo onto \"main\" and answered its base as None");

  gh.clear_scripts();
  repo().find("pulls")->as_array()[0].set("state", Value("CLOSED"));
  gh.save();
  EXPECT_EQ(*host->reopen_change("1"), (host::ReadCost{0, 1}));
  EXPECT_EQ(gh.pull("octo/demo", 1).find("state")->as_string(), "OPEN");
  gh.script({"api", "repos/octo/demo/pulls/1", "--method", "PATCH", "-f", "state=open"}, 0, R"({"state":"closed"})");
  EXPECT_EQ(host->reopen_change("1").error().message(),
            "GitHub accepted reopening pull request 1 of octo/demo and answered its state as Some(\"closed\")");
}

}  // namespace
}  // namespace korvel::testing
