#include "publish/publishing_push.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "merge_path/merge_path.hpp"
#include "standings/stream_head_records.hpp"
#include "publish/journal_lines.hpp"
#include "publish/watch_world.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace korvel::publish {
namespace {

namespace fs = std::filesystem;
using test_support::git;
using test_support::journal_records;
using test_support::RepoFixture;
using test_support::ScopedEnv;
using test_support::TempDir;

// The host's answers about the branch's open change requests.
struct OpenChanges {
  Result<std::vector<host::ChangeRequest>> listed = std::vector<host::ChangeRequest>{};
  Result<bool> draft = false;
  int opened = 0;
  int listings = 0;
};

class ListingHost : public test_support::ScriptedHost {
 public:
  explicit ListingHost(OpenChanges& c) : changes(c) {}
  Result<std::vector<host::ChangeRequest>> find_open_change(const std::string&, const std::string&) override {
    ++changes.listings;
    return changes.listed;
  }
  Result<bool> is_draft(const std::string&) override { return changes.draft; }
  OpenChanges& changes;
};

class ListingFactory : public host::HostFactory {
 public:
  explicit ListingFactory(OpenChanges& c) : changes(c) {}
  Result<std::unique_ptr<host::RemoteHost>> open_host(const std::string&) const override {
    ++changes.opened;
    return std::unique_ptr<host::RemoteHost>(std::make_unique<ListingHost>(changes));
  }
  OpenChanges& changes;
};

// A clone of a local bare origin with "feature" checked out, one commit above main.
class PublishingPushTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env;
  RepoFixture repo;
  OpenChanges changes;
  ListingFactory factory{changes};
  PublishingPush push;
  stream::EventStream stream;
  std::vector<std::string> handed;  // the commits handed to the change-request stage
  AfterPush after;

  void SetUp() override {
    for (const auto& [k, v] : test_support::hermetic_git_env()) env.set(k, v);
    env.set("KORVEL_HOME", home.path().string());
    for (const char* name : {"KORVEL_CHECKS_TIMEOUT_SECONDS", "KORVEL_CHECKS_POLL_SECONDS", "KORVEL_CHECK_SOURCE",
                             "KORVEL_DRAFT_CHECKS_GRACE_SECONDS"})
      env.set(name, std::nullopt);
    stream = *stream::open("s-push");
    git(repo.work, {"checkout", "-q", "-b", "feature"});
    repo.commit("feature.txt", "new\n", "feat: add the feature");
    push.identity = "github.com/acme/tool";
    push.branch = "feature";
    push.worktree = repo.work;
    push.run_root = home.path() / "run";
    push.change_base = ChangeBase::named("main");
    push.checkout = repo.work;
    push.hosts = &factory;
    after.open_and_record_change = [this](const std::string& pushed) -> Result<PublicationOutcome> {
      handed.push_back(pushed);
      return PublicationOutcome(ChangeOpened{"https://github.com/acme/tool/pull/1"});
    };
  }
  Result<PublicationOutcome> run(const std::optional<std::string>& lease = std::nullopt) {
    return push_publication(push, stream, merge_path::comparison_env("main"), lease, after);
  }
  std::string origin_feature() { return test_support::git_result(repo.origin, {"rev-parse", "-q", "--verify", "feature"}).out; }
  std::string local_feature() { return git(repo.work, {"rev-parse", "feature"}).substr(0, 40); }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& e : journal_records(stream.path)) out.push_back(e.kind);
    return out;
  }
  void pre_push_hook(const std::string& body) {
    const fs::path hook = repo.work / ".git" / "hooks" / "pre-push";
    test_support::write_file(hook, "#!/bin/sh\n" + body);
    ::chmod(hook.c_str(), 0755);
  }
  // Origin gets `feature` at a commit of its own, made in a second clone.
  std::string push_elsewhere() {
    const fs::path other = repo.dir.path() / "other";
    git(repo.dir.path(), {"clone", "-q", repo.origin.string(), other.string()});
    git(other, {"checkout", "-q", "-b", "feature"});
    test_support::write_file(other / "theirs.txt", "theirs\n");
    git(other, {"add", "-A"});
    git(other, {"commit", "-q", "-m", "theirs"});
    git(other, {"push", "-q", "origin", "feature"});
    return git(other, {"rev-parse", "HEAD"}).substr(0, 40);
  }
};

