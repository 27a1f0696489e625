#include "retire/change_evidence.hpp"

#include <gtest/gtest.h>

#include "retire/scripted_host.hpp"
#include "support/fixtures.hpp"

namespace korvel::retire {
namespace {

namespace fold = records::fold;
using records::KeepReason;
using records::UnknownCause;
using test_support::git;
using test_support::RepoFixture;
using test_support::RetireHosts;

constexpr const char* kIdentity = "github.com/o/n";
constexpr const char* kUrl = "https://github.com/o/n/pull/7";

fold::Recorded opening_stream(std::optional<std::string> id = "7", std::optional<std::string> base = "main",
                              std::string url = kUrl) {
  fold::Recorded r;
  r.token = "publish-branch-feat";
  r.proofs[fold::LabelledScope{kIdentity}].opened =
      fold::Stamped<fold::Opened>{{"2026-01-01T00:00:00.000Z"}, fold::Opened{std::move(url), std::move(id), std::move(base)}};
  return r;
}

host::ChangeRequest change(const std::string& url) {
  host::ChangeRequest c;
  c.number = "7";
  c.url = *url::parse(url);
  return c;
}

struct ConsultWorld {
  RetireHosts hosts;
  std::vector<fold::Recorded> streams{opening_stream()};
  std::vector<ReportedMerge> recorded;
  ConsultScope scope() { return {kIdentity, &streams, nullptr, nullptr, EvidenceScope{}}; }
  ConsultOptions options(bool with_host = true) {
    return {with_host ? &hosts : nullptr, true,
            [this](const registry::Registry*, const ReportedMerge& m) { recorded.push_back(m); }};
  }
  HostConsultation ask(LandingFacts& facts, const ConsultOptions& o, const std::optional<HostAnswer>& known = {},
                       const std::optional<std::filesystem::path>& repository = {}, const std::string& tip = "t") {
    return change_request_evidence(scope(), "feat", facts, tip, repository, o, known);
  }
};

struct Consult : ::testing::Test, ConsultWorld {};

UnknownCause host_cause(std::string error) { return {"host-consult", kUrl, std::move(error)}; }

TEST_F(Consult, TheSituationsAndTheirAnswers) {
  const std::string head(40, 'b');
  struct Case {
    const char* what;
    std::function<void(ConsultWorld&)> arrange;
    bool with_host;
    HostAnswer answer;
    ConsultOutcome outcome;
  };
  const HostAnswer none{NotAsked{}, NotAsked{}};
  const Answered<std::optional<MergedChange>> not_merged{std::nullopt};
  const Case cases[] = {
      {"no host factory", [](ConsultWorld&) {}, false, none, KeepReason::OpenChangeRequest},
      {"no change request recorded", [](ConsultWorld& c) { c.streams.clear(); }, true, none, KeepReason::OpenChangeRequest},
      {"a recorded URL that does not parse", [](ConsultWorld& c) { c.streams = {opening_stream("7", "main", "not a url")}; },
       true, none, KeepReason::OpenChangeRequest},
      {"an id of white space only", [](ConsultWorld& c) { c.streams = {opening_stream(" \t")}; }, true, none,
       host_cause("its opening is recorded without the change request's id or base")},
      {"a base git refuses", [](ConsultWorld& c) { c.streams = {opening_stream("7", "bad..base")}; }, true, none,
       host_cause("its opening is recorded without the change request's id or base")},
      {"the host cannot be opened", [](ConsultWorld& c) { c.hosts.refuse = Error::InvalidInput("gh is not signed in"); }, true,
       none, host_cause("invalid input: gh is not signed in")},
      {"the merged question fails", [](ConsultWorld& c) { c.hosts.host->merged = Error::InvalidInput("network down"); }, true,
       HostAnswer{Failed{}, NotAsked{}}, host_cause("whether it merged: invalid input: network down")},
      {"merged",
       [head](ConsultWorld& c) { c.hosts.host->merged = std::optional<host::MergeRecord>(host::MergeRecord{"m", head}); },
       true, HostAnswer{Answered<std::optional<MergedChange>>{MergedChange{"m", head}}, NotAsked{}}, std::monostate{}},
      {"not merged, the open question fails", [](ConsultWorld& c) { c.hosts.host->open = Error::InvalidInput("timed out"); },
       true, HostAnswer{not_merged, Failed{}}, host_cause("whether it is still open: invalid input: timed out")},
      {"not merged, still open",
       [](ConsultWorld& c) { c.hosts.host->open = std::vector<host::ChangeRequest>{change(kUrl)}; }, true,
       HostAnswer{not_merged, Answered<OpenState>{OpenState::Open}}, KeepReason::OpenChangeRequest},
      {"not merged, open under another URL",
       [](ConsultWorld& c) { c.hosts.host->open = std::vector<host::ChangeRequest>{change("https://github.com/o/n/pull/8")}; },
       true, HostAnswer{not_merged, Answered<OpenState>{OpenState::NotOpen}}, KeepReason::ClosedChangeRequest},
  };
  for (const Case& c : cases) {
    ConsultWorld world;
    c.arrange(world);
    LandingFacts facts;
    HostConsultation got = world.ask(facts, world.options(c.with_host));
    EXPECT_EQ(got.answer, c.answer) << c.what;
    EXPECT_EQ(got.outcome, c.outcome) << c.what;
    if (!c.with_host) {
      EXPECT_TRUE(world.hosts.host->asked.empty()) << c.what;
    }
  }
}

TEST_F(Consult, TheHostIsNamedByTheIdentitysSlugAndAskedByTheRecordedIdAndBase) {
  LandingFacts facts;
  ask(facts, options());
  EXPECT_EQ(hosts.slugs, std::vector<std::string>{"o/n"});
  EXPECT_EQ(hosts.host->asked, (std::vector<std::string>{"merged 7", "open feat main"}));
}

TEST_F(Consult, KnownAnsweredQuestionsAreNotAskedAgain) {
  LandingFacts facts;
  const HostAnswer known{Answered<std::optional<MergedChange>>{std::nullopt}, Answered<OpenState>{OpenState::Open}};
  auto got = ask(facts, options(), known);
  EXPECT_TRUE(hosts.host->asked.empty());
  EXPECT_EQ(got.outcome, ConsultOutcome(KeepReason::OpenChangeRequest));
  // A failed or unasked question is asked afresh.
  ask(facts, options(), HostAnswer{Failed{}, NotAsked{}});
  EXPECT_EQ(hosts.host->asked, (std::vector<std::string>{"merged 7", "open feat main"}));
}

TEST_F(Consult, AMergedAnswerFillsTheLandingFactsOnlyWithAnObjectIdHead) {
  const std::string head(40, 'C');
  hosts.host->merged = std::optional<host::MergeRecord>(host::MergeRecord{"m", head});
  LandingFacts facts;
  ask(facts, options());
  ASSERT_TRUE(facts.merged_change.has_value());
  EXPECT_EQ(facts.merged_change->head, head);
  EXPECT_EQ(facts.merged_change->change_url.href(), kUrl);
  EXPECT_TRUE(facts.updated_by_host);
  EXPECT_TRUE(recorded.empty());  // no repository holds the tip

  hosts.host->merged = std::optional<host::MergeRecord>(host::MergeRecord{"m", "not-an-id"});
  LandingFacts untouched;
  auto got = ask(untouched, options());
  EXPECT_FALSE(untouched.merged_change.has_value());
  EXPECT_EQ(got.outcome, ConsultOutcome(std::monostate{}));
}

TEST_F(Consult, AReportedMergeIsRecordedWhenItsHeadCarriesTheTipAndTheSwitchAllows) {
  RepoFixture repo(false);
  git(repo.work, {"checkout", "-q", "-b", "feat"});
  const std::string head = repo.commit("a.txt", "a\n");
  git(repo.work, {"commit", "-q", "--allow-empty", "-m", "content-free"});
  const std::string tip = repo.head();
  hosts.host->merged = std::optional<host::MergeRecord>(host::MergeRecord{"m", head});

  LandingFacts facts;
  ask(facts, options(), {}, repo.work, tip);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].tip, tip);
  EXPECT_EQ(recorded[0].id, "7");
  EXPECT_EQ(recorded[0].base, "main");
  EXPECT_EQ(recorded[0].merged, (MergedChange{"m", head}));
  EXPECT_TRUE(recorded[0].merged_at.has_value());

  // A rehearsal never records.
  ConsultOptions rehearsal = options();
  rehearsal.record_reported_landing = false;
  ask(facts, rehearsal, {}, repo.work, tip);
  EXPECT_EQ(recorded.size(), 1u);

  // A head that does not carry the tip is not recorded, and still fills the facts.
  const std::string later = repo.commit("b.txt", "b\n");
  LandingFacts other;
  ask(other, options(), {}, repo.work, later);
  EXPECT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(other.merged_change.has_value());
}

}  // namespace
}  // namespace korvel::retire
