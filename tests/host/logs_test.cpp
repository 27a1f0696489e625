// Check logs through gh's own commands or the Actions API, stored as artifacts.

#include "stream/artifact.hpp"
#include "world.hpp"

namespace korvel::testing {
namespace {

using records::Value;

const std::string kUrl = "https://github.com/octo/demo/pull/7";

class Logs : public HostWorld {
 protected:
  // The pull's checks serve the gh pr checks route and the runs serve the Actions route. Two jobs
  // share the name "build" so that a test can tell which one was picked, and the first log holds a
  // secret value to be removed.
  void SetUp() override {
    HostWorld::SetUp();
    add_pull(R"({"number": 7, "state": "OPEN", "head": "f", "base": "main", "head_oid": "abc123",
                 "checks": [{"name": "build", "link": "https://github.com/octo/demo/actions/runs/1/job/11"},
                            {"name": "ext", "link": "https://ci.test/x"}]})");
    repo().set("runs", json(R"([{"id": 1, "head_sha": "abc123", "status": "completed", "jobs": [
      {"id": 11, "name": "build", "status": "completed", "log": "step 1\nFOO_TOKEN=s3cr3t-value\n"},
      {"id": 12, "name": "build", "status": "completed", "log": "second build\n"}]}])"));
    gh.save();
  }
  // Returns the stored text of a log so that tests can compare it. EXPECT does not end the
  // function, so the early return is needed to avoid reading a reference that does not exist.
  std::string stored(const Result<journal::ArtifactRef>& ref) {
    EXPECT_TRUE(ref.ok()) << ref.error().fmt();
    if (!ref.ok()) return {};
    EXPECT_EQ(ref->kind, "log");
    return *stream::read_artifact(ref->id);
  }
  // Builds the outer sentence that check_log puts around a failure. The refusal of an empty name
  // is the exception and comes without it.
  std::string wrapped(const std::string& name, const std::string& inner) {
    return "the host could not produce a log for check " + text::quoted(name) + " on " + kUrl + ": " + inner;
  }
};

// The job number 11 is taken from the link that pr checks gives for "build" and passed to run
// view. The log is cleaned before it is stored.
TEST_F(Logs, ThroughGhPrChecksAndRunView) {
  // The variable must be set before the log is read, because its value is what has to be missing
  // from the artifact.
  test_support::ScopedEnv secret("FOO_TOKEN", "s3cr3t-value");
  std::string log = stored(host->check_log(change(), "build"));
  EXPECT_EQ(log.rfind("step 1\n", 0), 0u);
  EXPECT_EQ(log.find("s3cr3t-value"), std::string::npos) << log;
  EXPECT_EQ(gh.calls(), (Calls{{"pr", "checks", "7", "--repo", "octo/demo", "--json", "name,link"},
                               {"run", "view", "--repo", "octo/demo", "--log", "--job", "11", "--allow-escape-sequences"}}));
}

// This route has no link to follow and searches the jobs of the head commit by name, so job 11 is
// chosen before job 12. The comparison is case-sensitive, and "Build" finds nothing.
TEST_F(Logs, ThroughTheActionsApiTheFirstJobOfTheNameWins) {
  env.set("KORVEL_CHECK_SOURCE", "actions");
  EXPECT_EQ(stored(host->check_log(change(), "build")).rfind("step 1", 0), 0u);
  EXPECT_EQ(gh.calls().back(),
            (std::vector<std::string>{"api", "repos/octo/demo/actions/jobs/11/logs", "--allow-escape-sequences"}));
  EXPECT_EQ(host->check_log(change(), "Build").error().message(),
            wrapped("Build", "invalid input: GitHub Actions reports no job named \"Build\" on the head commit of " + kUrl));
}

// The invalid setting proves the order of the checks: an empty name is refused before the setting
// is read, and the same setting then fails a request that has a name.
TEST_F(Logs, AnEmptyNameAsksNothing) {
  env.set("KORVEL_CHECK_SOURCE", "bogus");
  EXPECT_EQ(host->check_log(change(), "").error().message(),
            "korvel will not ask for the log of a check with no name on " + kUrl +
                ": every check the host reports is named, so an empty name matches none of them. This build refused "
                "the request; the host was not asked.");
  EXPECT_TRUE(gh.calls().empty());
  EXPECT_EQ(host->check_log(change(), "build").error().message().rfind(wrapped("build", "invalid input: KORVEL_CHECK_SOURCE names"), 0),
            0u);
}

