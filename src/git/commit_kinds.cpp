/*
 * Applies the text conventions of commit messages. A kind is read only from what stands before the
 * first colon of a subject. Trailer reading is left to functions that look at one message or one
 * line, and the message for a preserved step is put together from the caller's trailer keys.
 */
#include "git/commit_kinds.hpp"

#include <fmt/format.h>

#include "git/readers.hpp"
#include "git/scans.hpp"

namespace korvel::git {

std::string_view commit_kind_name(CommitKind kind) {
  switch (kind) {
    case CommitKind::Breaking: return "breaking";
    case CommitKind::Feat: return "feat";
    case CommitKind::Fix: return "fix";
    case CommitKind::Perf: return "perf";
    case CommitKind::Refactor: return "refactor";
    case CommitKind::Minor: return "minor";
    case CommitKind::None: break;
  }
  return "none";
}

CommitKind conventional_commit_kind(std::string_view subject) {
  auto colon = subject.find(':');
  if (colon == std::string_view::npos) return CommitKind::None;
  std::string_view head = subject.substr(0, colon);
  // Tested before the type, so a '!' anywhere ahead of the colon wins: "docs!: x" and "feat(ui)!:
  // x" are both Breaking.
  if (head.find('!') != std::string_view::npos) return CommitKind::Breaking;
  // Cuts off a scope, so "fix(io)" gives "fix"; without a '(' find returns npos and substr keeps
  // the whole head.
  std::string_view type = head.substr(0, head.find('('));
  // Types are compared exactly: no trimming, no case folding.
  if (type == "feat") return CommitKind::Feat;
  if (type == "fix") return CommitKind::Fix;
  if (type == "perf") return CommitKind::Perf;
  if (type == "refactor") return CommitKind::Refactor;
  if (type == "ci" || type == "docs" || type == "test" || type == "build" || type == "style") return CommitKind::Minor;
  return CommitKind::None;
}

std::vector<std::string> trailer_values(const std::vector<LoggedCommit>& commits, const trailers::TrailerKeys& keys) {
  std::vector<std::string> values;
  for (const auto& c : commits) {
    for (auto& v : trailer_values(c.message, keys.recovered_incomplete_key)) values.push_back(std::move(v));
  }
  return values;
}

std::optional<std::string> incomplete_status_trailer(std::string_view line) { return incomplete_status_prefix(line); }

std::string incomplete_step_message(std::string_view subject, const trailers::TrailerKeys& keys,
                                    const std::optional<std::string>& change_base) {
  std::string message = fmt::format(
      "chore: preserve {} (incomplete step)\n\nPreserved by korvel after the session did not complete.\n\n{}", subject,
      keys.incomplete_step_line);
  // A single line feed joins this to the line above; a blank line would split the closing
  // paragraph, where git looks for trailers.
  if (change_base) message += fmt::format("\n{} {}", keys.change_base_key, *change_base);
  return message;
}

}  // namespace korvel::git
