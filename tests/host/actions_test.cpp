// Actions workflow runs, jobs and check suites of a change request's head.

#include "world.hpp"

namespace korvel::testing {
namespace {

using records::Value;

// Pull request 7 with head abc123 is there for each test. The helpers replace the whole list of
// runs or suites in the repository record, and gh.save() must follow before the fake gh answers
// from it.
class Actions : public HostWorld {
 protected:
  void SetUp() override {
    HostWorld::SetUp();
    add_pull(R"({"number": 7, "state": "OPEN", "head": "f", "base": "main", "head_oid": "abc123"})");
  }
  void runs(const std::string& list) {
    repo().set("runs", json(list));
    gh.save();
  }
  void suites(const std::string& list) {
    repo().set("check_suites", json(list));
    gh.save();
  }
};

TEST_F(Actions, JobsOfEveryRunInOrder) {
  runs(R"([
    {"id": 1, "head_sha": "abc123", "status": "completed", "name": "ci", "jobs": [
      {"id": 11, "name": "build", "status": "COMPLETED", "conclusion": "SUCCESS",
       "html_url": "https://github.com/octo/demo/actions/runs/1/job/11",
       "started_at": "2026-01-01T00:00:00Z", "completed_at": "0001-01-01T00:00:00Z"},
      {"id": 12, "name": "test", "status": "IN_PROGRESS", "conclusion": "", "html_url": "nope"}]},
    {"id": 2, "status": "queued", "name": "lint", "jobs": [{"id": 21, "name": "lint", "status": "queued"}]}])");
  auto jobs = host::actions_jobs("octo/demo", change());
  ASSERT_TRUE(jobs.ok()) << jobs.error().fmt();
  ASSERT_EQ(jobs->size(), 3u);
  const auto& build = (*jobs)[0];
  EXPECT_EQ(build.id, 11u);
  EXPECT_EQ(build.check.name, "build");
  EXPECT_EQ(build.check.status, "completed");
  EXPECT_EQ(build.check.conclusion, "success");
  EXPECT_EQ(build.check.commit, "abc123");
  EXPECT_EQ(build.check.details_url->href(), "https://github.com/octo/demo/actions/runs/1/job/11");
  EXPECT_EQ(build.check.started_at, "2026-01-01T00:00:00Z");
  // A time in the year 1 is a filler for no time, and is dropped instead of being reported.
  EXPECT_EQ(build.check.completed_at, std::nullopt);
  EXPECT_EQ((*jobs)[1].check.status, "in_progress");
  EXPECT_EQ((*jobs)[1].check.conclusion, std::nullopt);
  EXPECT_EQ((*jobs)[1].check.details_url, std::nullopt);
  // A job takes its commit from the run's head_sha; run 2 gives none, and the pull request's own
  // head is not filled in for it.
  EXPECT_EQ((*jobs)[2].check.commit, std::nullopt);
  // The head is asked for first, then the runs on it, then the jobs of one run at a time: four
  // calls for two runs.
  EXPECT_EQ(gh.calls(), (Calls{{"pr", "view", "7", "--repo", "octo/demo", "--json", "headRefOid"},
                               {"api", "repos/octo/demo/actions/runs?head_sha=abc123&per_page=100"},
                               {"api", "repos/octo/demo/actions/runs/1/jobs?per_page=100"},
                               {"api", "repos/octo/demo/actions/runs/2/jobs?per_page=100"}}));
}

TEST_F(Actions, ReadsThatWouldBePartialOrCannotBeReadFail) {
  const std::string url = "https://github.com/octo/demo/pull/7";
  // The rows take away fields that cannot be done without. The ids 12.5 and -1 are numbers but not
  // whole ones from zero up, so they count as missing.
  struct Case {
    const char* name;
    std::string runs;
    std::string error;
  } cases[] = {
      {"run id 12.5", R"([{"id": 12.5, "head_sha": "abc123"}])",
       "the Actions API reported a workflow run on " + url + " with no id: {\"id\":12.5,\"head_sha\":\"abc123\"}"},
      {"run id -1", R"([{"id": -1}])", "the Actions API reported a workflow run on " + url + " with no id: {\"id\":-1}"},
      {"job without id", R"([{"id": 1, "jobs": [{"name": "b", "status": "queued"}]}])",
       "the Actions API returned a job on " + url + " with no id, so its log cannot be asked for: "},
      {"job without name", R"([{"id": 1, "jobs": [{"id": 2, "name": "", "status": "queued"}]}])",
       "the Actions API returned a job on " + url + " with no name: "},
      {"job without status", R"([{"id": 1, "jobs": [{"id": 2, "name": "b"}]}])",
       "the Actions API returned a job on " + url + " with no status: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runs(c.runs);
    auto r = host::actions_jobs("octo/demo", change());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
  }
  gh.script({"api", "repos/octo/demo/actions/runs?head_sha=abc123&per_page=100"}, 0,
            R"({"total_count":1,"workflow_runs":[{"id":1,"head_sha":"main"}]})");
  EXPECT_EQ(host::actions_jobs("octo/demo", change()).error().message().rfind(
                "gh reported \"main\" as the head_sha of a check, and that is not a commit hash", 0),
            0u);
  // Without this the scripted answer would go on being given in place of the runs set next.
  gh.clear_scripts();
  runs(R"([{"id": 1, "jobs": []}, {"id": 2, "jobs": []}, {"id": 3, "jobs": []}])");
  // A total of 150 against three returned runs means the list is cut short and is refused; with a
  // total of 3 the same runs pass, and having no jobs they give an empty list.
  repo().set("total_counts", json(R"({"workflow_runs": 150})"));
  gh.save();
  EXPECT_EQ(host::actions_jobs("octo/demo", change()).error().message(),
            "the Actions API reports 150 workflow_runs on the commit abc123 and returned 3, so this build has not "
            "been shown all of them");
  repo().set("total_counts", json(R"({"workflow_runs": 3})"));
  gh.save();
  EXPECT_TRUE(host::actions_jobs("octo/demo", change())->empty());
}

TEST_F(Actions, AHeadThatIsNoCommitHashIsRefusedBeforeAnyListIsAsked) {
  for (std::string head : {"HEAD", ""}) {
    gh.clear_calls();
    // Before :: a name is looked up among namespaces and types, so host:: is the namespace
    // although host is an object here as well.
    host::ChangeRequest c = change();
    c.head = head;
    EXPECT_EQ(host->actions_runs(c).error().message(),
              text::quoted(head) + " is not a commit hash, so the checks reported against it cannot be asked for");
    EXPECT_TRUE(gh.calls().empty());
  }
  // actions_jobs asks gh for the head itself, so the bad value goes into the pull request's record
  // and not into the argument.
  repo().find("pulls")->as_array()[0].set("head_oid", Value("HEAD"));
  gh.save();
  EXPECT_EQ(host::actions_jobs("octo/demo", change()).error().message(),
            "\"HEAD\" is not a commit hash, so the checks reported against it cannot be asked for");
}

TEST_F(Actions, WhatIsStillRunningOnTheHead) {
  // Run 1 is completed, whatever the case of the word, and drops out; run 2 has an empty name and
  // is called workflow run 2; run 3 is called deploy.
  runs(R"([{"id": 1, "head_sha": "abc123", "status": "Completed", "name": "done"},
           {"id": 2, "head_sha": "abc123", "status": "in_progress", "name": ""},
           {"id": 3, "status": "queued", "name": "deploy"}])");
  // Suite 5 is queued but holds 0 check runs, so it is not counted as running; 6 has no app and
  // goes by its id, 7 by its app's name, and 8 is completed.
  suites(R"([{"id": 5, "head_sha": "abc123", "status": "queued", "latest_check_runs_count": 0},
             {"id": 6, "head_sha": "abc123", "status": "in_progress", "latest_check_runs_count": 2},
             {"id": 7, "status": "queued", "latest_check_runs_count": 1, "app": {"name": "Buildkite"}},
             {"id": 8, "status": "completed", "latest_check_runs_count": 4}])");
  auto a = host->actions_runs(change());
  ASSERT_TRUE(a.ok()) << a.error().fmt();
  EXPECT_EQ(*a, (host::ActionsActivity{"abc123", {"workflow run 2", "deploy", "check suite 6", "Buildkite"}, true}));
  EXPECT_EQ(gh.calls().back(),
            (std::vector<std::string>{"api", "repos/octo/demo/commits/abc123/check-suites?per_page=100"}));