// The job number must be the digits after /job/ at the very end of the link, so a trailing query
// or an empty number gives no job. A link that is not text is reported like a check that was not
// found.
TEST_F(Logs, LinksAndAnswersThatNameNoJob) {
  const std::vector<std::string> checks = {"pr", "checks", "7", "--repo", "octo/demo", "--json", "name,link"};
  struct Case {
    const char* name;
    int exit;
    std::string out, err, check, error;
  } cases[] = {
      {"names compared exactly", 0, R"([{"name":"Build","link":"https://x/job/1"}])", "", "build",
       "the host reports no job for check \"build\" on " + kUrl},
      {"link not a text", 0, R"([{"name":"build","link":null}])", "", "build",
       "the host reports no job for check \"build\" on " + kUrl},
      {"no job in the link", 0, R"([{"name":"ext","link":"https://ci.test/x"}])", "", "ext",
       "the host says check \"ext\" ran at \"https://ci.test/x\", which names no job this build can ask for a log"},
      {"query after the job", 0, R"([{"name":"b","link":"https://x/job/123?pr=4"}])", "", "b",
       "the host says check \"b\" ran at \"https://x/job/123?pr=4\", which names no job this build can ask for a log"},
      {"nothing after the job", 0, R"([{"name":"b","link":"https://x/job/"}])", "", "b",
       "the host says check \"b\" ran at \"https://x/job/\", which names no job this build can ask for a log"},
      {"not a list", 0, R"({"name":"b"})", "", "b",
       "gh pr checks returned a non-list of checks on " + kUrl +
           R"(, so where check "b" ran cannot be read from it: {"name":"b"})"},
      {"gh fails", 1, "", "no checks reported on the 'f' branch\n", "b",
       "gh pr checks would not say where check \"b\" on " + kUrl + " ran: no checks reported on the 'f' branch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gh.clear_scripts();
    gh.script(checks, c.exit, c.out, c.err);
    // The whole message is compared, including the "invalid input: " that the inner error gains
    // when it is wrapped.
    EXPECT_EQ(host->check_log(change(), c.check).error().message(), wrapped(c.check, "invalid input: " + c.error));
  }
  gh.clear_scripts();
  // Exit 8 still delivers the list. No job in the fixture is called "b", so getting the second log
  // shows that the job number came from the link.
  gh.script(checks, 8, R"([{"name":"b","link":"https://github.com/octo/demo/actions/runs/1/job/12"}])");
  EXPECT_EQ(stored(host->check_log(change(), "b")), "second build\n");
}

// An old gh rejects --allow-escape-sequences, and the log is then fetched again without it.
TEST_F(Logs, AnOldGhGivesTheLogAfterOneRerunButNoPrChecksJson) {
  gh.set("old_gh", Value(true));
  env.set("KORVEL_CHECK_SOURCE", "actions");
  EXPECT_EQ(stored(host->check_log(change(), "build")).rfind("step 1", 0), 0u);
  auto calls = gh.calls();
  // The last two calls are the refused attempt and its repetition, in that order.
  EXPECT_EQ(calls[calls.size() - 2],
            (std::vector<std::string>{"api", "repos/octo/demo/actions/jobs/11/logs", "--allow-escape-sequences"}));
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"api", "repos/octo/demo/actions/jobs/11/logs"}));
  // The other source has no such second try: without JSON from pr checks there is no link to take
  // a job from.
  env.set("KORVEL_CHECK_SOURCE", "status-checks");
  EXPECT_NE(host->check_log(change(), "build").error().message().find("korvel needs gh 2.50 or later"),
            std::string::npos);
}

// With no source set, a token refusal from pr checks leads to the Actions API, which finds the job
// by name.
TEST_F(Logs, AFineGrainedTokenReadsTheActionsLog) {
  const std::vector<std::string> checks = {"pr", "checks", "7", "--repo", "octo/demo", "--json", "name,link"};
  const std::string refusal =
      "GraphQL: Resource not accessible by personal access token (repository.pullRequest.statusCheckRollup)\n";
  gh.script(checks, 1, "", refusal);
  EXPECT_EQ(stored(host->check_log(change(), "build")).rfind("step 1", 0), 0u);
  // No job is called "absent", so the second source fails as well and the error quotes both
  // answers, the pr checks one first.
  auto failed = host->check_log(change(), "absent");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            wrapped("absent",
                    "invalid input: neither of GitHub's check sources would produce the log of check \"absent\" on " +
                        kUrl +
                        ": gh pr checks answered invalid input: gh pr checks would not say where check \"absent\" on " +
                        kUrl +
                        " ran: GraphQL: Resource not accessible by personal access token "
                        "(repository.pullRequest.statusCheckRollup), and the Actions API answered invalid input: "
                        "GitHub Actions reports no job named \"absent\" on the head commit of " +
                        kUrl));
}

}  // namespace
}  // namespace korvel::testing
