#include "publish/publish_branch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/program_read_out_services.hpp"
#include "branch_world.hpp"
#include "journal_lines.hpp"
#include "records/json.hpp"
#include "naming/naming.hpp"
#include "stream/stream.hpp"

namespace korvel::publish {
namespace {

namespace fs = std::filesystem;
using test_support::git;
using test_support::rev_of;

const std::string kUrl = "https://github.com/o/r/pull/7";

struct PublishWorld : test_support::BranchWorld {
  int drives = 0;
  int follow_ups = 0;
  std::string driven_head;
  Result<PublicationOutcome> drive_answer = PublicationOutcome(Landed{"landed"});
  Result<PublicationOutcome> follow_answer = PublicationOutcome(ArmedNotMergedYet{});
  PublishBranchServices services;

  PublishWorld() {
    save_registry();
    services.read_out = app::read_out_services();
    services.drive = [this](const publish::BranchPublication& p) -> Result<PublicationOutcome> {
      ++drives;
      driven_head = rev_of(p.run.checkouts.worktree, "HEAD");
      return drive_answer;
    };
    services.follow_change = [this](const ResumedPublication& p) -> Result<PublicationOutcome> {
      ++follow_ups;
      EXPECT_EQ(p.resumed.change.number, "7");
      return follow_answer;
    };
  }

  PublishBranchRequest request(const std::string& branch) {
    PublishBranchRequest r;
    r.repository = work;
    r.branch = branch;
    r.term_scope = boundary::TermScope::of({});
    return r;
  }

  Result<PublicationOutcome> publish(const PublishBranchRequest& r) { return publish_branch(hosts, r, services); }

  fs::path stream_file(const std::string& name) const { return home.path() / "streams" / (name + ".ndjson"); }
  std::size_t run_roots() const {
    fs::path family = home.path() / "workspaces" / "publications";
    if (!fs::exists(family)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(family), fs::directory_iterator()));
  }

