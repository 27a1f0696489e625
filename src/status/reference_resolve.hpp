#pragma once
// Turning the text a caller typed (a change request's URL, a session token, a branch name or a
// commit, read in that order) into the piece of work it names. Only reads; every refusal is an
// invalid-input error that says what was looked for and what to do instead.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "registry/document.hpp"
#include "status/branch_records.hpp"

namespace korvel::status {

enum class ReferenceKind { ChangeUrl, SessionToken, Branch, Commit };
// "change-url", "session-token", "branch" or "commit".
std::string_view reference_kind_word(ReferenceKind kind);

struct WorkReference {
  WorkCandidate work;
  ReferenceKind kind = ReferenceKind::Branch;
  friend bool operator==(const WorkReference&, const WorkReference&) = default;
};

// `repository`: the one identity key the caller narrowed the question to, if any. Copies git
// cannot read during the commit search become notes.
Result<WorkReference> resolve_reference(const registry::Registry& registry, std::string_view reference,
                                        const std::vector<Recorded>& streams,
                                        const std::optional<std::string>& repository,
                                        std::vector<std::string>& notes);

// Exactly one candidate, else the ambiguity refusal; the kind word is "branch", "commit" or
// "change request".
Result<WorkCandidate> pick_single_work(const std::vector<WorkCandidate>& candidates, std::string_view reference,
                                       std::string_view kind_word);
Result<WorkCandidate> check_named_repository(WorkCandidate candidate, std::string_view reference,
                                             const std::optional<std::string>& repository);

// The branches on this host, other than the origin's default branch, whose history holds the commit.
Result<std::vector<WorkCandidate>> commit_holders(const registry::Registry& registry, const std::string& commit,
                                                  const std::optional<std::string>& repository,
                                                  std::vector<std::string>& notes);

}  // namespace korvel::status
