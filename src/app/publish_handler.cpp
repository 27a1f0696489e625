// `korvel publish`: what can be checked without a repository is checked here, the session is
// published by the publishing core, and its outcome is one line (or, for a failed publication,
// the error and where the branch is now kept).

#include <cstdio>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "app/frame.hpp"
#include "app/handlers.hpp"
#include "app/publication_outcome.hpp"
#include "app/publish_answer.hpp"
#include "app/session_change_context.hpp"
#include "change_url/change_url.hpp"
#include "host/draft_reason.hpp"
#include "shell_words/shell_words.hpp"
#include "subject/subject.hpp"
#include "text/escape.hpp"
#include "text/quote.hpp"
#include "text/text.hpp"
#include "workspace/session_store.hpp"

namespace korvel::app {

namespace {

// Stands in as the reason when --draft is given without --draft-reason.
constexpr std::string_view kHeldSentence =
    "the session that opened this change request is holding it as a draft while its work is still being made";

void err_line(const std::string& line) { write_out(stderr, line + "\n"); }

}  // namespace

// Options are checked in a fixed order (title, body, draft, terms, adopted URL), and the first
// refusal returns before the publishing operation is called. Fields of `options` that the user
// didn't set keep their defaults.
HandlerResult publish(const cli::PublishArgs& args, const CommandContext& context) {
  publish::PublishOptions options;
  if (args.title) {
    auto checked = subject::from_explicit_title(*args.title);
    if (auto* reason = std::get_if<std::string>(&checked)) return Error::InvalidInput(*reason);
    options.title = std::get<subject::Subject>(checked).text();
  }
  KORVEL_TRY_ASSIGN(options.body, read_body_option({"korvel", "publish", args.token}, args.body,
                                                   args.body_file ? std::optional<std::filesystem::path>(*args.body_file)
                                                                  : std::nullopt));
  if (args.draft) {
    // The hold is validated whether its reason is the user's or the built-in sentence, and only
    // then moved into the options, since the move gives up the local copy.
    host::DraftReason hold = host::HeldDraft{args.draft_reason.value_or(std::string(kHeldSentence))};
    KORVEL_TRY(host::validate_draft_reason(hold));
    options.draft_reason = std::move(hold);
  } else if (args.draft_reason) {
    // Under local-direct there is no change request to hold as a draft: only dropping the reason works.
    if (auto record = workspace::read_session_record(args.token); record.ok() && lands_locally(record->identity))
      return Error::InvalidInput(fmt::format(
          "--draft-reason says why a draft is held, and this identity publishes with local-direct, which opens no "
          "change request to hold as one: drop the reason — `{}`",
          shell_words::command_line({"korvel", "publish", args.token})));
    // Also reached when the session record can't be read: the local-direct wording needs a
    // readable record whose identity lands locally. Either way a reason without --draft is
    // refused, not ignored.
    return Error::InvalidInput(fmt::format(
        "--draft-reason says why a draft is held, and nothing asked for a draft. Add --draft — `{}` — or drop the "
        "reason",
        shell_words::command_line({"korvel", "publish", args.token, "--draft", "--draft-reason", "TEXT"})));
  }
  // Three cases reach the core: the flag gives a present but empty list, named terms give that
  // list, and neither leaves the option unset. Testing only for an empty list would merge the
  // first and the last.
  if (args.term_scope.term_scope_empty)
    options.term_scope = std::vector<std::string>{};
  else if (!args.term_scope.term_scope.empty())
    options.term_scope = args.term_scope.term_scope;
  if (args.adopt) {
    // White space around the URL is trimmed for parsing only, so a pasted trailing space is
    // accepted; the refusal quotes the untrimmed argument.
    auto parsed = url::parse(text::trim_white_space(*args.adopt));
    if (!parsed.ok()) {
      // The text is echoed without any user name or password it carries.
      return Error::InvalidInput(fmt::format(
          "{} is not a change request's URL ({}); a URL names one as https://<host>/<owner>/<name>/pull/<number>",
          text::quoted(change_url::without_user_info(*args.adopt)), parsed.reason()));
    }
    options.adopt = std::move(parsed).value();
  }
  options.defer_checks = args.defer_checks;
  if (args.policy) options.policy = merge_policy_of(*args.policy);

  // There are two ways to fail. An error from the operation itself returns here, whereas a
  // publication that ran and failed arrives as an answer of kind Failed and is reported below with
  // word of where the branch is kept.
  KORVEL_TRY_ASSIGN(publish::PublishAnswer answer, context.operations.publish(args.token, options, context.hosts));
  const auto& outcome = answer.outcome;
  if (outcome.kind != publish::SessionOutcome::Kind::Failed) {
    out_line(publication_outcome_text(outcome));
    return ExitByte{0};
  }
  const auto& failed = *outcome.failure;
  // The failure text may contain control characters, which are escaped so that they can't act on
  // the terminal.
  err_line("korvel: " + text::escaped_terminal_controls(failed.text));
  // When the boundary refused the publication, the lines below leave out the branch name; for
  // other causes they quote it.
  const bool boundary = failed.cause == ErrorCause::BoundaryRefused;
  const std::string checkout = failed.execution_checkout.string();
  // A carried branch is reported as preserved in the checkout. If it wasn't carried but a checkout
  // is known, a warning says that nothing outside the session has it. With no checkout to name,
  // neither line is printed.
  if (failed.carried) {
    err_line(boundary ? fmt::format("korvel: the branch is preserved in {}", checkout)
                      : fmt::format("korvel: branch {} is preserved in {}", text::quoted(failed.branch), checkout));
  } else if (!failed.execution_checkout.empty()) {
    err_line(boundary ? fmt::format("korvel: warning: {} refused the branch, so nothing outside this session carries it",
                                    checkout)
                      : fmt::format("korvel: warning: {} refused branch {}, so nothing outside this session carries it",
                                    checkout, text::quoted(failed.branch)));
  }
  // The exit code comes from the failure's kind alone; whether the branch was preserved doesn't
  // alter it.
  return static_cast<ExitByte>(exit_code_of(publish::error_kind_of(failed.kind)));
}

}  // namespace korvel::app
