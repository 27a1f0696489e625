#include "publish/change_landing.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "publish/journal_lines.hpp"
#include "publish/watch_world.hpp"
#include "records/json.hpp"
#include "registry/store.hpp"
#include "verified/verified.hpp"

namespace korvel::publish {
namespace {

namespace fs = std::filesystem;
using test_support::git;
using test_support::host_check;
using test_support::records_of_kind;
using test_support::status_checks;
using test_support::git_line;

// A host that merges as scripted and remembers what it was asked to merge.
class MergingHost : public test_support::ScriptedHost {
 public:
  std::deque<Result<host::MergeOutcome>> merges;  // the last one repeats
  std::deque<Result<std::optional<std::string>>> states{std::optional<std::string>{}};  // the last one repeats
  Result<host::Mergeability> mergeable = Error::NotImplemented("mergeability");
  Result<bool> allowed = true;
  Result<bool> draft = false;
  std::vector<records::MergePolicy> asked;

  template <class T>
  static T next(std::deque<T>& q) {
    T answer = q.front();
    if (q.size() > 1) q.pop_front();
    return answer;
  }
  Result<host::MergeOutcome> merge_change(const std::string&, records::MergePolicy policy, const std::string&) override {
    asked.push_back(policy);
    return next(merges);
  }
  Result<std::optional<std::string>> change_state(const std::string&) override { return next(states); }
  Result<std::optional<std::string>> merged_at(const std::string&) override {
    return std::optional<std::string>("2024-05-01T10:00:00.1234Z");
  }
  Result<host::Mergeability> mergeability(const std::string&) override { return mergeable; }
  Result<bool> auto_merge_allowed() override { return allowed; }
  Result<bool> is_draft(const std::string&) override { return draft; }
};

host::MergeOutcome merged_at_commit(std::string commit) { return {host::MergeOutcome::Kind::Merged, std::move(commit)}; }

// A session branch in the work checkout, a publication checkout on main cloned from origin,
// and a watch on change 7 of that branch.
class Landing : public ::testing::Test, public test_support::WatchWorld {
 protected:
  void SetUp() override {
    watch.host = &merging;
    git(repo.work, {"checkout", "-q", "-b", "feature/x"});
    tip = repo.commit("f.txt", "work\n", "feat: work");
    git(repo.work, {"checkout", "-q", "main"});
    publication = repo.dir.path() / "publication";
    git(repo.dir.path(), {"clone", "-q", repo.origin.string(), publication.string()});
    initial = git_line(publication, {"rev-parse", "HEAD"});
    execution = repo.dir.path() / "execution";
    git(repo.dir.path(), {"clone", "-q", repo.origin.string(), execution.string()});
    // The host's merge commit, as origin now carries it.
    git(repo.work, {"merge", "-q", "--squash", "feature/x"});
    git(repo.work, {"commit", "-q", "-m", "feat: work (#7)"});
    merge = git_line(repo.work, {"rev-parse", "HEAD"});
    git(repo.work, {"push", "-q", "origin", "main"});
    git(repo.work, {"checkout", "-q", "feature/x"});

    input.identity = "github.com/acme/tool";
    // Registered without release targets, so a landing captures no baseline and says nothing.
    auto registered = registry::update([&](registry::Registry& r) -> Result<void> {
      r.identities[input.identity] = registry::Identity{repo.origin.string(), registry::kNoGate};
      r.checkouts["tool"] = registry::Checkout{publication.string(), input.identity};
      return {};
    });
    ASSERT_TRUE(registered.ok()) << registered.error().fmt();
    input.checkouts.work = repo.work;
    input.checkouts.worktree = repo.work;
    input.checkouts.execution = execution;
    input.checkouts.publication = publication;
    input.branch = "feature/x";
    input.base = "main";
    input.trailer_keys = trailers::TrailerKeys::defaults();
    input.policy = records::MergePolicy::ChangeDirect;
    input.record_without_worktree = true;
    input.queue_key = "git:" + (repo.work / ".git").string();
    input.queue_position = 2;
    watch.change.url = *url::parse("https://github.com/acme/tool/pull/7");
  }
  Result<PublicationOutcome> land() {
    return land_change_request(input, watch, stream, [this](ChecksWatch&, stream::EventStream&, bool draft) {
      waits.push_back(draft);
      return wait_answer;
    });
  }
  std::vector<std::string> kinds() { return test_support::journal_kinds(stream.path); }
  std::string payload(std::string_view kind) { return test_support::last_payload(stream.path, kind); }
  Error timed_out(const std::string& text) {
    watch.timed_out = true;
    return Error::ChecksUnsettled(text);
  }

