/*
 * Runs publish_session on a session laid out by SessionWorld, with the sync stage replaced so that
 * the drive stops at a known point. Where a run stops decides the shape of its result: a refusal
 * before the drive is an error, while a failure inside it is an ok answer whose outcome is Failed.
 * rules() writes the policy the repository resolves to, and the options of the run then narrow it
 * or clash with it. The stream file, the git refs and the session record show what a run left
 * behind. The last test covers the mapping between error kinds and failure kinds.
 */
#include "publish/session_publication.hpp"

#include <gtest/gtest.h>

#include "host/github_host.hpp"
#include "publish/journal_lines.hpp"
#include "standings/stream_head_records.hpp"
#include "support/session_world.hpp"
#include "url/url.hpp"

namespace korvel::publish {
namespace {

namespace fs = std::filesystem;
using records::MergePolicy;
using test_support::git;
using test_support::write_file;

// Turns any attempt to open a host into an error naming the slug, so a path that needs a host
// shows up in the result instead of reaching the network.
class NoHosts final : public host::HostFactory {
 public:
  Result<std::unique_ptr<host::RemoteHost>> open_host(const std::string& slug) const override {
    return Error::InvalidInput("no host in this test: " + slug);
  }
};

class SessionPublication : public ::testing::Test, protected test_support::SessionWorld {
 protected:
  // Also the stem of the stream file: stream_file() appends ".ndjson" to it.
  const std::string token = "s-0123456789ab";
  workspace::Record session;
  NoHosts hosts;
  NeverCancelled hook;
  PublishOptions options;
  // Counts runs of the stub set in SetUp. Zero means the drive did not get as far as its sync
  // step.
  int syncs = 0;

