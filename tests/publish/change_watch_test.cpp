#include "publish/change_watch.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "git/refs.hpp"
#include "merge_queue/merge_queue.hpp"
#include "publish/journal_lines.hpp"
#include "publish/watch_world.hpp"
#include "records/json.hpp"

namespace korvel::publish {
namespace {

using namespace std::chrono_literals;
using test_support::host_check;
using test_support::records_of_kind;
using test_support::ScopedEnv;
using test_support::status_checks;

// A host that answers the draft question as scripted and notes the merges it was asked for.
class DraftingHost : public test_support::ScriptedHost {
 public:
  Result<bool> draft = true;
  int draft_reads = 0;
  std::deque<Result<host::MergeOutcome>> merges{host::MergeOutcome{}};
  std::vector<records::MergePolicy> merge_asked;
  std::function<void()> on_merge;

  Result<bool> is_draft(const std::string&) override {
    ++draft_reads;
    return draft;
  }
  Result<host::MergeOutcome> merge_change(const std::string&, records::MergePolicy policy, const std::string&) override {
    merge_asked.push_back(policy);
    if (on_merge) on_merge();
    auto answer = merges.front();
    if (merges.size() > 1) merges.pop_front();
    return answer;
  }
  Result<std::optional<std::string>> change_state(const std::string&) override { return std::optional<std::string>{}; }
};

class ChangeWatchTest : public ::testing::Test, public test_support::WatchWorld {
 protected:
  ScopedEnv settings;
  DraftingHost drafting;
  ChangeWatchRequest request;
  host::ChangeRequest change{"7", *url::parse("https://github.com/o/n/pull/7"), "h0", "main"};
  const std::string url = "https://github.com/o/n/pull/7";