  void verified(const std::string& branch, const std::string& tip) {
    verified::VerifiedPublication publication{identity, branch, "main", work, work, trailers::TrailerKeys::defaults()};
    verified::record_verified_publication(publication, tip, "7", kUrl);
    host::ChangeRequest c;
    c.number = "7";
    c.url = *url::parse(kUrl);
    c.head = tip;
    c.base = "main";
    host.open = std::vector<host::ChangeRequest>{c};
  }
};

TEST(PublishBranch, IncompleteProvenanceIsRefusedBeforeAnythingIsPublished) {
  struct Case {
    std::string name;
    std::vector<std::string> messages;
    std::string refusal;
  };
  const std::string one = "feat: half (incomplete step)";
  const std::string trailer = "feat: stopped\n\nKorvel-Status: incomplete";
  const std::string other = "feat: stopped\n\nOther-Status: incomplete";
  PublishWorld probe;
  const std::string recover_cmd = fmt::format("korvel recover feature/x --repo {}", probe.work.string());
  auto marked = [&](int n) {
    return fmt::format(
        "branch feature/x carries incomplete provenance ({} unattested marker(s)): a step stopped before it finished, "
        "and publishing it means attesting that a green verification cleared what stopped. `publish-branch` "
        "publishes completed work; land this one with `{}`, which writes that attestation",
        n, recover_cmd);
  };
  const Case cases[] = {
      {"one marked by its message", {"feat: done", one}, marked(1)},
      {"one by the trailer line and one by the message", {trailer, "feat: done", one}, marked(2)},
      {"a trailer under another prefix", {other},
       fmt::format("branch feature/x carries provenance under the trailer prefix \"Other-\", which this host is not "
                   "configured to read. Set trailer_prefix to \"Other-\" in the rules file at {}, which must declare "
                   "version 4 to carry that key; confirm it with `korvel rules check --repo {}`, then land it with "
                   "`{}`. Until then nothing may publish it as though it were complete",
                   (probe.home.path() / "rules.yml").string(), probe.work.string(), recover_cmd)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PublishWorld w;
    w.make_branch("feature/x", c.messages);
    auto r = w.publish(w.request("feature/x"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    // The paths differ per world; compare with this world's.
    std::string expected = c.refusal;
    for (std::size_t at; (at = expected.find(probe.work.string())) != std::string::npos;)
      expected.replace(at, probe.work.string().size(), w.work.string());
    for (std::size_t at; (at = expected.find(probe.home.path().string())) != std::string::npos;)
      expected.replace(at, probe.home.path().string().size(), w.home.path().string());
    EXPECT_EQ(r.error().message(), expected);
    EXPECT_EQ(w.drives, 0);
  }
}

TEST(PublishBranch, TheFreshRoadCatchesUpAndHandsTheRunToTheDrive) {
  PublishWorld w;
  std::string tip = w.make_branch("feature/x");
  auto r = w.publish(w.request("feature/x"));
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_EQ(*r, PublicationOutcome(Landed{"landed"}));
  EXPECT_EQ(w.drives, 1);
  EXPECT_EQ(w.driven_head, tip);
  EXPECT_EQ(w.follow_ups, 0);
  auto events = test_support::journal_records(w.stream_file("publish-branch-feature-x"));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].kind, "base-merge");
  const auto* label = events[0].labels.find_extra("identity");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(records::to_compact(*label), "\"github.com/o/r\"");
}

TEST(PublishBranch, StreamNames) {
  struct Case {
    std::string branch;
    std::string stream;
  };
  const Case cases[] = {
      {"feature/x", "publish-branch-feature-x"},
      {"a+b", "publish-branch-" + naming::path_safe_name("a+b")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch);
    PublishWorld w;
    w.make_branch(c.branch);
    auto r = w.publish(w.request(c.branch));
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    EXPECT_TRUE(fs::exists(w.stream_file(c.stream)));
  }
  EXPECT_EQ(naming::path_safe_name("a+b").size(), 12u);
}

TEST(PublishBranch, AnUnregisteredRepositoryOpensAnUnlabelledStreamAndIsReportedByTheReadOut) {
  PublishWorld w;
  w.make_branch("feature/x");
  test_support::TempDir elsewhere("korvel-elsewhere");
  auto request = w.request("feature/x");
  request.repository = elsewhere.path();
  auto r = w.publish(request);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("is not a registered repository"), std::string::npos) << r.error().message();
  auto registry = registry::load();
  ASSERT_TRUE(registry.ok());
  auto events = open_stream_for_checkout(*registry, elsewhere.path(), "unlabelled-probe");
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(events->labels.find_extra("identity"), nullptr);
}

TEST(PublishBranch, AVerifiedPublicationIsTakenUpAtItsChecks) {
  PublishWorld w;
  std::string tip = w.make_branch("feature/x");
  w.verified("feature/x", tip);
  testing::internal::CaptureStderr();
  auto r = w.publish(w.request("feature/x"));
  std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_EQ(*r, PublicationOutcome(ArmedNotMergedYet{}));
  EXPECT_EQ(said, fmt::format("korvel: resuming the verified publication of feature/x at {}: {} is open and nothing it "
                              "was verified with has changed, so it is taken up at its checks\n",
                              tip, kUrl));
  EXPECT_EQ(w.follow_ups, 1);
  EXPECT_EQ(w.drives, 0);
  EXPECT_EQ(w.run_roots(), 0u);
}

TEST(PublishBranch, TheResumedRoadFailsEarlyOnABadChecksSetting) {
  PublishWorld w;
  std::string tip = w.make_branch("feature/x");
  w.verified("feature/x", tip);
  w.env.set("KORVEL_CHECKS_POLL_SECONDS", "0");
  testing::internal::CaptureStderr();
  auto r = w.publish(w.request("feature/x"));
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("KORVEL_CHECKS_POLL_SECONDS"), std::string::npos) << r.error().fmt();
  EXPECT_EQ(w.follow_ups, 0);
}

TEST(PublishBranch, AFailedFollowUpLeavesTheMergePathUnverified) {
  PublishWorld w;
  std::string tip = w.make_branch("feature/x");
  w.verified("feature/x", tip);
  w.follow_answer = Error::InvalidInput("the host went away");
  testing::internal::CaptureStderr();
  auto r = w.publish(w.request("feature/x"));
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::PushedMergePathUnverified);
  // A failure whose kind already says what happened keeps it.
  w.follow_answer = Error::ChecksUnsettled("still running");
  testing::internal::CaptureStderr();
  r = w.publish(w.request("feature/x"));
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::ChecksUnsettled);
}

TEST(PublishBranch, AStaleRecordIsForgottenAndTheBranchVerifiedAgain) {
  PublishWorld w;
  std::string tip = w.make_branch("feature/x");
  w.verified("feature/x", tip);
  w.host.open = std::vector<host::ChangeRequest>{};
  testing::internal::CaptureStderr();
  auto r = w.publish(w.request("feature/x"));
  std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_NE(said.find("cannot be resumed"), std::string::npos);
  EXPECT_EQ(w.drives, 1);
  EXPECT_EQ(w.follow_ups, 0);
  EXPECT_FALSE(fs::exists(*verified::record_path(w.identity, "feature/x")));
}

}  // namespace
}  // namespace korvel::publish
