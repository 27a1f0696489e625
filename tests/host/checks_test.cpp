// The checks of a change request from either source, and the setting that chooses one.

#include "world.hpp"

namespace korvel::testing {
namespace {

using records::Value;
using host::CheckSourceKind;

// Expected messages are built from this URL, so it has to agree with the octo/demo repository and
// the pull number 7 that the fixture sets up.
const std::string kUrl = "https://github.com/octo/demo/pull/7";

class Checks : public HostWorld {
 protected:
  // The base set-up runs first because add_pull writes into the state it prepares. The head_oid
  // abc123 ties the tests together: it is the commit expected on rollup checks and the head_sha
  // that the Actions runs must carry to be found.
  void SetUp() override {
    HostWorld::SetUp();
    add_pull(R"({"number": 7, "state": "OPEN", "head": "f", "base": "main", "head_oid": "abc123"})");
  }
  // Returns a reference into the double's own state, so edits through it change what gh will
  // answer. Index 0 relies on SetUp having added the pull, and the tests follow such edits with
  // gh.save().
  Value& pull() { return repo().find("pulls")->as_array()[0]; }
  // Sets the two halves of a rollup read separately: `list` feeds gh pr view and `checks` feeds gh
  // pr checks, which says what is required. With the default empty `checks`, nothing is reported
  // as required.
  void rollup(const std::string& list, const std::string& checks = "[]") {
    pull().set("rollup", json(list));
    pull().set("checks", json(checks));
    gh.save();
  }
  // Prepares the same pull for the Actions source. The run is matched by head_sha and the rule by
  // the base branch main, whose required context "build" equals the name of the first job but not
  // of "docs".
  void actions_jobs() {
    repo().set("runs", json(R"([{"id": 1, "head_sha": "abc123", "status": "completed", "jobs": [
      {"id": 11, "name": "build", "status": "completed", "conclusion": "failure", "log": "boom\n"},
      {"id": 12, "name": "docs", "status": "completed", "conclusion": "success", "log": "ok\n"}]}])"));
    repo().set("rules", json(R"({"main": [{"type":"required_status_checks","parameters":{
      "strict_required_status_checks_policy":false,"required_status_checks":[{"context":"build"}]}}]})"));
    gh.save();
  }
};

// The value is trimmed and lower-cased before it is compared, so " Actions " selects Actions, and
// a blank value counts as unset. The refusal quotes the normalized form: "Rollup" is reported as
// "rollup".
TEST_F(Checks, TheSettingChoosesTheSource) {
  using host::CheckSource;
  struct Case {
    // An empty optional removes the variable, which differs from setting it to blanks, though both
    // must give Auto.
    std::optional<std::string> value;
    // An empty optional means the value must be refused.
    std::optional<CheckSource> want;
  } cases[] = {{std::nullopt, CheckSource::Auto},         {"  ", CheckSource::Auto},
               {"auto", CheckSource::Auto},               {" Actions ", CheckSource::Actions},
               {"STATUS-CHECKS", CheckSource::StatusChecks}, {"Rollup", std::nullopt}};
  for (const auto& c : cases) {
    env.set("KORVEL_CHECK_SOURCE", c.value);
    auto r = host::check_source();
    if (c.want) {
      EXPECT_EQ(*r, *c.want) << c.value.value_or("<unset>");
    } else {
      EXPECT_EQ(r.error().message(),
                "KORVEL_CHECK_SOURCE names \"rollup\", which is not a check source this build can read: it must be "
                "\"auto\", \"status-checks\", or \"actions\"");
    }
  }
  // A bad setting has to stop the read before gh is started, hence the check below that no call
  // was recorded.
  env.set("KORVEL_CHECK_SOURCE", "nope");
  EXPECT_EQ(host->change_checks(change()).error().kind(), ErrorKind::InvalidInput);
  EXPECT_TRUE(gh.calls().empty());
}

