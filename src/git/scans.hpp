#pragma once
// Commit scans: the incomplete-step marks, their attestations and the other trailers read back
// out of the messages of a range.

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "git/history.hpp"
#include "trailers/trailers.hpp"

namespace korvel::git {

enum class IncompleteStepState { Clean = 0, Unattested = 1, Attested = 2 };

Result<std::vector<std::string>> incomplete_commits_in_range(const RepoPair& repo, const std::string& from,
                                                             const std::string& to, const trailers::TrailerKeys& keys);
Result<std::vector<std::string>> incomplete_trailer_prefixes(const RepoPair& repo, const std::string& from,
                                                             const std::string& to, const std::string& own_prefix);
Result<bool> range_has_incomplete_step(const RepoPair& repo, const std::string& from, const std::string& to,
                                       const std::string& marker_line);
Result<IncompleteStepState> incomplete_step_state(const RepoPair& repo, const std::string& from, const std::string& to,
                                                  const trailers::TrailerKeys& keys);
Result<std::vector<std::string>> incomplete_commit_lines(const RepoPair& repo, const std::string& from,
                                                         const std::string& to, const trailers::TrailerKeys& keys);
Result<std::optional<std::string>> incomplete_step_change_base(const RepoPair& repo, const std::string& from,
                                                               const std::string& to, const trailers::TrailerKeys& keys);
// Never an error: an unreadable range answers none.
std::optional<std::string> latest_trailer_value(const RepoPair& repo, const std::string& from, const std::string& to,
                                                const trailers::TrailerKeys& keys);
Result<std::vector<std::pair<std::string, std::string>>> stack_base_trailers(const RepoPair& repo,
                                                                             const std::string& from,
                                                                             const std::string& to,
                                                                             const std::string& excluded_branch,
                                                                             const trailers::TrailerKeys& keys);

// A subject, or the refusal text.
struct ChangeSubject {
  bool ok;
  std::string text;
};
// Over base..tip; the texts name the tip as "HEAD", as a worktree checked out at it would.
Result<ChangeSubject> change_subject(const std::filesystem::path& checkout, const std::string& base,
                                     const trailers::TrailerKeys& keys, const std::string& tip = "HEAD");

// Rank of a conventional-commit subject: breaking 6, feat 5, fix 4, perf 3, refactor 2,
// ci/docs/test/build/style 1, anything else 0.
int conventional_rank(std::string_view subject);
// The prefix of a "{prefix}Status: incomplete" line, when the line is one and the prefix valid.
std::optional<std::string> incomplete_status_prefix(std::string_view line);
// A value that reads as an absolute URL with a scheme and a host.
bool looks_like_url(std::string_view text);

}  // namespace korvel::git
