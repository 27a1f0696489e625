/*
 * Turns a check watch that failed or ran out of time into the error shown to the user. Both
 * reports record the required-checks gate first and then build their text from the standings they
 * are given, and the failure report adds the log that earlier polls stored in the watch. Neither
 * asks the host anything, so they describe the last poll.
 */
#include "publish/checks_reports.hpp"

#include <fmt/format.h>

#include "gate_run/gate_run.hpp"
#include "policy/rules.hpp"
#include "shell_words/shell_words.hpp"
#include "stream/artifact.hpp"
#include "text/quote.hpp"
#include "text/text.hpp"
#include "utf8/utf8.hpp"

namespace korvel::publish {

namespace {

// Limits the log text alone; the line about omitted output comes on top of it.
constexpr std::size_t kExcerptBytes = 2048;

// Reads forward by code point, so white space outside ASCII is recognised too. `end` is the offset
// just after the last character that is not white space: "ok \n" gives 2, and a text of white
// space alone gives an empty view.
std::string_view without_trailing_white_space(std::string_view s) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = utf8::next(s, i);
    if (!text::is_white_space(c)) end = i;
  }
  return s.substr(0, end);
}

// Only joins; the callers have already quoted the names.
std::string quoted_join(const std::vector<std::string>& entries) { return text::join(entries, ", "); }

}  // namespace

std::string log_excerpt(std::string_view log, std::string_view label) {
  const std::string_view text = without_trailing_white_space(log);
  if (text.size() <= kExcerptBytes) return std::string(text);
  // A text of 3000 bytes is cut at offset 952, which may fall inside a character or a line.
  // Leading UTF-8 continuation bytes are dropped first, then everything up to the first line end,
  // so the excerpt starts on a full line. A tail without a line end is kept as it is.
  std::string_view tail = text.substr(text.size() - kExcerptBytes);
  while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) tail.remove_prefix(1);
  if (auto nl = tail.find('\n'); nl != std::string_view::npos) tail.remove_prefix(nl + 1);
  return fmt::format("[…earlier output omitted; {}…]\n{}", label, tail);
}

Error report_failed_check(ChecksWatch& watch, stream::EventStream& stream, const std::vector<CheckStanding>& standings,
                          const CheckRun& failed) {
  record_required_checks_gate(watch, stream, gate_run::GateVerdict::Failed, standings);
  // Stays null when no log was stored for the check, and the message then leaves out both
  // sentences about it.
  const LogArtifact* log = nullptr;
  for (const auto& entry : watch.logs)
    if (entry.check == failed.name) log = &entry;
  std::string said;
  std::string artifact;
  if (log) {
    // An artifact that cannot be read, or holds only white space, drops the quotation but keeps
    // the command for reading the log.
    if (auto content = stream::read_artifact(log->id); content.ok()) {
      const std::string excerpt = log_excerpt(*content, "the whole log is the check's artifact");
      if (!text::trim_white_space(excerpt).empty()) said = " It said:\n" + gate_run::printable_output(excerpt);
    }
    artifact = fmt::format(" Its whole log is artifact {} — `{}`.", log->id,
                           shell_words::command_line({"korvel", "artifact", "cat", log->id}));
  }
  const std::string ran = failed.details_url ? fmt::format(" It ran at {}.", failed.details_url->href()) : std::string();
  const std::string conclusion = failed.conclusion ? *failed.conclusion : std::string("without a conclusion");
  // The log excerpt comes last because it can run over many lines.
  return Error::RequiredCheckFailed(
      fmt::format("required check {} concluded {}.{}{}{}", text::quoted(failed.name), conclusion, ran, artifact, said));
}

Error report_unsettled_checks(ChecksWatch& watch, stream::EventStream& stream, bool runs_on_head,
                              const std::vector<CheckStanding>& standings, const RequiredChecks& in_force,
                              std::string_view phrase) {
  // Marks the watch before the gate is recorded, because the recording is handed the same watch.
  watch.timed_out = true;
  watch.skipped = skipped_check_names(standings);
  record_required_checks_gate(watch, stream, gate_run::GateVerdict::NoVerdict, standings);
  const std::string secs =
      policy::number_text(std::chrono::duration<double>(watch.time_limit).count());
  const std::string url = watch.change.url.href();
  // Without a run on the pushed commit, a list of standings would hide the real cause, so this
  // case gets its own message.
  if (!runs_on_head)
    return Error::ChecksUnsettled(fmt::format(
        "the host had not {} {} within {}s; it has reported no check at all on {}, the commit this publication "
        "pushed — every check it does report is attached to some other commit",
        phrase, url, secs, watch.head));

  // Checks with any other outcome join no list and so count as settled in the text below.
  std::vector<std::string> unsettled, no_verdict, skipped;
  for (const auto& s : standings) {
    const std::string name = text::quoted(s.name);
    if (!s.outcome) unsettled.push_back(name + " (no run yet)");
    else if (*s.outcome == CheckOutcome::Pending) unsettled.push_back(name);
    else if (*s.outcome == CheckOutcome::NoVerdict)
      no_verdict.push_back(name + ": " + (s.run && s.run->conclusion ? *s.run->conclusion : std::string("unknown")));
    else if (*s.outcome == CheckOutcome::Skipped) skipped.push_back(name);
  }
  // The most pressing cause wins. If build has no run and lint completed with the conclusion
  // stale, both are named, build first; skipped checks are mentioned only when neither of those
  // lists has an entry.
  std::string detail;
  if (!unsettled.empty()) {
    detail = "still unsettled: " + quoted_join(unsettled);
    if (!no_verdict.empty()) detail += "; completed with no verdict: " + quoted_join(no_verdict);
  } else if (!no_verdict.empty()) {
    detail = "completed with no verdict: " + quoted_join(no_verdict);
  } else if (!skipped.empty()) {
    detail = "skipped on the draft, so not run on it: " + text::list_at_most_ten(skipped);
  } else if (!standings.empty()) {
    detail = "every required check it declared had settled";
  } else if (in_force.state != RequiredChecks::State::None) {
    // Reached with no standings at all while the requirement is not known to be none.
    detail = "it has marked no check required on it";
  } else {
    detail = "the host declared no required check on it at all";
  }
  // Added only when the declaration was unreadable, to show that the detail above rests on the
  // host's marking.
  const std::string reason =
      in_force.state == RequiredChecks::State::Unreadable
          ? ". Which checks it requires could not be read, so they were read from the checks it marked required: " +
                in_force.reason
          : std::string();
  return Error::ChecksUnsettled(fmt::format("the host had not {} {} within {}s; {}{}", phrase, url, secs, detail, reason));
}

}  // namespace korvel::publish
