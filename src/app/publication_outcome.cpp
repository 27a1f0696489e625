/*
 * Turns the end of a publication into one line and an exit byte. The outcome is a variant, and
 * std::visit picks the wording for the alternative it holds. Errors, and the one outcome that
 * counts as an error, go to report_error; the rest go to standard output with exit 0. A separate
 * mapping turns the command line's policy into the recorded one.
 */
#include "app/publication_outcome.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "app/frame.hpp"
#include "publish/change_watch.hpp"
#include "text/escape.hpp"

namespace korvel::app {

namespace {

struct OutcomeText {
  std::string operator()(const publish::NothingToPublish&) const {
    return "nothing to publish: the base already carries this branch's content";
  }
  std::string operator()(const publish::ChangeOpened& o) const { return publish::change_outcome_text(o); }
  // A change request that landed is named by its URL, as `publish` names it; a squash landing by
  // its commit.
  std::string operator()(const publish::Landed& o) const { return "merged at " + o.url.value_or(o.commit); }
  std::string operator()(const publish::MergeArmedWaiting& o) const { return o.explanation; }
  std::string operator()(const publish::ArmedNotMergedYet& o) const { return "merge queued for " + o.change.url.href(); }
  std::string operator()(const publish::LeftOpen& o) const { return "change request open at " + o.change.url.href(); }
};

// What was answered on standard output goes out before the refusal.
ExitByte print_error(const Error& error) {
  std::fflush(stdout);
  return report_error(error);
}

}  // namespace

std::string publication_outcome_text(const publish::PublicationOutcome& outcome) {
  return std::visit(OutcomeText{}, outcome);
}

ExitByte print_publication_outcome(const Result<publish::PublicationOutcome>& result) {
  if (!result.ok()) return print_error(result.error());
  // The result is ok here, yet this outcome must not exit 0: it is rebuilt as an Error from its
  // own kind and explanation. Its overload in OutcomeText therefore serves only direct callers of
  // publication_outcome_text.
  if (const auto* waiting = std::get_if<publish::MergeArmedWaiting>(&*result))
    return print_error(Error(waiting->kind, waiting->explanation));
  std::string line = publication_outcome_text(*result) + "\n";
  note_done("the publication ended all the same: " + publication_outcome_text(*result));
  write_out(stdout, line);
  return 0;
}

records::MergePolicy merge_policy_of(cli::Policy policy) {
  switch (policy) {
    case cli::Policy::LocalDirect: return records::MergePolicy::LocalDirect;
    case cli::Policy::ChangeAuto: return records::MergePolicy::ChangeAuto;
    case cli::Policy::ChangeDirect: return records::MergePolicy::ChangeDirect;
    // Leaves the switch for the shared return, so a value outside the enum also becomes
    // ChangeOpen.
    case cli::Policy::ChangeOpen: break;
  }
  return records::MergePolicy::ChangeOpen;
}

}  // namespace korvel::app