// Covers both entry shapes of one rollup. A CheckRun carries status and conclusion separately,
// while a StatusContext has a single state that must be split into the two. An entry without
// __typename is read as a check run.
TEST_F(Checks, RollupEntriesBecomeChecks) {
  // The order of these entries matters, since the assertions below address the results by index.
  // The second argument marks build and ci/err as required and lists lint without the mark, so
  // being listed is not enough to be required.
  rollup(R"([
    {"__typename":"CheckRun","name":"build","status":"COMPLETED","conclusion":"SUCCESS",
     "detailsUrl":"https://github.com/octo/demo/actions/runs/1/job/11","startedAt":"2026-01-01T00:00:00Z",
     "completedAt":"2026-01-01T00:01:00Z"},
    {"__typename":"CheckRun","context":"lint","status":"in_progress","conclusion":"","detailsUrl":"::",
     "startedAt":"0001-01-01T00:00:00Z"},
    {"name":"untyped","status":"queued"},
    {"__typename":"StatusContext","context":"ci/ext","state":"expected","targetUrl":"https://ci.test/1"},
    {"__typename":"StatusContext","context":"ci/err","state":"ERROR"},
    {"__typename":"StatusContext","context":"ci/ok","state":"success","startedAt":"2026-01-02T00:00:00Z"}])",
         R"([{"name":"build","required":true},{"name":"ci/err","required":true},{"name":"lint"}])");
  auto r = host->change_checks(change());
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_EQ(r->sources, (std::set<CheckSourceKind>{CheckSourceKind::StatusChecks}));
  ASSERT_EQ(r->checks.size(), 6u);
  const auto& build = r->checks[0];
  EXPECT_EQ(build.name, "build");
  EXPECT_EQ(build.status, "completed");
  EXPECT_EQ(build.conclusion, "success");
  // The entries hold no commit, so this value can come only from the headRefOid answered beside
  // them.
  EXPECT_EQ(build.commit, "abc123");
  EXPECT_EQ(build.completed_at, "2026-01-01T00:01:00Z");
  EXPECT_TRUE(build.required);
  // The name is taken from `context` because this run has no `name`. An empty conclusion, a
  // details link that is no URL and the year-1 start time all become absent values instead of
  // failing the read.
  const auto& lint = r->checks[1];
  EXPECT_EQ(lint.name, "lint");
  EXPECT_EQ(lint.status, "in_progress");
  EXPECT_EQ(lint.conclusion, std::nullopt);
  EXPECT_EQ(lint.details_url, std::nullopt);
  EXPECT_EQ(lint.started_at, std::nullopt);
  EXPECT_FALSE(lint.required);
  EXPECT_EQ(r->checks[2].status, "queued");
  // EXPECTED is an unfinished state like PENDING, so it gives status "pending" and no conclusion.
  EXPECT_EQ(r->checks[3].status, "pending");
  EXPECT_EQ(r->checks[3].conclusion, std::nullopt);
  EXPECT_EQ(r->checks[3].details_url->href(), "https://ci.test/1");
  // A finished state gives "completed" and becomes the conclusion in lower case: ERROR turns into
  // completed with "error".
  EXPECT_EQ(r->checks[4].status, "completed");
  EXPECT_EQ(r->checks[4].conclusion, "error");
  EXPECT_TRUE(r->checks[4].required);
  EXPECT_EQ(r->checks[5].conclusion, "success");
  // The entry has only a startedAt, and a finished status does not borrow that time as its
  // completion time.
  EXPECT_EQ(r->checks[5].completed_at, std::nullopt);
  // The exact list pins the order and the number of commands: one view for the entries, then one
  // query for the required names, however many entries there are.
  EXPECT_EQ(gh.calls(), (Calls{{"pr", "view", "7", "--repo", "octo/demo", "--json", "headRefOid,statusCheckRollup"},
                               {"pr", "checks", "7", "--repo", "octo/demo", "--required", "--json", "name"}}));
}

// With no entries there is nothing to mark as required, so the second gh command is skipped. A
// null rollup is treated as an empty list, unlike a missing key, which is an error.
TEST_F(Checks, EmptyRollupsAskNothingMore) {
  for (std::string empty : {"null", "[]"}) {
    // Cleared per round so that the count of one below belongs to this round alone.
    gh.clear_calls();
    rollup(empty);
    auto r = host->change_checks(change());
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    EXPECT_TRUE(r->checks.empty());
    // The source is recorded even with no checks, which tells "read and found empty" from "not
    // read".
    EXPECT_EQ(r->sources, (std::set<CheckSourceKind>{CheckSourceKind::StatusChecks}));
    EXPECT_EQ(gh.calls().size(), 1u);
  }
}

