/*
 * Words a session publication's outcome in two steps: the kind selects the sentence, then a note
 * on uncommitted submodule changes is appended if there are any. Both steps only build text;
 * printing and the exit code belong to the caller.
 */
#include "app/publish_answer.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace korvel::app {

namespace {

std::string outcome_text(const publish::SessionOutcome& outcome) {
  using Kind = publish::SessionOutcome::Kind;
  const std::string& at = outcome.location;
  switch (outcome.kind) {
    case Kind::Merged: return fmt::format("merged at {}", at);
    case Kind::Opened: return fmt::format("change request open at {}", at);
    case Kind::OpenedAsDraft:
      return fmt::format("change request open as a draft at {}, which cannot land while it is one", at);
    case Kind::GreenDraft:
      return fmt::format("change request's checks are green at {}, and it is kept as a draft for its user's review", at);
    case Kind::PushedIntoDraft:
      return fmt::format("pushed into the draft at {}, kept for its user's review; its checks were not read", at);
    case Kind::MergeQueued: return fmt::format("merge queued for {}", at);
    case Kind::NothingToPublish: return "nothing to publish: the base already carries this branch's content";
    // A failure that carries no details gives an empty string.
    case Kind::Failed: return outcome.failure ? outcome.failure->text : std::string();
  }
  return {};
}

}  // namespace

std::string publication_outcome_text(const publish::SessionOutcome& outcome) {
  std::string text = outcome_text(outcome);
  // A failed outcome skips the note even when left_out has entries, so its message stays exactly
  // as it came.
  if (outcome.left_out.empty() || outcome.kind == publish::SessionOutcome::Kind::Failed) return text;
  // The plural follows the count: one entry "a" reads "the submodule a", while "a" and "b" read
  // "the submodules a, b".
  return fmt::format("{}; left out: the uncommitted changes inside the submodule{} {}, which no commit of this branch "
                     "carries — commit them in the submodule first, then its new commit here",
                     text, outcome.left_out.size() == 1 ? "" : "s", fmt::join(outcome.left_out, ", "));
}

}  // namespace korvel::app
