#include "publish/publication_output.hpp"

#include <fmt/format.h>

#include "publish/checks_reports.hpp"

namespace korvel::publish {

std::string output_excerpt(std::string_view text, std::string_view note) { return log_excerpt(text, note); }

std::string requested_draft_words(const host::DraftReason& reason) {
  if (const auto* held = std::get_if<host::HeldDraft>(&reason))
    return fmt::format("a draft held by the session that opened it ({})", held->because);
  const auto& awaiting = std::get<host::AwaitingReleaseDraft>(reason);
  return fmt::format("a draft awaiting {} {}", awaiting.awaiting, awaiting.target);
}

Error draft_over_open_change_error(const std::string& branch, const std::string& url, const host::DraftReason& reason) {
  return Error::InvalidInput(fmt::format(
      "{} is open for review on the host, and this publication asked for {}. A change that is open can land, so "
      "reporting it as a draft would say the work is held back when nothing is holding it. Lift nothing and publish "
      "{} without a draft, or close that change request and publish again",
      url, requested_draft_words(reason), branch));
}

}  // namespace korvel::publish