  test_support::RepoFixture repo;
  MergingHost merging;
  fs::path publication;
  fs::path execution;
  std::string initial;
  std::string tip;
  std::string merge;
  LandingInput input;
  Result<bool> wait_answer = false;
  std::vector<bool> waits;
};

TEST_F(Landing, AMergedChangeIsJournaledRecordedOnTheBranchAndPulledIntoThePublicationCheckout) {
  for (bool without_worktree : {true, false}) {
    SCOPED_TRACE(without_worktree);
    git(repo.work, {"reset", "-q", "--hard", tip});
    git(publication, {"reset", "-q", "--hard", initial});
    input.record_without_worktree = without_worktree;
    merging.merges = {merged_at_commit(merge)};
    auto outcome = land();
    ASSERT_TRUE(outcome.ok()) << outcome.error().fmt();
    EXPECT_EQ(*outcome, (PublicationOutcome{Landed{merge, std::string("https://github.com/acme/tool/pull/7")}}));
    EXPECT_EQ(waits.back(), false) << "a direct merge waits for its checks first";
    EXPECT_EQ(merging.asked.back(), records::MergePolicy::ChangeDirect);

    const std::string recorded = git_line(repo.work, {"rev-parse", "refs/heads/feature/x"});
    EXPECT_EQ(git_line(repo.work, {"rev-parse", recorded + "^"}), tip);
    EXPECT_EQ(git_line(repo.work, {"rev-parse", recorded + "^{tree}"}), git_line(repo.work, {"rev-parse", tip + "^{tree}"}));
    EXPECT_EQ(git_line(repo.work, {"log", "-1", "--format=%B", recorded}),
              "chore: record the landing of feature/x\n\nKorvel-Landed-Commit: " + merge);
    EXPECT_EQ(git_line(publication, {"rev-parse", "HEAD"}), merge);
    if (!without_worktree) {
      EXPECT_EQ(git_line(execution, {"rev-parse", "refs/heads/feature/x"}), recorded) << "handed back to the session";
    }
  }
  EXPECT_EQ(payload("merge-queued"), R"({"identity":")" + input.queue_key +
                                         R"(","queue_position":2,"url":"https://github.com/acme/tool/pull/7"})");
  EXPECT_EQ(payload("change-merged"), R"({"url":"https://github.com/acme/tool/pull/7","sha":")" + merge +
                                          R"(","head":"h1","landed_at":"2024-05-01T10:00:00.123Z","landing":")" +
                                          merge + R"("})");
  EXPECT_EQ(payload("merge-completed"), R"({"identity":")" + input.queue_key + R"(","sha":")" + merge +
                                            R"(","landed_at":"2024-05-01T10:00:00.123Z","landing":")" + merge + R"("})");
  EXPECT_TRUE(records_of_kind(stream.path, "merge-armed").empty());
}

TEST_F(Landing, TheVerifiedRecordIsForgottenAtTheLanding) {
  verified::VerifiedPublication p{input.identity, input.branch, "main", repo.work, repo.work, input.trailer_keys};
  verified::record_verified_publication(p, tip, "7", "https://github.com/acme/tool/pull/7");
  ASSERT_TRUE(std::holds_alternative<verified::Boundary>(verified::read_record(input.identity, input.branch)));
  merging.merges = {merged_at_commit(merge)};
  ASSERT_TRUE(land().ok());
  EXPECT_TRUE(std::holds_alternative<verified::NoRecord>(verified::read_record(input.identity, input.branch)));
}