TEST_F(PublishingPushTest, PushesKeepsTheEvidenceAndHandsThePushedCommitOn) {
  pre_push_hook("test \"$KORVEL_COMPARISON_BASE\" = main || exit 1\n");
  auto outcome = run();
  ASSERT_TRUE(outcome.ok()) << outcome.error().fmt();
  EXPECT_EQ(*outcome, PublicationOutcome(ChangeOpened{"https://github.com/acme/tool/pull/1"}));
  EXPECT_EQ(origin_feature(), local_feature() + "\n");
  EXPECT_EQ(handed, std::vector<std::string>{local_feature()});
  EXPECT_EQ(kinds(), (std::vector<std::string>{"push", "gate-run"}));
  const auto events = journal_records(stream.path);
  EXPECT_EQ(events[0].payload.find("head")->as_string(), local_feature());
  EXPECT_EQ(events[1].payload.find("verdict")->as_string(), "passed");
  EXPECT_TRUE(fs::exists(*push.run_root / "gate-logs" / "feature" / "gate-0001.log"));
}

TEST_F(PublishingPushTest, ABadCheckWaitSettingStopsItBeforeAnythingIsPushed) {
  struct Case {
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"KORVEL_CHECKS_POLL_SECONDS", "0"},      {"KORVEL_CHECKS_POLL_SECONDS", "nan"},
      {"KORVEL_CHECKS_POLL_SECONDS", "1e10"},   {"KORVEL_CHECKS_TIMEOUT_SECONDS", "-5"},
      {"KORVEL_CHECK_SOURCE", "carrier-pigeon"}, {"KORVEL_DRAFT_CHECKS_GRACE_SECONDS", "0"},
  };
  for (const auto& c : cases) {
    ScopedEnv bad(c.name, c.value);
    auto outcome = run();
    ASSERT_FALSE(outcome.ok()) << c.name << "=" << c.value;
    EXPECT_EQ(outcome.error().kind(), ErrorKind::InvalidInput) << c.name;
    EXPECT_EQ(origin_feature(), "") << c.name;
  }
  EXPECT_TRUE(kinds().empty());
  EXPECT_TRUE(handed.empty());
}

TEST_F(PublishingPushTest, TheDraftGraceIsNotReadWhenDraftsAreOff) {
  ScopedEnv bad("KORVEL_DRAFT_CHECKS_GRACE_SECONDS", "0");
  push.drafts_disabled = true;
  auto outcome = run();
  ASSERT_TRUE(outcome.ok()) << outcome.error().fmt();
  EXPECT_EQ(handed.size(), 1u);
}

TEST_F(PublishingPushTest, CancellationBeforeThePushPushesNothing) {
  int asked = 0;
  push.is_cancelled = [&] { return ++asked == 1; };
  auto outcome = run();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().kind(), ErrorKind::PublicationCancelled);
  EXPECT_EQ(outcome.error().message(),
            "the caller cancelled the publication while it prepared feature and before anything was pushed. Nothing "
            "was undone: the branch stays where it is, any change request stays open, and publishing the session "
            "again continues it");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(origin_feature(), "");
  EXPECT_TRUE(kinds().empty());
}

TEST_F(PublishingPushTest, CancellationAfterThePushNamesWhatReachedOrigin) {
  int asked = 0;
  push.is_cancelled = [&] { return ++asked == 2; };
  auto outcome = run();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().kind(), ErrorKind::PublicationCancelled);
  EXPECT_EQ(outcome.error().message(),
            "the caller cancelled the publication while its publishing push ran; feature is on origin at " +
                local_feature() +
                ". Nothing was undone: the branch stays where it is, any change request stays open, and publishing "
                "the session again continues it");
  EXPECT_EQ(origin_feature(), local_feature() + "\n");
  EXPECT_TRUE(handed.empty());
}