  void SetUp() override {
    session = lay_out(token, "feature");
    // The drive stops at its sync step, which says what it saw.
    options.stages.sync = [this](const PublicationRequest&, stream::EventStream&, const std::string&,
                                 const std::optional<std::string>&) -> Result<void> {
      ++syncs;
      // The kind and the text both matter: they come back in the failure as "sync conflict:
      // stopped by the test", which a test below compares.
      return Error::SyncConflict("stopped by the test");
    };
  }
  // Replaces the whole file on each call, so a loop over cases does not inherit the previous
  // policy. The rules list is empty, which leaves the default entry to decide.
  void rules(const std::string& publication, const std::string& approvals = "required") {
    write_file(home.path() / "rules.yml", "version: 4\ndefault: {publication: " + publication +
                                              ", approvals: " + approvals + "}\nrules: []\n");
  }
  // Uses the options as they stand at the call, so a test changes them first and then publishes.
  Result<PublishAnswer> publish() { return publish_session(token, options, hosts, hook); }
  fs::path stream_file() const { return home.path() / "streams" / (token + ".ndjson"); }
  // With --verify and -q, rev-parse prints nothing for a missing ref, so the result is then an
  // empty string.
  static std::string tip(const fs::path& repo, const std::string& ref) {
    auto r = test_support::git_result(repo, {"rev-parse", "--verify", "-q", ref});
    std::string s = r.out;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
};

// From narrow to wide the policies run change-open, change-auto, change-direct, local-direct. A
// run may ask for the resolved policy or one before it: local-direct accepts change-open, while
// change-open refuses change-auto.
TEST_F(SessionPublication, APerRunPolicyMayNarrowButNeverWiden) {
  struct Case {
    const char* resolved;
    MergePolicy override_;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"change-auto", MergePolicy::ChangeOpen, true},    {"change-auto", MergePolicy::ChangeAuto, true},
      {"change-auto", MergePolicy::ChangeDirect, false}, {"change-auto", MergePolicy::LocalDirect, false},
      {"change-direct", MergePolicy::ChangeAuto, true},  {"local-direct", MergePolicy::ChangeDirect, true},
      {"local-direct", MergePolicy::ChangeOpen, true},   {"change-open", MergePolicy::ChangeAuto, false},
      {"change-open", MergePolicy::ChangeOpen, true},
  };
  for (const auto& c : cases) {
    const std::string resolved = c.resolved;
    rules(resolved, resolved == "change-direct" || resolved == "local-direct" ? "none" : "required");
    options.policy = c.override_;
    auto answer = publish();
    const std::string what = std::string(c.resolved) + " <- " + std::string(policy_word(c.override_));
    if (c.accepted) {
      ASSERT_TRUE(answer.ok()) << what << ": " << answer.error().fmt();
      EXPECT_EQ(answer->mode, c.override_) << what;
      // Failed is the expected end of an accepted case: the stub stops the drive, and reaching it
      // shows that the policy check let the run through. The mode above must be the requested
      // policy, not the resolved one.
      EXPECT_EQ(answer->outcome.kind, SessionOutcome::Kind::Failed) << what;
    } else {
      ASSERT_FALSE(answer.ok()) << what;
      // fmt() puts the kind in front, hence "invalid input: ". The deferral test below compares
      // message(), which has no such prefix.
      EXPECT_EQ(answer.error().fmt(),
                "invalid input: --policy " + std::string(policy_word(c.override_)) +
                    " would widen the policy this repository resolves to (" + c.resolved +
                    "); a per-run policy may narrow but never widen")
          << what;
    }
  }
}

TEST_F(SessionPublication, ARefusalBeforeTheDriveLeavesNoTrace) {
  rules("change-auto");
  // A dirty file makes an early commit visible. A run that reaches the drive commits such work
  // first, so here the branch tip must not move and the file must stay uncommitted.
  write_file(session.worktree / "wip.txt", "unsaved\n");
  const std::string before = tip(session.clone, "refs/heads/feature");
  // Wider than the change-auto written above, so the run is refused.
  options.policy = MergePolicy::LocalDirect;
  ASSERT_FALSE(publish().ok());
  EXPECT_FALSE(fs::exists(stream_file())) << "no event";
  EXPECT_EQ(tip(session.clone, "refs/heads/feature"), before) << "no commit";
  EXPECT_TRUE(fs::exists(session.worktree / "wip.txt"));
  EXPECT_NE(git(session.worktree, {"status", "--porcelain"}), "") << "the worktree is still dirty";
  EXPECT_EQ(syncs, 0);
}

TEST_F(SessionPublication, DeferringTheChecksIsRefusedUnlessItCanBeHonoured) {
  const std::string url = "https://example.com/acme/tool/pull/7";
  const std::string command = "korvel publish " + token;
  struct Case {
    const char* name;
    const char* rules;
    const char* approvals;
    std::optional<std::string> adopt;
    bool defer;
    bool draft;
    std::string head;  // recorded head branch of the URL, "" for none
    std::string text;
  };
  // Each text is compared whole, so a case also shows which check answered. The cases before "no
  // head record" have no head record either, yet they get their own messages, so those checks come
  // ahead of the head lookup.
  const std::vector<Case> cases = {
      {"adopt without defer", "change-open", "required", url, false, false, "",
       "--adopt " + url + " is the draft a --defer-checks publication pushes into, and this publication does not defer "
                          "its checks: add --defer-checks, or drop --adopt. Nothing was pushed"},
      {"defer without adopt", "change-open", "required", std::nullopt, true, false, "",
       "--defer-checks publishes into a draft that is already open, and names no host call to find it with: name it "
       "with --adopt <URL>. Nothing was pushed; `" + command + "` publishes and watches the checks instead"},
      {"defer with a draft reason", "change-open", "required", url, true, true, "",
       "--defer-checks pushes into a draft held for its user's review, and a draft reason asks for a different draft: "
       "drop one of them. Nothing was pushed"},
      {"defer without approvals", "change-open", "none", url, true, false, "",
       "--defer-checks is for a change request held for review — a change-open identity whose approvals are required "
       "— and example.com/acme/tool publishes change-open here, so its checks are what decides it. Nothing was pushed; "
       "`" + command + "` publishes and watches them"},
      {"defer under change-auto", "change-auto", "required", url, true, false, "",
       "--defer-checks is for a change request held for review — a change-open identity whose approvals are required "
       "— and example.com/acme/tool publishes change-auto here, so its checks are what decides it. Nothing was pushed; "
       "`" + command + "` publishes and watches them"},
      {"another repository's change", "change-open", "required", "https://example.com/acme/other/pull/7", true, false,
       "", "https://example.com/acme/other/pull/7 is a change request of example.com/acme/other, and session " + token +
               " publishes to example.com/acme/tool. Nothing was pushed"},
      {"no head record", "change-open", "required", url, true, false, "",
       "this host holds no record of which branch " + url + " carries — no standings read that saw its head and no "
       "change request this host opened — and a --defer-checks publication asks the host nothing, so it cannot tell "
       "whether it is session " + token + "'s. Nothing was pushed: read it with `korvel change standings`, or publish "
       "with `" + command + "`, which reads the host"},
      {"another branch's change", "change-open", "required", url, true, false, "other-branch",
       url + " carries other-branch by this host's newest record of it, and session " + token +
           " is on feature, so it is not this session's change request. Nothing was pushed"},
  };
  for (const auto& c : cases) {
    rules(c.rules, c.approvals);
    // Starts each case without head records, so "no head record" holds whatever ran before it, and
    // "another branch's change" sees only the one it writes.
    fs::remove_all(home.path() / "change-heads");
    if (!c.head.empty()) write_head_record(url, c.head);
    // Clears adopt, defer_checks and draft_reason from the previous case. It also drops the sync
    // stub, which these cases do not need because they are refused before the drive.
    options = PublishOptions{};
    if (c.adopt) options.adopt = *url::parse(*c.adopt);
    options.defer_checks = c.defer;
    if (c.draft) options.draft_reason = host::HeldDraft{"mine"};
    auto answer = publish();
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(answer.error().kind(), ErrorKind::InvalidInput) << c.name;
    EXPECT_EQ(answer.error().message(), c.text) << c.name;
  }
  // Checked once after the loop: had any case written an event, the stream file would exist.
  EXPECT_FALSE(fs::exists(stream_file()));
}

TEST_F(SessionPublication, WorkLeftInTheWorktreeIsCommittedBeforeTheDrive) {
  rules("local-direct", "none");
  write_file(session.worktree / "wip.txt", "unsaved\n");
  // Replaces the stub to look at the worktree from inside the drive. By then the status is clean
  // and the newest commit holds just wip.txt, so the commit was made before the sync step.
  options.stages.sync = [this](const PublicationRequest& r, stream::EventStream&, const std::string&,
                               const std::optional<std::string>&) -> Result<void> {
    EXPECT_EQ(git(r.checkouts.worktree, {"status", "--porcelain"}), "");
    // The empty format drops the commit header, leaving only the names of the changed files.
    EXPECT_EQ(git(r.checkouts.worktree, {"show", "--format=", "--name-only", "HEAD"}), "wip.txt\n");
    return ok();
  };
  auto answer = publish();
  // Only the answer is checked, not the outcome: this sync succeeds, so the drive goes on past the
  // point where the other tests stop it.
  ASSERT_TRUE(answer.ok()) << answer.error().fmt();
  EXPECT_NE(test_support::records_of_kind(stream_file(), "commit-preserved").size(), 0u);
}

TEST_F(SessionPublication, AFailedDriveCarriesTheBranchOutAndKeepsTheSessionOpen) {
  rules("local-direct", "none");
  // Committed by hand, so the branch has work of its own to carry out when the drive fails.
  write_file(session.worktree / "a.txt", "a\n");
  git(session.worktree, {"add", "-A"});
  git(session.worktree, {"commit", "-q", "-m", "feat: a"});
  auto answer = publish();
  ASSERT_TRUE(answer.ok()) << answer.error().fmt();
  // An ASSERT, because the next line dereferences the failure.
  ASSERT_EQ(answer->outcome.kind, SessionOutcome::Kind::Failed);
  const auto& failed = *answer->outcome.failure;
  EXPECT_EQ(failed.kind, PublicationFailureKind::SyncConflict);
  EXPECT_EQ(failed.text, "sync conflict: stopped by the test");
  EXPECT_EQ(failed.branch, "feature");
  EXPECT_TRUE(failed.carried);
  // Carried means that the branch in the user's repository reaches the same commit as the one in
  // the session's clone, so the work no longer exists in the clone alone.
  EXPECT_EQ(tip(repo.work, "refs/heads/feature"), tip(session.clone, "refs/heads/feature"));
  // A failed drive leaves the session open, whereas the next test shows that a run with nothing to
  // publish closes it.
  EXPECT_EQ(read(token).state, workspace::SessionState::Open);
}

TEST_F(SessionPublication, NothingToPublishClosesTheSession) {
  rules("local-direct", "none");
  // Without the stub no conflict is forced. The session stays as it was laid out, with no work
  // added, and the outcome is NothingToPublish.
  options.stages.sync = nullptr;
  auto answer = publish();
  ASSERT_TRUE(answer.ok()) << answer.error().fmt();
  EXPECT_EQ(answer->outcome.kind, SessionOutcome::Kind::NothingToPublish);
  EXPECT_EQ(answer->identity, "example.com/acme/tool");
  EXPECT_EQ(read(token).state, workspace::SessionState::Closed);
}

TEST(PublicationFailureKinds, EveryErrorKindHasAFailureKind) {
  // Written out by hand, so a new error kind needs its own row here; the loop cannot notice one
  // that is absent.
  const std::vector<std::pair<ErrorKind, PublicationFailureKind>> table = {
      {ErrorKind::NotImplemented, PublicationFailureKind::NotImplemented},
      {ErrorKind::GateFailed, PublicationFailureKind::GateFailed},
      {ErrorKind::InvalidInput, PublicationFailureKind::InvalidInput},
      {ErrorKind::SyncConflict, PublicationFailureKind::SyncConflict},
      {ErrorKind::RequiredCheckFailed, PublicationFailureKind::RequiredCheckFailed},
      {ErrorKind::ChecksUnsettled, PublicationFailureKind::ChecksUnsettled},
      {ErrorKind::PushRejected, PublicationFailureKind::PushRejected},
      {ErrorKind::HostPrerequisiteMissing, PublicationFailureKind::HostPrerequisiteMissing},
      {ErrorKind::PushedMergePathUnverified, PublicationFailureKind::PushedMergePathUnverified},
      {ErrorKind::PublicationCancelled, PublicationFailureKind::PublicationCancelled},
      {ErrorKind::PoolExhausted, PublicationFailureKind::InvalidInput},
  };
  for (const auto& [error, failure] : table) {
    EXPECT_EQ(failure_kind_of(error), failure) << static_cast<int>(error);
    // PoolExhausted shares InvalidInput with the kind of that name, so the way back gives
    // InvalidInput. The other rows must survive the round trip.
    if (error != ErrorKind::PoolExhausted) {
      EXPECT_EQ(error_kind_of(failure), error);
    }
  }
}

}  // namespace
}  // namespace korvel::publish
