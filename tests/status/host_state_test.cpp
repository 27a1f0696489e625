/*
 * Checks how a branch's change request on the code host is read and how a merge the host reports
 * reaches the branch's records. The ReadChangeChecks tests look at which alternative of the answer
 * comes back for each reply of a scripted host. The HostChangeState tests call host_change_state,
 * which passes a reported merge to a recorder and writes the outcome into a BranchRecords in
 * place. That recorder is set through a free function and outlives a single test, so the fixture
 * installs it before each test and clears it afterwards. The fake hosts log openings and
 * questions, so the tests can also prove what was not asked.
 */
#include "status/host_state.hpp"

#include <gtest/gtest.h>

#include "status_host.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace korvel::status {
namespace {

using test_support::StatusHostFactory;

// The host part stays in the identity but is stripped before a host is opened: the factory logs
// plain "acme/tool".
constexpr const char* kId = "github.com/acme/tool";
const std::string kUrl = "https://github.com/acme/tool/pull/7";

// The identity text alone decides here. The reason names the identity, and the factory's empty log
// shows that the answer was given before any host was opened.
TEST(ReadChangeChecks, AnIdentityOnAnotherHostIsNotAskedAtAll) {
  StatusHostFactory hosts;
  auto answer = read_change_checks("example.com/acme/tool", "feature", "main", hosts);
  ASSERT_TRUE(std::holds_alternative<ChecksUnavailable>(answer));
  EXPECT_EQ(std::get<ChecksUnavailable>(answer).because,
            "identity example.com/acme/tool is not a github.com repository, so no host answers for it");
  EXPECT_TRUE(hosts.opened.empty());
}

// Two failures and one plain answer are kept apart. A refused opening and a failed listing both
// become ChecksUnavailable with the formatted error as the reason, while a host that lists nothing
// gives NoOpenChange.
TEST(ReadChangeChecks, HostFailuresBecomeTheUnavailableReason) {
  StatusHostFactory refusing;
  refusing.refuse = Error::InvalidInput("no host today");
  auto refused = read_change_checks(kId, "feature", "main", refusing);
  ASSERT_TRUE(std::holds_alternative<ChecksUnavailable>(refused));
  EXPECT_EQ(std::get<ChecksUnavailable>(refused).because, Error::InvalidInput("no host today").fmt());
  // The attempt is logged even though the factory refused it, so the refusal came from the factory
  // and not from an earlier check of the identity.
  EXPECT_EQ(refusing.opened, std::vector<std::string>{"acme/tool"});

  StatusHostFactory failing;
  failing.host.open_changes = Error::InvalidInput("gh pr list failed");
  auto failed = read_change_checks(kId, "feature", "main", failing);
  ASSERT_TRUE(std::holds_alternative<ChecksUnavailable>(failed));
  EXPECT_EQ(std::get<ChecksUnavailable>(failed).because, Error::InvalidInput("gh pr list failed").fmt());

  StatusHostFactory empty;
  EXPECT_TRUE(std::holds_alternative<NoOpenChange>(read_change_checks(kId, "feature", "main", empty)));
  // With no open change there is no id to ask about, so the search is the only question logged. It
  // names the branch first and the base second.
  EXPECT_EQ(empty.host.asked, std::vector<std::string>{"find feature main"});
}

TEST(ReadChangeChecks, TheFirstOpenChangeWithItsDraftStateAndChecks) {
  StatusHostFactory hosts;
  // The second address ends in "/pull/78", so comparing the url below is enough to tell which of
  // the two changes was picked.
  hosts.host.open_changes = std::vector<host::ChangeRequest>{test_support::change_request("7", kUrl),
                                                             test_support::change_request("8", kUrl + "8")};
  // A failed draft question must not spoil the whole answer. It turns into Tristate::Unknown, and
  // the checks are still listed.
  hosts.host.draft = Error::InvalidInput("cannot say");
  auto passed = test_support::host_check("ci", "COMPLETED", "SUCCESS");
  // Only this check is marked as required, so the entries below must show Yes for "ci" and No for
  // "lint".
  passed.required = true;
  auto running = test_support::host_check("lint", "IN_PROGRESS", std::nullopt);
  hosts.host.checks.push_back(
      host::ChangeChecks{{passed, running}, {host::CheckSourceKind::Actions, host::CheckSourceKind::StatusChecks}});
  auto answer = read_change_checks(kId, "feature", "main", hosts);
  ASSERT_TRUE(std::holds_alternative<OpenChange>(answer));
  const auto& open = std::get<OpenChange>(answer);
  EXPECT_EQ(open.url, kUrl);
  EXPECT_EQ(open.draft, Tristate::Unknown);
  ASSERT_TRUE(std::holds_alternative<CheckList>(open.checks));
  const auto& list = std::get<CheckList>(open.checks);
  ASSERT_EQ(list.entries.size(), 2u);
  EXPECT_EQ(list.entries[0], (CheckEntry{"ci", "COMPLETED", "SUCCESS", Tristate::Yes, publish::CheckOutcome::Passed}));
  EXPECT_EQ(list.entries[1],
            (CheckEntry{"lint", "IN_PROGRESS", std::nullopt, Tristate::No, publish::CheckOutcome::Pending}));
  // The fake gave Actions before StatusChecks, and the list is expected the other way round, so
  // callers must not take the order of the sources for the order of the host's reply.
  EXPECT_EQ(list.sources,
            (std::vector<host::CheckSourceKind>{host::CheckSourceKind::StatusChecks, host::CheckSourceKind::Actions}));
  EXPECT_EQ(hosts.host.asked, (std::vector<std::string>{"find feature main", "draft 7"}));

  hosts.host.draft = true;
  // The earlier reply is cleared first, so that the error is the only one left for the next call
  // to read.
  hosts.host.checks.clear();
  hosts.host.checks.push_back(Error::InvalidInput("checks unreadable"));
  auto unlisted = read_change_checks(kId, "feature", "main", hosts);
  const auto& open2 = std::get<OpenChange>(unlisted);
  EXPECT_EQ(open2.draft, Tristate::Yes);
  // Unreadable checks do not hide the change itself: the answer is still an OpenChange with its
  // draft state, and its checks field holds the error text in place of a list.
  EXPECT_EQ(std::get<std::string>(open2.checks), Error::InvalidInput("checks unreadable").fmt());
}

// Starts each test with every fact in place that host_change_state needs before it asks: a queued
// merge, an opening with id and base, a matching address and a real checkout holding the branch.
// Tests then take away or alter one thing, so a changed result has one cause.
class HostChangeState : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::git(repo.work, {"checkout", "-q", "-b", "feature"});
    tip = repo.commit("f.txt", "f\n", "feat: f");
    // The checkout goes back to main, so "feature" has to be resolved by name and not through
    // HEAD. The last test also relies on this when it merges feature into the checked-out branch.
    test_support::git(repo.work, {"checkout", "-q", "main"});
    records.merge_queued = true;
    records.opened = fold::Opened{kUrl, "7", "main"};
    records.change_url = kUrl;
    records.change_address = *url::parse(kUrl);
    set_reported_merge_recorder([this](const registry::Registry&, const ReportedMerge& merge, stream::EventStream*) {
      handed.push_back(merge);
      return std::optional<fold::RecordedLanding>(
          fold::RecordedLanding{fold::ObjectId{merge.merge.merge_commit}, fold::ObjectId{merge.merge.head},
                                fold::Url{merge.change_url}});
    });
    hosts.host.merge = std::optional<host::MergeRecord>(host::MergeRecord{std::string(40, 'm'), tip});
    hosts.host.merged_when = std::optional<std::string>("2026-03-01T10:00:00Z");
  }
  // The recorder captured this, so it has to be removed before the fixture is destroyed; a later
  // call would otherwise use a dangling pointer.
  void TearDown() override { set_reported_merge_recorder({}); }

  void ask() { host_change_state(registry, WorkCandidate{kId, "feature"}, records, copies(), hosts, nullptr); }
  // The first path does not exist. The search for a checkout has to pass over it and settle on
  // repo.work, which the first test confirms through the handed checkout.
  std::vector<std::filesystem::path> copies() const { return {repo.dir.path() / "nowhere", repo.work}; }

  test_support::RepoFixture repo;
  std::string tip;
  registry::Registry registry;
  BranchRecords records;
  StatusHostFactory hosts;
  std::vector<ReportedMerge> handed;
};