  // Without the count a queued suite could be an empty one or real work, so the read fails instead
  // of guessing.
  suites(R"([{"id": 5, "status": "queued"}])");
  EXPECT_EQ(host->actions_runs(change()).error().message(),
            "GitHub reported a check suite on abc123, without saying how many check runs it has: "
            "{\"id\":5,\"status\":\"queued\"}");
}

TEST_F(Actions, NoRunsAndUnreadableSuites) {
  auto a = host->actions_runs(change());
  ASSERT_TRUE(a.ok()) << a.error().fmt();
  EXPECT_EQ(*a, (host::ActionsActivity{"abc123", {}, true}));

  runs(R"([{"id": 2, "status": "queued", "name": "ci"}])");
  // A refusal to show the suites still gives the runs, with the last field false; the HTTP 500
  // below fails the whole read.
  repo().set("check_suites_forbidden", Value(true));
  gh.save();
  EXPECT_EQ(*host->actions_runs(change()), (host::ActionsActivity{"abc123", {"ci"}, false}));
  gh.script({"api", "repos/octo/demo/commits/abc123/check-suites?per_page=100"}, 1, "", "gh: Server Error (HTTP 500)\n");
  EXPECT_EQ(host->actions_runs(change()).error().message(),
            "gh api repos/octo/demo/commits/abc123/check-suites?per_page=100 failed: gh: Server Error (HTTP 500)");
}

TEST_F(Actions, RecordsNamingTwoCommitsFail) {
  runs(R"([{"id": 1, "head_sha": "abc123", "status": "queued"}])");
  // The run and the suite come from two requests, and their commits are compared across both, as
  // the answer has room for one commit.
  gh.script({"api", "repos/octo/demo/commits/abc123/check-suites?per_page=100"}, 0,
            R"({"total_count":1,"check_suites":[{"id":4,"head_sha":"def456","latest_check_runs_count":1}]})");
  EXPECT_EQ(host->actions_runs(change()).error().message(),
            "GitHub answered about the work on abc123 with records naming two commits, abc123 and def456, so which one "
            "is running cannot be told");
}

}  // namespace
}  // namespace korvel::testing