TEST_F(Landing, AMergeTheHostDidNotCarryOutLeavesTheChangeRequest) {
  struct Case {
    records::MergePolicy policy;
    host::MergeOutcome::Kind answer;
    PublicationOutcome outcome;
  } cases[] = {
      {records::MergePolicy::ChangeOpen, host::MergeOutcome::Kind::NotRequested, LeftOpen{watch.change}},
      {records::MergePolicy::ChangeDirect, host::MergeOutcome::Kind::Armed, ArmedNotMergedYet{watch.change}},
  };
  for (const auto& c : cases) {
    input.policy = c.policy;
    merging.merges = {host::MergeOutcome{c.answer, ""}};
    auto outcome = land();
    ASSERT_TRUE(outcome.ok()) << outcome.error().fmt();
    EXPECT_EQ(*outcome, c.outcome);
  }
  EXPECT_EQ(waits.size(), 1u) << "only the direct merge waits";
  EXPECT_EQ(git_line(repo.work, {"rev-parse", "feature/x"}), tip) << "nothing landed, nothing recorded";
}

TEST_F(Landing, AFailedMergeOfAChangeThatIsInFactMergedLands) {
  merging.merges = {Error::InvalidInput("gh pr merge failed")};
  merging.states = {std::optional<std::string>(merge)};
  auto outcome = land();
  ASSERT_TRUE(outcome.ok()) << outcome.error().fmt();
  EXPECT_EQ(*outcome, (PublicationOutcome{Landed{merge, std::string("https://github.com/acme/tool/pull/7")}}));

  merging.states = {std::optional<std::string>{}};
  auto failed = land();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "gh pr merge failed");
}

TEST_F(Landing, ALandingRecordThatCannotBeWrittenOnlyWarns) {
  input.branch = "feature/gone";
  merging.merges = {merged_at_commit(merge)};
  testing::internal::CaptureStderr();
  auto outcome = land();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome.ok()) << outcome.error().fmt();
  EXPECT_EQ(*outcome, (PublicationOutcome{Landed{merge, std::string("https://github.com/acme/tool/pull/7")}}));
  EXPECT_EQ(err, "korvel: warning: feature/gone merged at " + merge + ", and the landing was not recorded on the branch: " +
                     repo.work.string() + " has no branch feature/gone\n");
}

TEST_F(Landing, UnsettledChecksArmTheMergeOnlyWhereThatIsSafe) {
  const std::string url = "https://github.com/acme/tool/pull/7";
  const std::string left = ", so " + url + " is left as it was — nothing lifted it or armed its merge; ";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;  // empty: the merge is armed
  } cases[] = {
      {"allowed", [] {}, ""},
      {"forbidden", [this] { merging.allowed = false; },
       "R. The repository does not allow auto-merge" + left +
           "allow auto-merge on the repository, or publish the session again once its checks have passed"},
      {"unreadable", [this] { merging.allowed = Error::InvalidInput("no answer"); },
       "R. Whether the repository allows auto-merge could not be read (no answer)" + left +
           "publish the session again once its checks have passed"},
      {"skipped", [this] { watch.skipped = {"build", "lint"}; },
       "R. Required check build, lint concluded skipped, which the host's auto-merge would read as passed, so " + url +
           " is left as it was — this publication lifted nothing and armed no merge for it"},
      {"not timed out", [this] { watch.timed_out = false; }, "R"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    merging = MergingHost{};
    merging.merges = {host::MergeOutcome{host::MergeOutcome::Kind::Armed, ""}};
    watch.skipped.clear();
    watch.armed = false;
    wait_answer = timed_out("R");
    c.arrange();
    auto outcome = land();
    if (c.error.empty()) {
      ASSERT_TRUE(outcome.ok()) << outcome.error().fmt();
      ASSERT_TRUE(std::holds_alternative<MergeArmedWaiting>(*outcome));
      const auto& armed = std::get<MergeArmedWaiting>(*outcome);
      EXPECT_EQ(armed.explanation, "R. Its merge is armed: the host lands " + url +
                                       " once its required checks pass, and publishing the session again watches it");
      EXPECT_EQ(armed.kind, ErrorKind::ChecksUnsettled);
      EXPECT_EQ(merging.asked, std::vector<records::MergePolicy>{records::MergePolicy::ChangeAuto});
      EXPECT_EQ(payload("merge-armed"), R"({"url":")" + url + R"(","head":"h1"})");
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().kind(), ErrorKind::ChecksUnsettled);
      EXPECT_EQ(outcome.error().message(), c.error);
      EXPECT_TRUE(merging.asked.empty());
    }
  }
}

