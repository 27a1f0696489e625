#pragma once
// Small text rules about commit messages: the kind of a subject, the recovered-incomplete
// values of a list of commits, the incomplete-step line under any prefix, and the message of a
// commit that preserves an incomplete step.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/history.hpp"
#include "trailers/trailers.hpp"

namespace korvel::git {

// ---- commit kinds and trailer lines ---------------------------------------------------------

// The class of a commit subject; the value is its rank, higher is more significant.
enum class CommitKind : int { None = 0, Minor = 1, Refactor = 2, Perf = 3, Fix = 4, Feat = 5, Breaking = 6 };

inline int rank(CommitKind kind) { return static_cast<int>(kind); }
// "breaking", "feat", "fix", "perf", "refactor", "minor", "none".
std::string_view commit_kind_name(CommitKind kind);

CommitKind conventional_commit_kind(std::string_view subject);

// The values of every "{prefix}Recovered-Incomplete:" line, in commit order and line order.
std::vector<std::string> trailer_values(const std::vector<LoggedCommit>& commits, const trailers::TrailerKeys& keys);
// The prefix a "{prefix}Status: incomplete" line was written with, when it is a valid one.
std::optional<std::string> incomplete_status_trailer(std::string_view line);
// The message of a commit that preserves an incomplete step; no line feed at its end.
std::string incomplete_step_message(std::string_view subject, const trailers::TrailerKeys& keys,
                                    const std::optional<std::string>& change_base);

}  // namespace korvel::git
