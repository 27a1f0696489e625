/*
 * Pins the fixed vocabulary of the journal: the spelling of event kinds, phases and significance
 * levels, and the rule that derives significance from a kind and its outcome. Names are looked up
 * in both directions, and refusal texts are compared literally because they list the accepted
 * names in table order. The tests call free functions on constant values, so they share no state
 * and need no order.
 */
#include "journal/kinds.hpp"

#include <gtest/gtest.h>

namespace korvel::journal {
namespace {

TEST(EventKinds, TableEnds) {
  EXPECT_EQ(kind_name(EventKind::SessionOpened), "session-opened");
  EXPECT_EQ(kind_name(EventKind::MergeArmed), "merge-armed");
  EXPECT_EQ(kind_display_name(EventKind::ChangeOpened), "ChangeOpened");
  EXPECT_EQ(kind_default_phase(EventKind::SessionClosed), Phase::Development);
  EXPECT_EQ(kind_default_phase(EventKind::ReleaseObserved), Phase::Release);
  EXPECT_EQ(kind_default_phase(EventKind::BaseArrived), Phase::Integrate);
  // Walks the enum by number, which relies on the kinds running without gaps from 0 to
  // kEventKindCount - 1. Two kinds sharing a name would fail, since the reverse lookup can return
  // just one of them.
  for (std::size_t i = 0; i < kEventKindCount; ++i) {
    auto k = static_cast<EventKind>(i);
    auto back = kind_from_name(kind_name(k));
    ASSERT_TRUE(back.ok()) << kind_name(k);
    EXPECT_EQ(*back, k);
  }
}

TEST(EventKinds, NameMappingIsExact) {
  auto k = kind_from_name("merge-armed");
  ASSERT_TRUE(k.ok());
  // Pins the enum position, so a kind inserted ahead of this one shifts the number and fails here.
  EXPECT_EQ(static_cast<int>(*k), 35);
  for (const char* bad : {"MERGE-ARMED", "merge_armed", "Merge-armed", ""}) {
    auto r = kind_from_name(bad);
    ASSERT_FALSE(r.ok()) << bad;
    const auto& m = r.error().message();
    EXPECT_EQ(m.rfind(std::string("unknown variant `") + bad + "`, expected one of `session-opened`, `fetch`, ", 0), 0u)
        << m;
    EXPECT_TRUE(m.ends_with("`base-merge`, `merge-armed`")) << m;
  }
}

TEST(Significance, Names) {
  EXPECT_EQ(significance_name(Significance::Blocker), "blocker");
  EXPECT_EQ(*significance_from_name("progress"), Significance::Progress);
  auto r = significance_from_name("urgent");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unknown variant `urgent`, expected one of `milestone`, `blocker`, `progress`");
}

// A failed or verdictless check blocks only with a true first argument to of_check: (true, Failed)
// is a Blocker, (false, Failed) is Progress. ChecksSettled is stricter: the two passed outcomes
// give Milestone, while even none() blocks.
TEST(Significance, Rule) {
  using K = EventKind;
  using O = EventOutcome;
  using C = CheckOutcome;
  struct Case {
    K kind;
    O outcome;
    Significance want;
  } cases[] = {
      {K::ChangeCheck, O::of_check(true, C::Failed), Significance::Blocker},
      {K::ChangeCheck, O::of_check(true, C::NoVerdict), Significance::Blocker},
      {K::ChangeCheck, O::of_check(false, C::Failed), Significance::Progress},
      {K::ChangeCheck, O::of_check(true, C::Pending), Significance::Progress},
      {K::ChecksSettled, O::passed(), Significance::Milestone},
      {K::ChecksSettled, O::passed_with_skipped(), Significance::Milestone},
      {K::ChecksSettled, O::no_verdict(), Significance::Blocker},
      {K::ChecksSettled, O::failed(), Significance::Blocker},
      {K::ChecksSettled, O::none(), Significance::Blocker},
      {K::ChecksSettled, O::of_check(false, C::Passed), Significance::Blocker},
      {K::Push, O::failed(), Significance::Blocker},
      {K::Push, O::none(), Significance::Progress},
      {K::ChangeMerged, O::failed(), Significance::Blocker},
      {K::ChangeMerged, O::none(), Significance::Milestone},
      {K::ChangeMerged, O::passed(), Significance::Milestone},
      {K::GateRun, O::passed(), Significance::Progress},
      {K::BaseArrived, O::none(), Significance::Milestone},
      {K::DraftKeptForReview, O::none(), Significance::Blocker},
      {K::SyncConflict, O::passed(), Significance::Blocker},
  };
  for (const auto& c : cases)
    EXPECT_EQ(significance_of(c.kind, c.outcome), c.want) << kind_name(c.kind) << " " << static_cast<int>(c.outcome.tag);
}

TEST(Phases, Names) {
  EXPECT_EQ(phase_name(Phase::Integrate), "integrate");
  EXPECT_EQ(phase_from_name("review"), Phase::Review);
  EXPECT_FALSE(phase_from_name("Review").has_value());
  // The lookup returns a bare optional, so the text for a refusal comes from this separate
  // function.
  EXPECT_EQ(unknown_phase_message("Review"),
            "unknown variant `Review`, expected one of `development`, `integrate`, `review`, `release`");
}

}  // namespace
}  // namespace korvel::journal