// gh exits with 0 in each case, so the failure must come from reading the answer. An unreadable
// entry fails the whole read rather than being dropped, because a shortened list would look
// complete.
TEST_F(Checks, RollupAnswersThatCannotBeRead) {
  const std::vector<std::string> view = {"pr", "view", "7", "--repo", "octo/demo", "--json",
                                         "headRefOid,statusCheckRollup"};
  struct Case {
    const char* name;
    // `error` is the start of the message, not all of it: texts ending in "with no context: "
    // leave out the echoed entry that follows.
    std::string answer, error;
  } cases[] = {
      {"no rollup key", R"({"headRefOid":"abc"})", "gh pr view reported no checks at all on " + kUrl},
      {"rollup object", R"({"statusCheckRollup":{"a":1}})", R"(gh pr view returned a non-list rollup: {"a":1})"},
      {"head not hex", R"({"headRefOid":"xyz","statusCheckRollup":[]})", "gh reported \"xyz\" as the headRefOid"},
      {"state outside the table", R"({"statusCheckRollup":[{"__typename":"StatusContext","context":"c","state":"STALE"}]})",
       "gh pr view reports commit status \"c\" on " + kUrl +
           " as \"STALE\", which is none of PENDING, EXPECTED, SUCCESS, FAILURE or ERROR, so where it stands cannot be "
           "read"},
      {"status context without context", R"({"statusCheckRollup":[{"__typename":"StatusContext","state":"SUCCESS"}]})",
       "gh pr view returned a commit status on " + kUrl + " with no context: "},
      {"status context without state", R"({"statusCheckRollup":[{"__typename":"StatusContext","context":"c"}]})",
       "gh pr view returned a commit status on " + kUrl + " with no state: "},
      {"check run without a name", R"({"statusCheckRollup":[{"status":"queued"}]})",
       "gh pr view returned a check on " + kUrl + R"( with no context: {"status":"queued"})"},
      {"check run without status", R"({"statusCheckRollup":[{"name":"b"}]})",
       "gh pr view returned a check on " + kUrl + R"( with no status: {"name":"b"})"},
  };
  pull().set("checks", json(R"([{"name":"b","required":true}])"));
  gh.save();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier scripts are removed so that the answer of one case cannot serve the next.
    gh.clear_scripts();
    gh.script(view, 0, c.answer);
    auto r = host->change_checks(change());
    ASSERT_FALSE(r.ok());
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with the expected text.
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
  }
}

