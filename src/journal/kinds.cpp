#include "journal/kinds.hpp"

namespace korvel::journal {

namespace {

struct KindRow {
  std::string_view name;
  std::string_view display;
  Phase phase;
};

constexpr std::array<KindRow, kEventKindCount> kKinds{{
    {"session-opened", "SessionOpened", Phase::Development},
    {"fetch", "Fetch", Phase::Development},
    {"lock-wait", "LockWait", Phase::Development},
    {"lock-acquired", "LockAcquired", Phase::Development},
    {"commit-preserved", "CommitPreserved", Phase::Development},
    {"branch-preserved", "BranchPreserved", Phase::Development},
    {"push", "Push", Phase::Development},
    {"change-opened", "ChangeOpened", Phase::Review},
    {"change-drafted", "ChangeDrafted", Phase::Review},
    {"draft-lifted", "DraftLifted", Phase::Review},
    {"draft-lifted-early", "DraftLiftedEarly", Phase::Review},
    {"draft-kept-for-review", "DraftKeptForReview", Phase::Review},
    {"checks-settled", "ChecksSettled", Phase::Review},
    {"change-described", "ChangeDescribed", Phase::Review},
    {"change-check", "ChangeCheck", Phase::Review},
    {"change-merged", "ChangeMerged", Phase::Review},
    {"base-arrived", "BaseArrived", Phase::Integrate},
    {"merge-queued", "MergeQueued", Phase::Integrate},
    {"merge-completed", "MergeCompleted", Phase::Integrate},
    {"recovery-attested", "RecoveryAttested", Phase::Development},
    {"sync-conflict", "SyncConflict", Phase::Integrate},
    {"session-closed", "SessionClosed", Phase::Development},
    {"release-probed", "ReleaseProbed", Phase::Release},
    {"release-acknowledged", "ReleaseAcknowledged", Phase::Release},
    {"release-observed", "ReleaseObserved", Phase::Release},
    {"branch-superseded", "BranchSuperseded", Phase::Integrate},
    {"branch-retired", "BranchRetired", Phase::Integrate},
    {"gate-run", "GateRun", Phase::Development},
    {"review-comments-read", "ReviewCommentsRead", Phase::Review},
    {"review-reply-posted", "ReviewReplyPosted", Phase::Review},
    {"stack-base-assembled", "StackBaseAssembled", Phase::Integrate},
    {"change-standings-read", "ChangeStandingsRead", Phase::Review},
    {"change-retargeted", "ChangeRetargeted", Phase::Review},
    {"change-reopened", "ChangeReopened", Phase::Review},
    {"base-merge", "BaseMerge", Phase::Integrate},
    {"merge-armed", "MergeArmed", Phase::Review},
}};

constexpr std::array<std::string_view, 4> kPhaseNames{"development", "integrate", "review", "release"};
constexpr std::array<std::string_view, 3> kSignificanceNames{"milestone", "blocker", "progress"};

const std::array<std::string_view, kEventKindCount>& kind_names() {
  static const std::array<std::string_view, kEventKindCount> names = [] {
    std::array<std::string_view, kEventKindCount> out{};
    for (std::size_t i = 0; i < kEventKindCount; ++i) out[i] = kKinds[i].name;
    return out;
  }();
  return names;
}

}  // namespace

std::string unknown_variant_message(std::string_view name, const std::string_view* words, std::size_t count) {
  std::string m = "unknown variant `";
  m += name;
  m += "`, expected ";
  if (count == 1) {
    m += '`';
    m += words[0];
    m += '`';
    return m;
  }
  m += "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) m += ", ";
    m += '`';
    m += words[i];
    m += '`';
  }
  return m;
}

std::string_view phase_name(Phase p) { return kPhaseNames[static_cast<std::size_t>(p)]; }

std::optional<Phase> phase_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kPhaseNames.size(); ++i)
    if (kPhaseNames[i] == name) return static_cast<Phase>(i);
  return std::nullopt;
}

std::string unknown_phase_message(std::string_view name) {
  return unknown_variant_message(name, kPhaseNames.data(), kPhaseNames.size());
}

std::string_view kind_name(EventKind k) { return kKinds[static_cast<std::size_t>(k)].name; }
std::string_view kind_display_name(EventKind k) { return kKinds[static_cast<std::size_t>(k)].display; }
Phase kind_default_phase(EventKind k) { return kKinds[static_cast<std::size_t>(k)].phase; }

std::optional<EventKind> find_kind(std::string_view name) {
  for (std::size_t i = 0; i < kEventKindCount; ++i)
    if (kKinds[i].name == name) return static_cast<EventKind>(i);
  return std::nullopt;
}

Result<EventKind> kind_from_name(std::string_view name) {
  if (auto k = find_kind(name)) return *k;
  return Error::InvalidInput(unknown_variant_message(name, kind_names().data(), kEventKindCount));
}

std::string_view significance_name(Significance s) { return kSignificanceNames[static_cast<std::size_t>(s)]; }

Result<Significance> significance_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kSignificanceNames.size(); ++i)
    if (kSignificanceNames[i] == name) return static_cast<Significance>(i);
  return Error::InvalidInput(unknown_variant_message(name, kSignificanceNames.data(), kSignificanceNames.size()));
}

Significance significance_of(EventKind kind, const EventOutcome& outcome) {
  using T = EventOutcome::Tag;
  if (outcome.tag == T::Failed || outcome.tag == T::NoVerdict) return Significance::Blocker;
  if (outcome.tag == T::Check && outcome.required &&
      (outcome.check == CheckOutcome::Failed || outcome.check == CheckOutcome::NoVerdict))
    return Significance::Blocker;
  switch (kind) {
    case EventKind::ChangeOpened:
    case EventKind::ChangeDrafted:
    case EventKind::ChangeMerged:
    case EventKind::BaseArrived: return Significance::Milestone;
    case EventKind::DraftKeptForReview:
    case EventKind::SyncConflict: return Significance::Blocker;
    case EventKind::ChecksSettled:
      return outcome.tag == T::Passed || outcome.tag == T::PassedWithSkipped ? Significance::Milestone
                                                                             : Significance::Blocker;
    default: return Significance::Progress;
  }
}

}  // namespace korvel::journal
