/*
 * Maps a member's kind to fixed wording; only Skipped leaves the switch, reaching the return that
 * adds the outcome's reason.
 */
#include "publish/train_outcome.hpp"

namespace korvel::publish {

std::string train_outcome_text(const integrate::TrainMemberOutcome& outcome) {
  switch (outcome.kind) {
    case integrate::MemberKind::Merged: return "merged";
    case integrate::MemberKind::AlreadyMerged: return "already-merged";
    case integrate::MemberKind::Skipped: break;
  }
  return "skipped (" + outcome.reason + ")";
}

}  // namespace korvel::publish
