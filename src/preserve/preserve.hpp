#pragma once
// Preserving an unpublished branch: its copy that carries the work is put on the identity's
// origin under its own name, without a change request, a base or a merge, so that the work
// outlives its clone and can be published later. The push runs no hooks and is never forced.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "boundary/derive/terms.hpp"
#include "error/error.hpp"
#include "git/remote.hpp"
#include "registry/visibility.hpp"
#include "stream/stream.hpp"

namespace korvel::preserve {

enum class PreserveOutcome { Pushed, AlreadyOnOrigin, NoRemote };
// "pushed", "already-on-origin", "no-remote".
std::string_view outcome_word(PreserveOutcome outcome);

struct PreserveArgs {
  std::string repo;    // an identity key, a registered alias, an origin URL or a path
  std::string branch;
  boundary::TermScope term_scope;
};

struct PreserveRecord {
  std::string identity;
  std::string branch;
  std::filesystem::path checkout;  // the copy's location: a checkout or a run clone
  std::optional<std::string> remote;  // the origin URL
  std::optional<std::string> commit;  // the tip preserved
  PreserveOutcome outcome = PreserveOutcome::Pushed;
  friend bool operator==(const PreserveRecord&, const PreserveRecord&) = default;
};

// The stream of this host's session (open or closed) whose record names the identity and
// branch, else "preserve-{path-safe branch}"; labelled `identity`.
Result<stream::EventStream> open_preserve_stream(std::string_view identity, std::string_view branch);

// Journals branch-preserved {branch, identity, remote, commit, outcome} in the development
// phase (best effort) and gives the record back.
PreserveRecord record_branch_preserved(stream::EventStream& stream, const PreserveRecord& record);

// Push rejected: the origin declined the preserving push. `location` is where the copy is to be
// reconciled; the command to run again names `checkout`, the checkout the repository text named.
Error declined_push_error(std::string_view identity, const std::filesystem::path& checkout,
                          const std::filesystem::path& location, std::string_view branch, std::string_view origin,
                          const git::PushOutcome& push);

Result<PreserveRecord> preserve_branch(const PreserveArgs& args);
// The same, asking `hosts` whether the destination is public.
Result<PreserveRecord> preserve_branch(const PreserveArgs& args, const registry::HostOpener& hosts);

}  // namespace korvel::preserve