// gh exits with 1 for several different situations, so the text on stderr decides. "no required
// checks reported" is an answer and gives false, while "no checks reported" and other failures
// leave the question open and must be errors. Exit 8, which gh uses for pending checks, still
// comes with a usable list.
TEST_F(Checks, RequiredNamesFromGhPrChecks) {
  const std::vector<std::string> required = {"pr", "checks", "7", "--repo", "octo/demo", "--required", "--json", "name"};
  // The rollup needs at least one entry, otherwise gh pr checks would not be asked and the
  // scripted answers would go unused.
  rollup(R"([{"name":"build","status":"completed","conclusion":"success"}])", R"([{"name":"build","required":true}])");
  struct Case {
    const char* name;
    int exit;
    std::string out, err;
    std::optional<bool> required;  // none: the read fails with `error`
    std::string error;
  } cases[] = {
      {"exit 8 is read like 0", 8, R"([{"name":"build"}])", "", true, ""},
      {"no required checks", 1, " \n", "no required checks reported on the 'f' branch\n", false, ""},
      {"no checks yet", 1, "", "no checks reported on the 'f' branch\n", std::nullopt,
       "the host reports no check at all yet on the head of " + kUrl +
           " (no checks reported on the 'f' branch), which is not the same as a repository that declares none "
           "required — it is what a head pushed moments ago looks like — so whether anything blocks the merge cannot "
           "be read from it"},
      {"other failure", 1, "", "HTTP 502\n", std::nullopt,
       "gh pr checks --required answered about " + kUrl +
           " with HTTP 502, so a check it reported does not say whether it blocks the merge"},
      {"not a list", 0, R"({"name":"build"})", "", std::nullopt,
       "gh pr checks --required answered about " + kUrl +
           R"( with {"name":"build"}, so a check it reported does not say whether it blocks the merge)"},
      {"element without a name", 0, R"([{"name":""}])", "", std::nullopt,
       "gh pr checks --required answered about " + kUrl +
           R"( with {"name":""}, so a check it reported does not say whether it blocks the merge)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gh.clear_scripts();
    gh.script(required, c.exit, c.out, c.err);
    auto r = host->change_checks(change());
    if (c.required) {
      ASSERT_TRUE(r.ok()) << r.error().fmt();
      // at(0) is the single "build" entry of the rollup, so this tests whether its name was found
      // among the required ones.
      EXPECT_EQ(r->checks.at(0).required, *c.required);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // The double as it stands: no required check among the checks gives gh's own text.
  gh.clear_scripts();
  // Replaces the required "build" with one that lacks the mark, so the double itself now gives the
  // answer that was scripted above.
  pull().set("checks", json(R"([{"name":"build"}])"));
  gh.save();
  EXPECT_FALSE(host->change_checks(change())->checks.at(0).required);
}

// The view still works on the old gh, and the failure comes from pr checks refusing --json. The
// queued entry is needed to reach that second command. The message joins gh's own complaint, the
// version needed and the version found.
TEST_F(Checks, AGhOlderThanTwoFiftyIsNamedWithTheFloor) {
  gh.set("old_gh", Value(true));
  rollup(R"([{"name":"build","status":"queued"}])", R"([{"name":"build","required":true}])");
  auto r = host->change_checks(change());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "gh pr checks 7 --repo octo/demo --required --json name failed: unknown flag: --json; korvel needs gh "
            "2.50 or later, the first release whose pr checks answers in JSON, and the gh it ran is gh version 2.23.0 "
            "(2024-01-01); install a newer gh or point KORVEL_GH at one");
}

// Job listings do not say what blocks a merge, so the required names are read from the rules of
// the base branch and matched to job names. That second read is why BranchRules appears among the
// sources.
TEST_F(Checks, ActionsSourceMarksRequiredJobsFromTheRulesets) {
  actions_jobs();
  env.set("KORVEL_CHECK_SOURCE", "actions");
  auto r = host->change_checks(change());
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_EQ(r->sources, (std::set<CheckSourceKind>{CheckSourceKind::Actions, CheckSourceKind::BranchRules}));
  ASSERT_EQ(r->checks.size(), 2u);
  EXPECT_TRUE(r->checks[0].required);
  EXPECT_FALSE(r->checks[1].required);
  EXPECT_EQ(r->checks[0].conclusion, "failure");

  // With no runs there are no jobs to mark, so the rules are not fetched and BranchRules must drop
  // out of the sources.
  repo().set("runs", Value::array());
  gh.save();
  gh.clear_calls();
  r = host->change_checks(change());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->checks.empty());
  EXPECT_EQ(r->sources, (std::set<CheckSourceKind>{CheckSourceKind::Actions}));
  // For an api call, word 1 is the request path, so this shows that no rules path was requested.
  for (const auto& call : gh.calls()) EXPECT_EQ(call[1].find("/rules/"), std::string::npos);
}

// In the default Auto mode a rollup refused for lack of token access is replaced by the Actions
// source, and the result names the sources that answered.
TEST_F(Checks, AFineGrainedTokenFallsBackToActions) {
  gh.set("token", Value("fine-grained"));
  actions_jobs();
  auto r = host->change_checks(change());
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_EQ(r->checks.size(), 2u);
  EXPECT_EQ(r->sources, (std::set<CheckSourceKind>{CheckSourceKind::Actions, CheckSourceKind::BranchRules}));

  // Naming a source switches the fallback off: the refusal is returned although Actions could have
  // answered.
  env.set("KORVEL_CHECK_SOURCE", "status-checks");
  EXPECT_NE(host->change_checks(change()).error().message().find("Resource not accessible by personal access token"),
            std::string::npos);

  // Back to Auto, now with the Actions listing refused too. The error must carry both answers in
  // the order tried, because either refusal alone would hide that the other source was also
  // attempted.
  env.set("KORVEL_CHECK_SOURCE", std::nullopt);
  gh.script({"api", "repos/octo/demo/actions/runs?head_sha=abc123&per_page=100"}, 1, "",
            "gh: Resource not accessible by personal access token (HTTP 403)\n");
  auto both = host->change_checks(change());
  ASSERT_FALSE(both.ok());
  const std::string& m = both.error().message();
  EXPECT_EQ(m.rfind("neither of GitHub's check sources could be read for " + kUrl +
                        ", so what its checks say is unknown rather than empty. Its check rollup answered: invalid "
                        "input: gh pr view 7 --repo octo/demo --json headRefOid,statusCheckRollup failed: GraphQL: "
                        "Resource not accessible by personal access token",
                    0),
            0u)
      << m;
  EXPECT_NE(m.find(". Its Actions API answered: invalid input: gh api repos/octo/demo/actions/runs"), std::string::npos);
  EXPECT_NE(m.find("Grant this credential `Actions: Read` on octo/demo to read"), std::string::npos);
}

}  // namespace
}  // namespace korvel::testing
