/*
 * Covers reading the standings of change requests from a host, first in parts and then as a whole.
 * The parts are plain functions: one checks that the answers line up with the questions, one
 * validates a branch name and names it in the error, and one turns a host's standing into the
 * recorded form. The later tests run the full read against a registry in a temporary KORVEL_HOME,
 * with a factory that counts how often a host is opened, and look at which files the read leaves
 * behind.
 */
#include "standings/standings.hpp"

#include <gtest/gtest.h>

#include "ids/ids.hpp"
#include "publish/watch_world.hpp"
#include "registry/store.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"
#include "url/url.hpp"

namespace korvel::standings {
namespace {

// Fills in a minimal standing. The parse result is dereferenced unchecked, so the address must be
// a URL that parses, which holds for the issues address below too.
host::ChangeStanding host_standing(const std::string& address) {
  host::ChangeStanding s;
  s.url = *url::parse(address);
  s.base = "main";
  s.head_branch = "topic";
  s.head = "abc";
  return s;
}

TEST(CheckAnswerOrder, OneStandingPerUrlInTheOrderAsked) {
  const std::string a = "https://github.com/o/n/pull/1", b = "https://github.com/o/n/pull/2";
  struct Case {
    const char* what;
    std::vector<std::string> asked;
    std::vector<std::string> answered;
    bool accepted;
  };
  // Answers are matched to questions by position. A URL asked twice therefore needs two answers,
  // and {b, a} is refused for {a, b} although both were answered. URLs are compared in parsed
  // form, which makes GitHub.com and github.com equal.
  const std::vector<Case> cases = {
      {"same order", {a, b}, {a, b}, true},
      {"one asked twice", {a, a}, {a, a}, true},
      {"nothing asked", {}, {}, true},
      {"swapped", {a, b}, {b, a}, false},
      {"one missing", {a, b}, {a}, false},
      {"one more", {a}, {a, b}, false},
      {"another spelling of the same URL", {a}, {"https://GitHub.com/o/n/pull/1"}, true},
      {"not a change request's URL", {a}, {"https://github.com/o/n/issues/1"}, false},
  };
  for (const auto& c : cases) {
    std::vector<host::ChangeStanding> answered;
    for (const auto& u : c.answered) answered.push_back(host_standing(u));
    auto r = check_answer_order(c.asked, answered);
    EXPECT_EQ(r.ok(), c.accepted) << c.what;
    if (!r.ok()) {
      // One message serves wrong counts and wrong order alike; the swapped case reads "about 2
      // change request(s) where 2 were asked about".
      EXPECT_EQ(r.error().message(), "the host answered about " + std::to_string(c.answered.size()) +
                                         " change request(s) where " + std::to_string(c.asked.size()) +
                                         " were asked about, or not in the order asked, so which standing is which "
                                         "cannot be read")
          << c.what;
    }
  }
}

TEST(LabelledBranchName, NamesTheLabelAndQuotesTheName) {
  EXPECT_EQ(*labelled_branch_name("feature/x", "the root"), "feature/x");
  auto bad = labelled_branch_name("a \"b\"", "the base");
  ASSERT_FALSE(bad.ok());
  // The label goes in front of the name, and quotes inside the name are escaped, so the reader can
  // tell where the name ends.
  EXPECT_EQ(bad.error().fmt(), "invalid input: the base is \"a \\\"b\\\"\" is a name git would not accept");
  EXPECT_FALSE(labelled_branch_name("", "the root").ok());
  // Git would take a name with a leading dash for an option.
  EXPECT_FALSE(labelled_branch_name("-x", "the root").ok());
}

TEST(StandingOf, WritesTheUrlAndJudgesTheRequiredChecks) {
  host::ChangeStanding s = host_standing("https://github.com/o/n/pull/7");
  // The third value comes back as landing, and the empty last one as a missing merged_at.
  s.state = host::standings::github::StandingMerged{"main", "m1", true, std::nullopt};
  host::HostCheck failed;
  failed.name = "build";
  failed.status = "completed";
  failed.conclusion = "failure";
  s.checks = {failed};
  // Two checks are required but the host reported just build, which failed. The verdict is failed
  // and names build alone: lint, which never reported, is not listed as a failure.
  s.required = host::standings::github::RequiredChecks::declared({"build", "lint"});
  const ChangeStanding out = standing_of(s);
  EXPECT_EQ(out.url, "https://github.com/o/n/pull/7");
  const auto* merged = std::get_if<records::StandingMerged>(&out.state);
  ASSERT_NE(merged, nullptr);
  EXPECT_TRUE(merged->landing);
  EXPECT_FALSE(merged->merged_at.has_value());
  const auto* checks = std::get_if<records::ChecksFailed>(&out.checks);
  ASSERT_NE(checks, nullptr);
  EXPECT_EQ(checks->failed, std::vector<std::string>{"build"});
}

}  // namespace
}  // namespace korvel::standings

