#include "status/publication_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace korvel::status {
namespace {

using records::LandingState;
using S = PublicationState;

LandingStatus landing(LandingState state) {
  LandingStatus l;
  l.state = state;
  if (state == LandingState::Yes || state == LandingState::InPart)
    l.evidence = records::LandingEvidence{records::EvidenceTier::Trailer, "c0ffee", {}, {}};
  l.unlanded = 2;
  return l;
}

TEST(PublicationState, FirstRuleThatApplies) {
  struct Case {
    const char* name;
    std::optional<LandingStatus> landed;
    bool chosen;
    std::optional<std::uint64_t> ahead;
    HostAnswer host;
    RecordedChange recorded;
    S want;
  };
  const auto yes = landing(LandingState::Yes), part = landing(LandingState::InPart), no = landing(LandingState::No),
             unknown = landing(LandingState::Unknown);
  const std::vector<Case> cases{
      {"landed beats an open change", yes, true, 3, HostAnswer::Open, RecordedChange::RecordedAndQueued, S::Landed},
      {"landed in part", part, true, 3, HostAnswer::Open, RecordedChange::Recorded, S::LandedInPart},
      {"unknown, nothing ahead", unknown, true, 0, HostAnswer::Open, RecordedChange::Recorded, S::NothingToPublish},
      {"unknown, one ahead", unknown, true, 1, HostAnswer::NoneOpen, RecordedChange::None, S::MaybeLanded},
      {"unknown, no copy chosen", unknown, false, std::nullopt, HostAnswer::NoneOpen, RecordedChange::None,
       S::MaybeLanded},
      {"open and queued", no, true, 1, HostAnswer::Open, RecordedChange::RecordedAndQueued, S::Queued},
      {"open and recorded", no, true, 1, HostAnswer::Open, RecordedChange::Recorded, S::Open},
      {"open, never recorded here", no, true, 1, HostAnswer::Open, RecordedChange::None, S::Open},
      {"undecided counts as no", std::nullopt, false, std::nullopt, HostAnswer::Open, RecordedChange::None, S::Open},
      {"recorded, host unreachable", no, true, 1, HostAnswer::Unavailable, RecordedChange::Recorded, S::Published},
      {"recorded, none open", no, true, 1, HostAnswer::NoneOpen, RecordedChange::Recorded, S::ClosedWithoutLanding},
      {"queued but not open", no, true, 1, HostAnswer::NoneOpen, RecordedChange::RecordedAndQueued,
       S::ClosedWithoutLanding},
      {"nothing recorded", no, true, 1, HostAnswer::NoneOpen, RecordedChange::None, S::Unpublished},
      {"nothing recorded, host unreachable", std::nullopt, false, std::nullopt, HostAnswer::Unavailable,
       RecordedChange::None, S::Unpublished},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(publication_state_word(publication_state_code(c.landed, c.chosen, c.ahead, c.host, c.recorded)),
              publication_state_word(c.want));
  }
}

class NextStep : public ::testing::Test {
 protected:
  StatusReport report_in(S state, LandingState landed = LandingState::No) {
    StatusReport r;
    r.identity.key = "github.com/acme/tool";
    r.identity.publication_checkout = "/work/tool";
    r.branch.name = "feature/x";
    r.branch.base = "main";
    r.branch.holders.push_back(BranchCopy{"/work/tool", std::nullopt, CopyHolder::PublicationCheckout});
    r.branch.provenance = Provenance::Complete;
    r.publication.state = state;
    r.publication.landed = landing(landed);
    return r;
  }
};

TEST_F(NextStep, StatesWithoutACommand) {
  struct Case {
    S state;
    LandingState landed;
    std::optional<std::string> url;
    std::string because;
  };
  const std::vector<Case> cases{
      {S::Landed, LandingState::Yes, std::nullopt,
       "the work landed: a landing trailer on the base says branch \"feature/x\" reached main. Nothing advances it"},
      {S::Queued, LandingState::No, "https://github.com/acme/tool/pull/7",
       "the host has queued the merge of https://github.com/acme/tool/pull/7 and lands it once its required checks "
       "pass"},
      {S::Open, LandingState::No, std::nullopt,
       "the change request is open on the host and lands when what its policy waits for — review, or the host's "
       "required checks — is done"},
      {S::Published, LandingState::No, "https://github.com/acme/tool/pull/7",
       "https://github.com/acme/tool/pull/7 was opened for this branch, and the host could not be asked what became "
       "of it; the checks section says why"},
      {S::MaybeLanded, LandingState::Unknown, std::nullopt,
       // No repository stands at /work/tool, so what main carries is not claimed.
       "nothing records that branch \"feature/x\" reached main: no landing, no change request's number in the base's "
       "history, and no landing trailer, yet history does not rule a landing out. It could not be read whether main carries "
       "everything it changed. Read it with `git -C /work/tool diff --stat main...feature/x` before publishing "
       "it"},
      {S::NothingToPublish, LandingState::Unknown, std::nullopt,
       "branch \"feature/x\" has nothing main does not already carry, so there is nothing to publish"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(publication_state_word(c.state));
    auto r = report_in(c.state, c.landed);
    r.publication.change_url = c.url;
    auto next = suggest_next_step(r);
    EXPECT_FALSE(next.command);
    EXPECT_EQ(next.because, c.because);
  }
}

TEST_F(NextStep, PreservedWorkByItsRules) {
  // Nothing on this host holds it.
  auto r = report_in(S::Unpublished);
  r.branch.holders.clear();
  auto next = suggest_next_step(r);
  EXPECT_FALSE(next.command);
  EXPECT_EQ(next.because,
            "no checkout or run clone of identity \"github.com/acme/tool\" holds branch \"feature/x\", so there is "
            "nothing here to publish. Where its origin still holds it, `korvel import feature/x --repo " +
                r.identity.publication_checkout.string() +
                "` makes it reachable here again (`--from` names another repository that holds it)");

  // An open session publishes.
  r = report_in(S::ClosedWithoutLanding);
  const std::filesystem::path worktree = std::filesystem::temp_directory_path();
  r.session =
      SessionEntry{"s-0123456789ab", records::SessionState::Open, records::Liveness::Stale, "main", "/c", worktree};
  next = suggest_next_step(r);
  EXPECT_EQ(next.command, "korvel publish s-0123456789ab");
  EXPECT_EQ(next.because,
            "session s-0123456789ab is open and still holds branch \"feature/x\" (its owner is stale), so this is not "
            "preserved work: publishing the session is what lands it");

  // A session whose worktree is gone cannot publish: the branch is published by name.
  r.session->worktree = worktree / "korvel-no-such-worktree";
  next = suggest_next_step(r);
  EXPECT_EQ(next.command, "korvel publish-branch feature/x --repo /work/tool");
  r.session->worktree = worktree;

  // A closed session does not; an unattested marker needs recover.
  r.session->state = records::SessionState::Closed;
  r.branch.provenance = Provenance::IncompleteUnattested;
  next = suggest_next_step(r);
  EXPECT_EQ(next.command, "korvel recover feature/x --repo /work/tool");

  r = report_in(S::LandedInPart, LandingState::InPart);
  next = suggest_next_step(r);
  EXPECT_EQ(next.command, "korvel publish-branch feature/x --repo /work/tool");
  EXPECT_EQ(next.because,
            "branch \"feature/x\" landed in part: a landing trailer on the base (c0ffee) says work of it reached main, "
            "and it has 2 commit(s) since that the landing does not carry");

  r = report_in(S::Unpublished);
  r.branch.name = "it's \"x\"";
  r.identity.publication_checkout = "/work/my tool";
  next = suggest_next_step(r);
  EXPECT_EQ(next.command, "korvel publish-branch 'it'\\''s \"x\"' --repo '/work/my tool'");
  EXPECT_EQ(next.because,
            "branch \"it's \\\"x\\\"\" is preserved and unpublished: it has commits main does not carry, and no "
            "session holds it");
}

TEST_F(NextStep, AStackBaseIsNeverLandedWhateverItsState) {
  auto r = report_in(S::Unpublished);
  r.branch.name = "stack-base/a/b";
  std::vector<records::ParentHead> parents;
  for (int i = 0; i < 11; ++i) parents.push_back({"p" + std::to_string(i), "h" + std::to_string(i)});
  r.branch.stack_base = parents;
  auto next = suggest_next_step(r);
  EXPECT_FALSE(next.command);
  EXPECT_EQ(next.because,
            "branch \"stack-base/a/b\" is a stack base: it merges p0@h0, p1@h1, p2@h2, p3@h3, p4@h4, p5@h5, p6@h6, "
            "p7@h7, p8@h8, p9@h9, and 1 more onto main for the changes drafted against it, and is never landed itself "
            "— each parent lands through its own change request. `korvel stack-base` advances it");
}

}  // namespace
}  // namespace korvel::status
