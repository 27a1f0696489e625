#pragma once
// What a publication says about itself before anything is pushed (the change's title, judged by
// the repository's commit-msg hook, and the trailer lines that travel with it), and the
// public/private boundary check of everything it would write.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "boundary/derive/terms.hpp"
#include "error/error.hpp"
#include "host/remote_host.hpp"
#include "trailers/trailers.hpp"
#include "url/url.hpp"

namespace korvel::publish {

// What the message and the boundary step read of the publication.
struct PublicationText {
  std::filesystem::path clone;
  std::filesystem::path worktree;  // where the branch is checked out; empty: the clone
  std::string branch;
  std::string identity;  // the identity key
  std::optional<std::string> title;  // explicit
  std::optional<std::string> body;
  std::vector<std::string> lines;  // the lines the publication already carries
  trailers::TrailerKeys trailer_keys = trailers::TrailerKeys::defaults();
  boundary::TermScope term_scope;
  std::optional<url::Url> adopted;  // --defer-checks: the host is not asked
  const host::HostFactory* hosts = nullptr;
};

struct PublicationMessage {
  std::string title;
  std::vector<std::string> lines;
  friend bool operator==(const PublicationMessage&, const PublicationMessage&) = default;
};

// The judged title; the carried lines, one line per incomplete step of base..branch, and the
// landed-commit line naming the branch's commit when it resolves.
Result<PublicationMessage> publication_message(const PublicationText& text, const std::string& base);

// Scans the commits of base..branch, their paths, contents and messages, the branch, `title` and
// the body when the destination is public. The destination's visibility is the host's answer,
// or on the --defer-checks road what is known here: the rules, then the registry's record, then
// whether the identity is a hosted repository at all. A refusal is gate failed.
Result<void> check_publication_boundary(const PublicationText& text, const std::string& base,
                                        const std::optional<std::string>& title);
// The same check of one commit in `repository` against `base`: its message, paths and lines,
// without the branch, title and body the publication already had checked.
Result<void> check_commit_boundary(const PublicationText& text, const std::filesystem::path& repository,
                                   const std::string& commit, const std::string& base);

}  // namespace korvel::publish