namespace korvel::standings {
namespace {

class FactoryOfScriptedHosts final : public host::HostFactory {
 public:
  // Mutable because open_host is const in the interface and still has to count.
  mutable int opened = 0;
  Result<std::unique_ptr<host::RemoteHost>> open_host(const std::string&) const override {
    ++opened;
    return std::unique_ptr<host::RemoteHost>(std::make_unique<test_support::ScriptedHost>());
  }
};

class ReadStandingsCore : public ::testing::Test {
 protected:
  // Registers the repository and its checkout. The members below are already constructed when
  // SetUp runs, so KORVEL_HOME points at the temporary directory and the update lands there.
  void SetUp() override {
    ASSERT_TRUE(registry::update([&](registry::Registry& r) -> Result<void> {
                  r.identities["github.com/o/n"] = registry::Identity{"https://github.com/o/n.git", "<no-op>"};
                  r.checkouts["n"] = registry::Checkout{repo.work.string(), "github.com/o/n"};
                  return ok();
                }).ok());
  }
  // The read has a stream of its own for each repository, named by the short id of the identity.
  std::filesystem::path stream_file() const {
    return home.path() / "streams" / ("standings-" + ids::short_id("github.com/o/n") + ".ndjson");
  }
  test_support::TempDir home{"korvel-home"};
  test_support::ScopedEnv env{"KORVEL_HOME", home.path().string()};
  test_support::RepoFixture repo{false};
  FactoryOfScriptedHosts hosts;
};

TEST_F(ReadStandingsCore, NoChangeAsksNothingAndStillRecordsTheRead) {
  // With no changes to ask about, both the standings and the cost stay empty, yet the event is
  // still written, with count 0.
  auto answer = read_standings(hosts, "github.com/o/n", "main", {});
  ASSERT_TRUE(answer.ok()) << answer.error().fmt();
  EXPECT_TRUE(answer->standings.empty());
  EXPECT_EQ(answer->cost, HostCost{});
  const std::string text = test_support::read_file(stream_file());
  EXPECT_NE(text.find(R"("kind":"change-standings-read")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("payload":{"repo":"github.com/o/n","count":0,"landed":[],"cost":{"graphql_points":0,"rest_requests":0}})"),
            std::string::npos)
      << text;
}

TEST_F(ReadStandingsCore, AHostErrorWritesNothing) {
  auto answer = read_standings(hosts, "github.com/o/n", "main", {{"https://github.com/o/n/pull/3", std::nullopt}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind(), ErrorKind::NotImplemented);
  // Neither the event nor a head record may exist after a failed read, so nothing can be written
  // before the host has answered.
  EXPECT_FALSE(std::filesystem::exists(stream_file()));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "change-heads"));
  // A repository that is not on a GitHub host is refused before any host is opened.
  hosts.opened = 0;
  EXPECT_FALSE(read_standings(hosts, "nowhere", "main", {}).ok());
  EXPECT_EQ(hosts.opened, 0);
}

}  // namespace
}  // namespace korvel::standings