TEST_F(PublishingPushTest, ADraftIsRefusedWhileAReadyChangeIsOpen) {
  const host::ChangeRequest open{"7", *url::parse("https://github.com/acme/tool/pull/7"), "abc", "main"};
  push.draft_reason = host::HeldDraft{"still sketching"};
  struct Case {
    const char* name;
    Result<std::vector<host::ChangeRequest>> listed;
    Result<bool> draft;
    bool refused;
  };
  const Case cases[] = {
      {"ready change open", std::vector<host::ChangeRequest>{open}, false, true},
      {"the open change is a draft", std::vector<host::ChangeRequest>{open}, true, false},
      {"nothing open", std::vector<host::ChangeRequest>{}, false, false},
      {"listing fails", Error::InvalidInput("gh failed"), false, false},
      {"draft flag unreadable", std::vector<host::ChangeRequest>{open}, Error::InvalidInput("gh failed"), false},
  };
  for (const auto& c : cases) {
    changes.listed = c.listed;
    changes.draft = c.draft;
    handed.clear();
    auto outcome = run();
    if (c.refused) {
      ASSERT_FALSE(outcome.ok()) << c.name;
      EXPECT_EQ(outcome.error().kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(outcome.error().message().rfind("https://github.com/acme/tool/pull/7 is open for review on the host, "
                                                "and this publication asked for a draft held by the session that "
                                                "opened it (still sketching).",
                                                0),
                0u)
          << outcome.error().message();
      EXPECT_EQ(origin_feature(), "") << c.name;
    } else {
      ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.error().fmt();
      EXPECT_EQ(handed.size(), 1u) << c.name;
    }
  }
}

TEST_F(PublishingPushTest, WithoutADraftTheHostIsAskedOnlyWhetherItCanPublish) {
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(changes.opened, 1);
  EXPECT_EQ(changes.listings, 0);
}

TEST_F(PublishingPushTest, TheIdentityDecidesWhetherThePushMayStart) {
  push.identity = "gitlab.com/acme/tool";
  after.open_and_record_change = [](const std::string&) -> Result<PublicationOutcome> {
    return Error::NotImplemented("change requests on gitlab.com");
  };
  auto other_host = run();
  ASSERT_FALSE(other_host.ok());
  EXPECT_EQ(other_host.error().kind(), ErrorKind::NotImplemented) << "passed on unchanged";
  EXPECT_EQ(origin_feature(), local_feature() + "\n") << "another host still pushes";

  push.identity = "local/tool";
  push.branch = "feature";
  auto local = run();
  ASSERT_FALSE(local.ok());
  EXPECT_EQ(local.error().kind(), ErrorKind::InvalidInput);
  EXPECT_NE(local.error().message().find("is not a hosted repository"), std::string::npos);
}

TEST_F(PublishingPushTest, AFailureAfterThePushSaysTheWorkIsOnOrigin) {
  after.open_and_record_change = [](const std::string&) -> Result<PublicationOutcome> {
    return Error::InvalidInput("gh pr create failed");
  };
  auto outcome = run();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().kind(), ErrorKind::PushedMergePathUnverified);
  const std::string& m = outcome.error().message();
  EXPECT_EQ(m.rfind("feature is on origin at " + local_feature() +
                        " and the merge path could not be read: invalid input: gh pr create failed.",
                    0),
            0u)
      << m;
  EXPECT_NE(m.find("`korvel publish-branch feature --repo " + repo.work.string() + "`"), std::string::npos) << m;

  after.open_and_record_change = [](const std::string&) -> Result<PublicationOutcome> {
    return Error::ChecksUnsettled("not yet");
  };
  auto unsettled = run();
  ASSERT_FALSE(unsettled.ok());
  EXPECT_EQ(unsettled.error(), Error::ChecksUnsettled("not yet"));
}

TEST_F(PublishingPushTest, AnAdoptedDraftTakesThePushWithoutTheChangeStage) {
  push.adopted = *url::parse("https://github.com/acme/tool/pull/9");
  std::vector<std::string> adopted;
  after.into_adopted_draft = [&](const url::Url& u) -> Result<PublicationOutcome> {
    adopted.push_back(u.href());
    return PublicationOutcome(ChangeOpened{u.href()});
  };
  auto outcome = run();
  ASSERT_TRUE(outcome.ok()) << outcome.error().fmt();
  EXPECT_EQ(adopted, std::vector<std::string>{"https://github.com/acme/tool/pull/9"});
  EXPECT_TRUE(handed.empty());
}

