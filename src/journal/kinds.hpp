#pragma once
// Event kinds, phases, significance and the outcome a recording operation reports.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "records/phase.hpp"

namespace korvel::journal {

// A phase is a record value; the journal names it as its own.
using records::Phase;

enum class EventKind : std::uint8_t {
  SessionOpened, Fetch, LockWait, LockAcquired, CommitPreserved, BranchPreserved, Push,
  ChangeOpened, ChangeDrafted, DraftLifted, DraftLiftedEarly, DraftKeptForReview, ChecksSettled,
  ChangeDescribed, ChangeCheck, ChangeMerged, BaseArrived, MergeQueued, MergeCompleted,
  RecoveryAttested, SyncConflict, SessionClosed, ReleaseProbed, ReleaseAcknowledged,
  ReleaseObserved, BranchSuperseded, BranchRetired, GateRun, ReviewCommentsRead,
  ReviewReplyPosted, StackBaseAssembled, ChangeStandingsRead, ChangeRetargeted, ChangeReopened,
  BaseMerge, MergeArmed,
};
inline constexpr std::size_t kEventKindCount = 36;

enum class Significance : std::uint8_t { Milestone, Blocker, Progress };

// The outcome of one check run, as the status fold reports it.
enum class CheckOutcome : std::uint8_t { Passed, Failed, Skipped, Pending, NoVerdict };

// What an operation says about the step an event reports.
struct EventOutcome {
  enum class Tag : std::uint8_t { None, Failed, Check, Passed, PassedWithSkipped, NoVerdict };
  Tag tag = Tag::None;
  bool required = false;                       // Check only
  CheckOutcome check = CheckOutcome::Passed;   // Check only

  static EventOutcome none() { return {}; }
  static EventOutcome failed() { return {Tag::Failed}; }
  static EventOutcome passed() { return {Tag::Passed}; }
  static EventOutcome passed_with_skipped() { return {Tag::PassedWithSkipped}; }
  static EventOutcome no_verdict() { return {Tag::NoVerdict}; }
  static EventOutcome of_check(bool required, CheckOutcome outcome) { return {Tag::Check, required, outcome}; }
};

std::string_view phase_name(Phase p);
std::optional<Phase> phase_from_name(std::string_view name);
// The refusal of a word that names no phase: "unknown variant `x`, expected one of `development`, ...".
std::string unknown_phase_message(std::string_view name);

std::string_view kind_name(EventKind k);
std::string_view kind_display_name(EventKind k);
Phase kind_default_phase(EventKind k);
// Exact, case-sensitive; refused with the unknown-variant message listing all 36 names.
Result<EventKind> kind_from_name(std::string_view name);
std::optional<EventKind> find_kind(std::string_view name);

std::string_view significance_name(Significance s);
Result<Significance> significance_from_name(std::string_view name);

Significance significance_of(EventKind kind, const EventOutcome& outcome);

// "unknown variant `{name}`, expected one of `a`, `b`, ..." (or "expected `a`" for a single word).
std::string unknown_variant_message(std::string_view name, const std::string_view* words, std::size_t count);

}  // namespace korvel::journal