TEST_F(HostChangeState, AMergeTheHostReportsIsHandedOnAndRecorded) {
  ask();
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].work, (WorkCandidate{kId, "feature"}));
  EXPECT_EQ(handed[0].change_url, kUrl);
  EXPECT_EQ(handed[0].change_id, "7");
  EXPECT_EQ(handed[0].tip, tip);
  EXPECT_EQ(handed[0].checkout, repo.work);
  EXPECT_EQ(handed[0].base, "main");
  EXPECT_EQ(handed[0].merge.merge_commit, std::string(40, 'm'));
  EXPECT_TRUE(handed[0].merged_at.has_value());
  // This value is what the recorder returned, so the test covers the way back into the records as
  // well as the handing over.
  ASSERT_TRUE(records.merged);
  EXPECT_EQ(records.merged->commit.text, std::string(40, 'm'));
  EXPECT_EQ(hosts.opened, std::vector<std::string>{"acme/tool"});
  // The time of the merge is a separate question, put after the one about the state.
  EXPECT_EQ(hosts.host.asked, (std::vector<std::string>{"state 7", "merged-at 7"}));
}

// Each case breaks exactly one precondition, and the empty opening log shows that the host is not
// even opened then.
TEST_F(HostChangeState, NothingIsAskedUnlessEveryFactHolds) {
  struct Case {
    const char* name;
    std::function<void(BranchRecords&)> change;
  };
  const std::vector<Case> cases{
      {"a merge already recorded",
       [](BranchRecords& r) { r.merged = fold::RecordedLanding{fold::ObjectId{std::string(40, 'a')}, {}, {}}; }},
      {"no merge queued", [](BranchRecords& r) { r.merge_queued = false; }},
      {"no opening", [](BranchRecords& r) { r.opened.reset(); }},
      {"an opening without its id", [](BranchRecords& r) { r.opened->id.reset(); }},
      {"an opening without its base", [](BranchRecords& r) { r.opened->base.reset(); }},
      {"no change address", [](BranchRecords& r) { r.change_address.reset(); }},
      {"a change of another repository",
       [](BranchRecords& r) { r.change_address = *url::parse("https://github.com/acme/other/pull/7"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture's records. Without the copy and the restore below, a fact
    // removed by one case would stay missing and hide what the next one tests.
    BranchRecords saved = records;
    c.change(records);
    // Taken after the change on purpose: in the first case it holds the landing already recorded,
    // which must survive, and in the others it is empty.
    const auto before = records.merged;
    ask();
    EXPECT_TRUE(hosts.opened.empty());
    EXPECT_TRUE(handed.empty());
    EXPECT_EQ(records.merged, before);
    records = saved;
  }
  // No copy where the branch resolves (its run root freed): the host is still asked, but with no
  // registered checkout to read the merged head in, nothing is recorded.
  host_change_state(registry, WorkCandidate{kId, "gone"}, records, copies(), hosts, nullptr);
  // Here the branch exists but no copy is offered at all, whereas the call above offers copies
  // that lack the branch.
  host_change_state(registry, WorkCandidate{kId, "feature"}, records, {}, hosts, nullptr);
  EXPECT_TRUE(handed.empty());
  EXPECT_FALSE(records.merged);
}

TEST_F(HostChangeState, OwnerInAnotherLetterCaseIsTheSameRepository) {
  // Owner and repository name both differ from kId in letter case. GitHub ignores case in these
  // names, so the address still belongs to the same repository.
  records.change_address = *url::parse("https://github.com/ACME/Tool/pull/7");
  ask();
  EXPECT_EQ(handed.size(), 1u);
}

TEST_F(HostChangeState, AnythingButAMergeLeavesTheRecordsAlone) {
  struct Case {
    const char* name;
    std::function<void(StatusHostFactory&)> change;
  };
  // The empty optional is a successful answer that says "not merged", unlike the errors in the
  // last two cases. A merge with an empty commit counts as no merge, because there is nothing to
  // record as the landing.
  const std::vector<Case> cases{
      {"not merged", [](StatusHostFactory& f) { f.host.merge = std::optional<host::MergeRecord>{}; }},
      {"merged without a commit",
       [](StatusHostFactory& f) { f.host.merge = std::optional<host::MergeRecord>(host::MergeRecord{"", "x"}); }},
      {"the question fails", [](StatusHostFactory& f) { f.host.merge = Error::InvalidInput("gh failed"); }},
      {"the host cannot be opened", [](StatusHostFactory& f) { f.refuse = Error::InvalidInput("no"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusHostFactory fresh;
    // The fixture's good merge is copied in first, so in the refusal case only the refused opening
    // can explain why nothing is recorded.
    fresh.host.merge = hosts.host.merge;
    c.change(fresh);
    host_change_state(registry, WorkCandidate{kId, "feature"}, records, copies(), fresh, nullptr);
    EXPECT_TRUE(handed.empty());
    EXPECT_FALSE(records.merged);
  }
}

TEST_F(HostChangeState, PublishingRecordsOnlyAMergeWhoseHeadCarriesTheBranch) {
  test_support::TempDir home{"korvel-home"};
  test_support::ScopedEnv env("KORVEL_HOME", home.path().string());
  set_reported_merge_recorder({});
  registry.identities[kId] = registry::Identity{repo.origin.string(), registry::kNoGate};
  // Ties the working copy to the identity, which gives the recording a registered checkout in
  // which to read the merged head.
  registry.checkouts["tool"] = registry::Checkout{repo.work.string(), kId};
  // The host merged an older head than the branch's newest change: nothing is recorded.
  const std::string older = test_support::git(repo.work, {"rev-parse", "main"}).substr(0, 40);
  hosts.host.merge = std::optional<host::MergeRecord>(host::MergeRecord{std::string(40, 'c'), older});
  ask();
  EXPECT_FALSE(records.merged);
  // The host was asked both questions, so the merge was turned down after its answer and not for
  // want of a fact beforehand.
  EXPECT_EQ(hosts.host.asked, (std::vector<std::string>{"state 7", "merged-at 7"}));

  // The branch's tip is the merged head, but the origin's base lacks the merge commit: no landing.
  hosts.host.merge = std::optional<host::MergeRecord>(host::MergeRecord{std::string(40, 'c'), tip});
  ask();
  EXPECT_FALSE(records.merged);

  // The merge commit is on the origin's base: the landing is recorded.
  test_support::git(repo.work, {"merge", "-q", "--no-ff", "-m", "Merge feature", "feature"});
  test_support::git(repo.work, {"push", "-q", "origin", "main"});
  // The --no-ff merge has a commit of its own, so merged and tip are different hashes and the
  // checks below can tell commit from head. Git prints a newline after the hash, and the first 40
  // characters leave it out.
  const std::string merged = test_support::git(repo.work, {"rev-parse", "main"}).substr(0, 40);
  hosts.host.merge = std::optional<host::MergeRecord>(host::MergeRecord{merged, tip});
  ask();
  ASSERT_TRUE(records.merged);
  EXPECT_EQ(records.merged->commit.text, merged);
  ASSERT_TRUE(records.merged->head);
  EXPECT_EQ(records.merged->head->text, tip);
}

}  // namespace
}  // namespace korvel::status