TEST_F(PublishingPushTest, WithoutItsOwnStageAnAdoptedDraftIsRecordedWithItsHead) {
  push.adopted = *url::parse("https://github.com/acme/tool/pull/9");
  auto outcome = run();
  ASSERT_TRUE(outcome.ok()) << outcome.error().fmt();
  EXPECT_EQ(*outcome, PublicationOutcome(ChangeOpened{"https://github.com/acme/tool/pull/9"}));
  EXPECT_TRUE(handed.empty());
  EXPECT_EQ(kinds(), (std::vector<std::string>{"push", "change-opened"}));
  const auto opened = journal_records(stream.path).back().payload;
  EXPECT_EQ(opened.find("id")->as_string(), "9");
  EXPECT_EQ(opened.find("base")->as_string(), "main");
  auto head = standings::read_head_records("https://github.com/acme/tool/pull/9");
  ASSERT_TRUE(head.ok()) << head.error().fmt();
  EXPECT_EQ(*head, std::optional<std::string>("feature"));
}

TEST_F(PublishingPushTest, AStaleLeaseIsASyncConflictAndNothingIsOverwritten) {
  // The run last had feature on origin at `lease`; then somebody deleted it there.
  git(repo.work, {"push", "-q", "origin", "feature"});
  const std::string lease = local_feature();
  git(repo.origin, {"branch", "-D", "feature"});
  repo.commit("more.txt", "more\n", "feat: more");
  auto gone = run(lease);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().kind(), ErrorKind::SyncConflict);
  EXPECT_EQ(gone.error().message().rfind("feature is gone from the host, which this run last had at " + lease +
                                             ", and this publication replayed it onto main",
                                         0),
            0u)
      << gone.error().message();
  EXPECT_EQ(origin_feature(), "");

  // Somebody else pushed feature meanwhile: it moved.
  const std::string theirs = push_elsewhere();
  auto moved = run(lease);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().kind(), ErrorKind::SyncConflict);
  EXPECT_EQ(moved.error().message().rfind("feature moved on the host since this run last had it at " + lease +
                                              " — it is at " + theirs + " now — and this publication replayed it onto "
                                              "main",
                                          0),
            0u)
      << moved.error().message();
  EXPECT_NE(moved.error().message().find("`korvel publish-branch feature --repo " + repo.work.string() + "`"),
            std::string::npos);
  EXPECT_EQ(origin_feature(), theirs + "\n") << "theirs is kept";
  EXPECT_TRUE(handed.empty());
}

TEST_F(PublishingPushTest, OtherRefusalsAreTheMergePathsOwn) {
  // No lease and a branch that moved on origin: a plain non-fast-forward.
  const std::string theirs = push_elsewhere();
  auto plain = run();
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().kind(), ErrorKind::PushRejected);
  EXPECT_EQ(plain.error().message().rfind("the publishing push of feature was rejected by the merge path: ", 0), 0u)
      << plain.error().message();
  EXPECT_NE(plain.error().message().find(" Its whole output is artifact "), std::string::npos);

  // A lease origin still holds, refused by the pre-push hook: not a lease problem.
  git(repo.work, {"fetch", "-q", "origin"});
  git(repo.work, {"reset", "-q", "--hard", "origin/feature"});
  repo.commit("mine.txt", "mine\n", "feat: mine");
  pre_push_hook("echo 'remote: korvel: host-prerequisite: jq...' >&2\nexit 1\n");
  auto hooked = run(theirs);
  ASSERT_FALSE(hooked.ok());
  EXPECT_EQ(hooked.error().kind(), ErrorKind::HostPrerequisiteMissing) << hooked.error().fmt();
  EXPECT_EQ(hooked.error().message().rfind(
                "the publishing push of feature was refused by the merge path because this host is missing a "
                "prerequisite: jq.",
                0),
            0u)
      << hooked.error().message();
  EXPECT_EQ(origin_feature(), theirs + "\n");
}

}  // namespace
}  // namespace korvel::publish