  ChangeWatchTest() {
    for (const char* name : {"KORVEL_CHECKS_TIMEOUT_SECONDS", "KORVEL_CHECKS_POLL_SECONDS",
                             "KORVEL_DRAFT_CHECKS_GRACE_SECONDS"})
      settings.set(name, std::nullopt);
    drafting.declaration = host::RequiredCheckDeclaration{{"ci"}, {}};
    drafting.log = [](const std::string& name) -> Result<journal::ArtifactRef> {
      return journal::ArtifactRef{"art-" + name, "log", 0};
    };
    request.watch.policy_checks_wait = 600s;
    request.clock = watch.clock;
  }
  Result<PublicationOutcome> run(bool found_open = false) {
    return watch_change_request(request, stream, drafting, "octocat", change, found_open, "h1");
  }
  std::vector<std::string> kinds() { return test_support::journal_kinds(stream.path); }
  std::string payload(std::string_view kind) { return test_support::last_payload(stream.path, kind); }
  void checks_pass() { drafting.checks = {status_checks({host_check("ci", "completed", "success", "h1")})}; }
};

TEST_F(ChangeWatchTest, RecordsTheOpeningWithItsAuthor) {
  checks_pass();
  drafting.draft = false;
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(payload("change-opened"),
            R"({"url":"https://github.com/o/n/pull/7","host":"github","id":"7","base":"main","author":"octocat"})");
}

struct ChangeOpenCase {
  const char* what;
  records::Approvals approvals;
  Result<bool> draft;
  ChangeOpened::Standing standing;
  std::vector<std::string> readied;
  std::vector<std::string> events;  // after change-opened
};

class ChangeOpenTest : public ChangeWatchTest, public ::testing::WithParamInterface<ChangeOpenCase> {};

TEST_P(ChangeOpenTest, SettlesTheDraftByItsChecksAndTheApprovals) {
  const auto& c = GetParam();
  checks_pass();
  drafting.draft = c.draft;
  request.approvals = c.approvals;
  auto outcome = run();
  ASSERT_TRUE(outcome.ok()) << outcome.error().fmt();
  EXPECT_EQ(*outcome, (PublicationOutcome{ChangeOpened{url, c.standing}}));
  EXPECT_EQ(drafting.readied, c.readied);
  std::vector<std::string> want = {"change-opened"};
  want.insert(want.end(), c.events.begin(), c.events.end());
  EXPECT_EQ(kinds(), want);
  EXPECT_TRUE(drafting.merge_asked.empty()) << "change-open never merges";
}

INSTANTIATE_TEST_SUITE_P(
    Drafts, ChangeOpenTest,
    ::testing::Values(
        ChangeOpenCase{"draft_kept_for_review",
                       records::Approvals::Required,
                       true,
                       ChangeOpened::Standing::KeptForReview,
                       {},
                       {"change-drafted", "change-check", "checks-settled", "gate-run", "draft-kept-for-review"}},
        ChangeOpenCase{"draft_lifted_without_approvals",
                       records::Approvals::None,
                       true,
                       ChangeOpened::Standing::Open,
                       {"7"},
                       {"change-drafted", "change-check", "checks-settled", "gate-run", "draft-lifted"}},
        ChangeOpenCase{"ready",
                       records::Approvals::Required,
                       false,
                       ChangeOpened::Standing::Open,
                       {},
                       {"change-check", "checks-settled", "gate-run"}},
        ChangeOpenCase{"a_host_that_cannot_tell_holds_no_draft",
                       records::Approvals::None,
                       Error::NotImplemented("draft flag"),
                       ChangeOpened::Standing::Open,
                       {},
                       {"change-check", "checks-settled", "gate-run"}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(ChangeWatchTest, TheDraftKeptForReviewNamesTheChangeRequest) {
  checks_pass();
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(payload("change-drafted"),
            R"({"url":"https://github.com/o/n/pull/7","id":"7","base":"main","kind":"awaiting-checks"})");
  EXPECT_EQ(payload("draft-kept-for-review"), R"({"url":"https://github.com/o/n/pull/7","id":"7","base":"main"})");
  EXPECT_EQ(change_outcome_text(ChangeOpened{url, ChangeOpened::Standing::KeptForReview}),
            "change request's checks are green at https://github.com/o/n/pull/7, and it is kept as a draft for its "
            "user's review");
}

TEST_F(ChangeWatchTest, WithDraftsDisabledOnlyAChangeFoundOpenIsAskedAndLifted) {
  request.drafts_disabled = true;
  checks_pass();
  ASSERT_TRUE(run(false).ok());
  EXPECT_EQ(drafting.draft_reads, 0) << "a change request this run opened is not a draft";
  EXPECT_TRUE(drafting.readied.empty());

  auto found = run(true);
  ASSERT_TRUE(found.ok()) << found.error().fmt();
  EXPECT_EQ(drafting.draft_reads, 1);
  EXPECT_EQ(drafting.readied, (std::vector<std::string>{"7"}));
  EXPECT_EQ(*found, PublicationOutcome{ChangeOpened{url}});
  EXPECT_EQ(records_of_kind(stream.path, "draft-lifted").size(), 1u);
  EXPECT_TRUE(records_of_kind(stream.path, "change-drafted").empty());
}

TEST_F(ChangeWatchTest, AHostErrorOnTheDraftFlagEndsItAfterTheOpeningIsRecorded) {
  drafting.draft = Error::InvalidInput("gh pr view 7 failed: HTTP 502");
  auto outcome = run();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message(), "gh pr view 7 failed: HTTP 502");
  EXPECT_EQ(kinds(), (std::vector<std::string>{"change-opened"}));
  EXPECT_EQ(drafting.check_reads, 0);
}

TEST_F(ChangeWatchTest, ABadWaitSettingEndsItAfterTheOpeningIsRecorded) {
  settings.set("KORVEL_CHECKS_POLL_SECONDS", "0");
  auto outcome = run();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().kind(), ErrorKind::InvalidInput);
  EXPECT_NE(outcome.error().message().find("KORVEL_CHECKS_POLL_SECONDS"), std::string::npos);
  EXPECT_EQ(records_of_kind(stream.path, "change-opened").size(), 1u);
  EXPECT_EQ(drafting.check_reads, 0);
}

TEST_F(ChangeWatchTest, ADraftWithAReasonIsRecordedAndNotWatched) {
  request.draft_reason = host::HeldDraft{"waiting for the design review"};
  auto outcome = run();
  ASSERT_TRUE(outcome.ok()) << outcome.error().fmt();
  EXPECT_EQ(*outcome, (PublicationOutcome{ChangeOpened{url, ChangeOpened::Standing::Draft}}));
  EXPECT_EQ(change_outcome_text(std::get<ChangeOpened>(*outcome)),
            "change request open as a draft at https://github.com/o/n/pull/7, which cannot land while it is one");
  EXPECT_EQ(payload("change-drafted"),
            R"({"kind":"held","because":"waiting for the design review","url":"https://github.com/o/n/pull/7","id":"7","base":"main"})");
  EXPECT_EQ(drafting.check_reads, 0);
  EXPECT_EQ(drafting.declaration_reads, 0);
  EXPECT_TRUE(drafting.readied.empty());
}

TEST_F(ChangeWatchTest, ADraftWithAReasonOverAChangeOpenForReviewIsRefused) {
  request.draft_reason = host::AwaitingReleaseDraft{"github.com/o/lib", "site", "v2", "needs the new API"};
  request.landing.branch = "feature/x";
  drafting.draft = false;
  auto plain = run();
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(plain.error().message(),
            "https://github.com/o/n/pull/7 is open for review on the host, and this publication asked for a draft "
            "awaiting github.com/o/lib site. A change that is open can land, so reporting it as a draft would say "
            "the work is held back when nothing is holding it. Lift nothing and publish feature/x without a draft, "
            "or close that change request and publish again");
  EXPECT_TRUE(records_of_kind(stream.path, "change-drafted").empty());
  EXPECT_EQ(drafting.check_reads, 0);
}

TEST_F(ChangeWatchTest, TheOutcomeOfAnOpenChange) {
  EXPECT_EQ(change_outcome_text(ChangeOpened{url}), "change request open at https://github.com/o/n/pull/7");
}

// change-direct and change-auto queue on the repository's common git directory.
class MergeRoadTest : public ChangeWatchTest {
 protected:
  test_support::RepoFixture repo;
  std::string queue;

  MergeRoadTest() {
    request.mode = records::MergePolicy::ChangeDirect;
    request.checkout = repo.work;
    queue = "git:" + git::git_common_dir(repo.work)->string();
    drafting.draft = false;
    drafting.declaration = host::RequiredCheckDeclaration{};
  }
  std::size_t tickets_held() {
    auto path = merge_queue::state_path(queue);
    EXPECT_TRUE(path.ok());
    auto state = merge_queue::read_state(*path);
    EXPECT_TRUE(state.ok());
    return state.ok() ? state->tickets.size() : 0;
  }
};

TEST_F(MergeRoadTest, TakesTheTicketOfTheCommonGitDirectoryAndHoldsItWhileArming) {
  std::optional<std::size_t> held_while_merging;
  drafting.on_merge = [&] { held_while_merging = tickets_held(); };
  auto outcome = run();
  ASSERT_TRUE(outcome.ok()) << outcome.error().fmt();
  EXPECT_EQ(*outcome, PublicationOutcome{LeftOpen{change}}) << "the host did nothing with the merge";
  EXPECT_EQ(drafting.merge_asked, (std::vector<records::MergePolicy>{records::MergePolicy::ChangeDirect}));
  EXPECT_EQ(held_while_merging, 1u);
  EXPECT_EQ(tickets_held(), 0u) << "released afterwards";

  EXPECT_EQ(kinds(), (std::vector<std::string>{"change-opened", "lock-wait", "lock-acquired", "checks-settled",
                                               "gate-run", "merge-queued"}));
  auto wait = records_of_kind(stream.path, "lock-wait");
  ASSERT_EQ(wait.size(), 1u);
  EXPECT_EQ(wait[0].payload.find("identity")->as_string(), queue);
  EXPECT_TRUE(wait[0].payload.find("elapsed")->is_number());
  EXPECT_EQ(records::to_compact(*wait[0].payload.find("queue_position")), "1");
  auto acquired = records_of_kind(stream.path, "lock-acquired");
  ASSERT_EQ(acquired.size(), 1u);
  EXPECT_EQ(acquired[0].payload.find("identity")->as_string(), queue);
  auto queued = records_of_kind(stream.path, "merge-queued");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].payload.find("identity")->as_string(), queue);
}

TEST_F(MergeRoadTest, TwoPublicationsOfOneRepositoryTakeTurnsOnItsQueue) {
  // The second publication is of another branch, on its own stream and host.
  stream::EventStream other_stream = *stream::open("s-other");
  DraftingHost other_host;
  other_host.draft = false;
  host::ChangeRequest other_change{"8", *url::parse("https://github.com/o/n/pull/8"), "h2", "main"};

  std::mutex mutex;
  std::condition_variable changed;
  bool first_merging = false;
  bool first_may_finish = false;
  int second_polls_in_line = 0;  // how often the second looked at the queue with both tickets in it
  std::atomic<bool> second_merged{false};
  drafting.on_merge = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    first_merging = true;
    changed.notify_all();
    changed.wait(lock, [&] { return first_may_finish; });
  };
  other_host.on_merge = [&] { second_merged = true; };

  // The second publication is asked whether it is cancelled between its polls of the queue; once
  // the queue lists both tickets, that question comes from its wait behind the first.
  ChangeWatchRequest other_request = request;
  const auto state_path = merge_queue::state_path(queue);
  ASSERT_TRUE(state_path.ok());
  other_request.watch.cancelled = [&] {
    auto state = merge_queue::read_state(*state_path);
    if (state.ok() && state->tickets.size() == 2) {
      std::lock_guard<std::mutex> lock(mutex);
      ++second_polls_in_line;
      changed.notify_all();
    }
    return false;
  };

  std::thread first([&] { EXPECT_TRUE(run().ok()); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return first_merging; });
  }
  std::thread second([&] {
    auto outcome = watch_change_request(other_request, other_stream, other_host, "octocat", other_change, false, "h3");
    EXPECT_TRUE(outcome.ok()) << outcome.error().fmt();
  });
  // However slowly the second gets going, the first holds the queue until the second waits in it
  // and has looked again a few times: the second's recorded wait covers at least that while.
  std::chrono::steady_clock::time_point held_from;
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 120s, [&] { return second_polls_in_line > 0; }))
        << "the second never joined the queue";
    held_from = std::chrono::steady_clock::now();
    const int seen = second_polls_in_line;
    EXPECT_TRUE(changed.wait_for(lock, 120s, [&] { return second_polls_in_line >= seen + 3; }))
        << "the second stopped waiting in the queue";
  }
  EXPECT_FALSE(second_merged) << "the second merge waits while the first holds the queue";
  double held_seconds = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    held_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - held_from).count();
    first_may_finish = true;
  }
  changed.notify_all();
  first.join();
  second.join();
  EXPECT_TRUE(second_merged);

  auto waited = records_of_kind(other_stream.path, "lock-wait");
  ASSERT_EQ(waited.size(), 1u);
  EXPECT_EQ(waited[0].payload.find("identity")->as_string(), queue) << "one queue for every branch of the repository";
  EXPECT_EQ(records::to_compact(*waited[0].payload.find("queue_position")), "2");
  EXPECT_GE(waited[0].payload.find("elapsed")->as_float(), held_seconds);
}

TEST_F(MergeRoadTest, ACancelledWaitForTheTicketEndsIt) {
  auto path = merge_queue::state_path(queue);
  ASSERT_TRUE(path.ok());
  // Someone else is in line first and never leaves.
  auto other = merge_queue::with_ticket(queue, [] { return false; });
  ASSERT_TRUE(other.ok()) << other.error().fmt();
  request.watch.cancelled = [] { return true; };
  auto outcome = run();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().kind(), ErrorKind::PublicationCancelled) << outcome.error().fmt();
  EXPECT_TRUE(drafting.merge_asked.empty());
  EXPECT_TRUE(records_of_kind(stream.path, "lock-acquired").empty());
}

}  // namespace
}  // namespace korvel::publish