TEST_F(Landing, AnArmedDraftIsLiftedBeforeItsMergeIsArmed) {
  input.draft = true;
  input.policy = records::MergePolicy::ChangeOpen;
  merging.draft = true;
  merging.merges = {host::MergeOutcome{host::MergeOutcome::Kind::Armed, ""}};
  wait_answer = timed_out("R");
  auto outcome = land();
  ASSERT_TRUE(outcome.ok()) << outcome.error().fmt();
  EXPECT_TRUE(std::holds_alternative<MergeArmedWaiting>(*outcome));
  EXPECT_EQ(merging.readied, std::vector<std::string>{"7"});
  EXPECT_EQ(waits, std::vector<bool>{true});
}

TEST_F(Landing, AutoMergeArmsOnTheFirstPollAndLandsWhenTheHostMerged) {
  input.policy = records::MergePolicy::ChangeAuto;
  merging.checks = {status_checks({host_check("build", "completed", "success", "h1")})};
  merging.log = [](const std::string& name) -> Result<journal::ArtifactRef> {
    return journal::ArtifactRef{"art-" + name, "log", 1};
  };
  merging.merges = {host::MergeOutcome{host::MergeOutcome::Kind::Armed, ""}};
  merging.states = {std::optional<std::string>{}, std::optional<std::string>(merge)};
  auto outcome = land();
  ASSERT_TRUE(outcome.ok()) << outcome.error().fmt();
  EXPECT_EQ(*outcome, (PublicationOutcome{Landed{merge, std::string("https://github.com/acme/tool/pull/7")}}));
  EXPECT_EQ(merging.asked, std::vector<records::MergePolicy>{records::MergePolicy::ChangeAuto}) << "armed once";
  EXPECT_TRUE(waits.empty());
  auto k = kinds();
  EXPECT_NE(std::find(k.begin(), k.end(), "checks-settled"), k.end());
  EXPECT_EQ(std::find(k.begin(), k.end(), "merge-armed"), k.end());
  EXPECT_NE(std::find(k.begin(), k.end(), "merge-completed"), k.end());
}

TEST_F(Landing, AutoMergeEndsOnAConflictTheHostReports) {
  input.policy = records::MergePolicy::ChangeAuto;
  merging.merges = {host::MergeOutcome{host::MergeOutcome::Kind::Armed, ""}};
  merging.mergeable = host::Mergeability{host::Mergeability::Kind::Conflicting,
                                         "mergeable: CONFLICTING, mergeStateStatus: DIRTY"};
  auto outcome = land();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().kind(), ErrorKind::SyncConflict);
  EXPECT_EQ(outcome.error().message(),
            "https://github.com/acme/tool/pull/7 conflicts with its base main: the host reports it mergeable: "
            "CONFLICTING, mergeStateStatus: DIRTY, so the merge it was armed to perform can never happen. The branch "
            "stays on its remote at h1 and the change request stays open — merge main into the branch, resolve the "
            "conflict, and publish the session again");
}

TEST_F(Landing, AutoMergeArmedThenOutOfTimeJournalsMergeArmed) {
  input.policy = records::MergePolicy::ChangeAuto;
  merging.merges = {host::MergeOutcome{host::MergeOutcome::Kind::Armed, ""}};
  merging.checks = {status_checks({host_check("build", "in_progress", std::nullopt, "h1")})};
  merging.declaration = host::RequiredCheckDeclaration{{"build"}, {}};
  watch.time_limit = std::chrono::seconds(60);
  auto outcome = land();
  ASSERT_TRUE(outcome.ok()) << outcome.error().fmt();
  ASSERT_TRUE(std::holds_alternative<MergeArmedWaiting>(*outcome));
  EXPECT_EQ(merging.asked.size(), 1u);
  EXPECT_FALSE(records_of_kind(stream.path, "merge-armed").empty());
  EXPECT_TRUE(records_of_kind(stream.path, "change-merged").empty());
}

}  // namespace
}  // namespace korvel::publish
