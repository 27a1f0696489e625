/*
 * Resolves one typed reference to a single identity and branch. resolve_reference tries each
 * reading in turn: a URL is settled by the recorded streams and never falls through, while a
 * token, branch or commit that finds nothing gives way to the next reading. Every reading gathers
 * candidates, and those that can yield several pass them to pick_single_work, which refuses more
 * than one. A repository named by the caller narrows the searches, and check_named_repository
 * enforces it where the answer comes straight from a record. Nothing is kept between calls; the
 * commit search appends to the caller's notes.
 */
#include "status/reference_resolve.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "change_url/change_url.hpp"
#include "git/native.hpp"
#include "git/refs.hpp"
#include "git/runner.hpp"
#include "git/verbs.hpp"
#include "registry/registered_key.hpp"
#include "registry/repository_resolve.hpp"
#include "status/locate.hpp"
#include "text/quote.hpp"
#include "workspace/places.hpp"
#include "workspace/session_store.hpp"

namespace korvel::status {

namespace {



// The returned reference points into the key, so it must not outlive the streams that hold the
// key.
const std::string& key_identity(const ChangeKey& key) {
  if (const auto* labelled = std::get_if<fold::LabelledScope>(&key)) return labelled->label;
  return std::get<fold::RepositoryScope>(key).identity;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The seven-digit floor keeps short hex words from being searched as commits: "beef" fails,
// "deadbee" passes. There is no upper limit, and passing says nothing about whether such a commit
// exists.
bool reads_as_commit(std::string_view r) {
  return r.size() >= 7 && std::all_of(r.begin(), r.end(), is_hex);
}

// Streams with these prefixes are denied the shortcut in resolve_change_url that takes the
// identity straight from the event's key; for them the branch has to be looked up.
bool is_run_stream(std::string_view name) {
  return name.starts_with("publish-branch-") || name.starts_with("recover-") || name.starts_with("preserve-");
}

// The pointers borrow from the streams vector given to resolve_change_url and stay valid only
// while that vector is unchanged. They are set together, so a null stream means nothing matched.
struct Found {
  const Recorded* stream = nullptr;
  const ChangeKey* key = nullptr;
  const fold::Stamped<fold::Opened>* opened = nullptr;
};

// Finds the opening event whose URL matches, takes the branch from its stream, then settles the
// identity: from the event's key if that suffices, otherwise from current holders of the branch,
// and last from retirements. The first matching stream wins.
Result<WorkCandidate> resolve_change_url(const registry::Registry& registry, std::string_view r,
                                         const std::vector<Recorded>& streams,
                                         const std::optional<std::string>& n) {
  Found found;
  // A change request's number is a number: /pull/007 names what /pull/7 recorded.
  auto kept = [](std::string_view url) {
    // Text that does not parse as a change request's URL is compared exactly as written.
    auto parsed = change_url::parse(url);
    return parsed.ok() ? parsed->canonical() : std::string(url);
  };
  const std::string asked = kept(r);
  for (const auto& s : streams) {
    for (const auto& [key, proofs] : s.proofs) {
      if (proofs.opened && (proofs.opened->value.url == r || kept(proofs.opened->value.url) == asked)) {
        found = Found{&s, &key, &*proofs.opened};
        break;
      }
    }
    // The inner break leaves only the loop over proofs; without this check a later stream could
    // replace the first match.
    if (found.stream) break;
  }
  if (!found.stream)
    return Error::InvalidInput(fmt::format(
        "no change request at {} was opened through `korvel` on this host, so nothing here records which branch it "
        "carries. Ask about the branch by name instead",
        r));
  const Recorded& s = *found.stream;
  if (!s.branch)
    return Error::InvalidInput(fmt::format(
        "the event stream for {} records the change request at {} and names no branch, so nothing here can tell "
        "which work it carries. `korvel events {}` is what it does hold",
        text::quoted(s.token), r, s.token));
  const std::string& b = *s.branch;
  // The name comes from a recorded stream, so it is checked before any lookup uses it as a branch.
  if (!git::is_acceptable_branch_name(b))
    return Error::InvalidInput(fmt::format(
        "the event stream for {} records the change request at {} as carrying {} is a name git would not accept, so "
        "nothing here can look for it. `korvel events {}` is what that stream holds",
        text::quoted(s.token), r, text::quoted(b), s.token));
  // The key's spelling may differ in case from the registry's, so from here on the registered
  // spelling is used. It is empty when no registered identity matches.
  const auto registered = registry::registered_key_ignoring_case(registry.identities, key_identity(*found.key));
  // A labelled key of a registered identity answers at once, even if no checkout holds the branch
  // any more. The caller's repository is not consulted here, which is why resolve_reference checks
  // the result against it afterwards.
  if (!is_run_stream(s.token) && registered && std::holds_alternative<fold::LabelledScope>(*found.key))
    return WorkCandidate{*registered, b};
  // The caller's repository takes precedence over the identity the stream suggests; with neither,
  // the holder search is not narrowed.
  const std::optional<std::string> among = n ? n : registered;
  KORVEL_TRY_ASSIGN(auto holders, branch_holders(registry, b, among));
  if (!holders.empty()) return pick_single_work(holders, r, "change request");
  // The opening event's time is passed along as the starting point, so that the retirement sought
  // belongs to this change request and not to earlier work under the same branch name.
  auto retired = retirements_of_branch_since(streams, b, found.opened->at.text, std::string(r), n);
  if (!retired.empty()) return pick_single_work(retired, r, "change request");
  if (n)
    return Error::InvalidInput(fmt::format(
        "the change request at {} carries branch {}, which no checkout or run clone of repository {} holds; ask about "
        "it without naming a repository, or name the one it belongs to",
        r, b, text::quoted(*n)));
  return Error::InvalidInput(fmt::format(
      "the change request at {} carries branch {}, which no checkout or run clone of any registered identity holds, "
      "so nothing here can say which work it was. `korvel recoverable` lists the preserved branches",
      r, b));
}

// Whether the commit is one in the place's object stores.
bool has_commit(const std::filesystem::path& place, const std::string& commit) {
  // The native lookup settles most of the question without starting a process; only an Unknown
  // answer falls through to running git below.
  switch (git::native::commit_exists(place, {}, commit)) {
    case git::native::Tri::Yes:
      return true;
    case git::native::Tri::No:
      return false;
    case git::native::Tri::Unknown:
      break;
  }
  // The ^{commit} suffix makes git peel the object to a commit, so the id of a blob or tree does
  // not count. A git that could not be run reads as "not here".
  auto run = git::cat_file_exists(place, commit + "^{commit}");
  return run.ok() && run->code == 0;
}

}  // namespace

std::string_view reference_kind_word(ReferenceKind kind) {
  switch (kind) {
    case ReferenceKind::ChangeUrl:
      return "change-url";
    case ReferenceKind::SessionToken:
      return "session-token";
    case ReferenceKind::Branch:
      return "branch";
    case ReferenceKind::Commit:
      return "commit";
  }
  return "branch";
}

// Callers test for an empty list first, since zero candidates would also be reported as ambiguous.
// Two candidates on the same branch in different identities are still two pieces of work.
Result<WorkCandidate> pick_single_work(const std::vector<WorkCandidate>& candidates, std::string_view reference,
                                       std::string_view kind_word) {
  if (candidates.size() == 1) return candidates.front();
  std::vector<std::string> listed;
  for (const auto& c : candidates) listed.push_back(fmt::format("{} in identity {}", c.branch, text::quoted(c.identity)));
  return Error::InvalidInput(fmt::format(
      "{} is an ambiguous {}: {} pieces of work answer to it — {}. Ask about one of them by a reference only it has: "
      "a session token, or the URL of its change request",
      text::quoted(reference), kind_word, candidates.size(), fmt::join(listed, "; ")));
}

// The comparison is exact, including case, so the repository must be given as the registry's key.
// Without a repository the candidate passes through unchanged.
Result<WorkCandidate> check_named_repository(WorkCandidate candidate, std::string_view reference,
                                             const std::optional<std::string>& repository) {
  if (!repository || candidate.identity == *repository) return candidate;
  return Error::InvalidInput(fmt::format(
      "{} names work in repository {}, not in {}; ask about it without naming a repository, or name the one it "
      "belongs to",
      text::quoted(reference), text::quoted(candidate.identity), text::quoted(*repository)));
}

// Walks every checkout of each searched identity and asks git, branch by branch, whether the
// commit is an ancestor of the tip. A copy that git cannot read adds a note and the search goes
// on, so an empty result with notes is weaker than one without.
Result<std::vector<WorkCandidate>> commit_holders(const registry::Registry& registry, const std::string& commit,
                                                  const std::optional<std::string>& repository,
                                                  std::vector<std::string>& notes) {
  KORVEL_TRY_ASSIGN(auto sessions, workspace::list_session_records());
  std::vector<WorkCandidate> out;
  for (const auto& key : identity_keys_to_search(registry, repository)) {
    KORVEL_TRY_ASSIGN(auto resolved, registry::resolve_repository(registry, key));
    auto default_branch = git::default_branch_of_origin(resolved.checkout);
    KORVEL_TRY_ASSIGN(auto places, workspace::identity_checkouts(registry, resolved));
    for (const auto& place : places) {
      // Places lacking the commit are passed over quietly, because asking about ancestry there
      // would make git fail and leave a misleading note.
      if (!git::is_work_tree(place) || !has_commit(place, commit)) continue;
      auto names = git::local_branch_names(place);
      if (!names.ok()) {
        notes.push_back(unreadable_copy_note(place, names.error().fmt(), sessions));
        continue;
      }
      for (const auto& name : *names) {
        // The default branch holds all landed work, so counting it would make a landed commit
        // ambiguous. If the default branch could not be determined, no branch is left out.
        if (default_branch.ok() && name == *default_branch) continue;
        auto run = git::merge_base_is_ancestor(place, commit, name);
        // merge-base --is-ancestor exits with 0 for yes and 1 for no; any other code is a failure.
        // The break gives up on this copy after one note instead of repeating it for each
        // remaining branch.
        if (!run.ok() || (run->code != 0 && run->code != 1)) {
          notes.push_back(unreadable_copy_note(place, run.ok() ? git::failure_detail(*run) : run.error().fmt(),
                                               sessions));
          break;
        }
        WorkCandidate candidate{key, name};
        // The same branch in two checkouts of one identity is one piece of work; without this
        // check pick_single_work would see two and refuse.
        if (run->code == 0 && std::find(out.begin(), out.end(), candidate) == out.end())
          out.push_back(std::move(candidate));
      }
    }
  }
  return out;
}

Result<WorkReference> resolve_reference(const registry::Registry& registry, std::string_view reference,
                                        const std::vector<Recorded>& streams,
                                        const std::optional<std::string>& repository,
                                        std::vector<std::string>& notes) {
  const std::string r(reference);
  const auto& n = repository;
  if (r.starts_with("http://") || r.starts_with("https://")) {
    KORVEL_TRY_ASSIGN(auto work, resolve_change_url(registry, r, streams, n));
    KORVEL_TRY_ASSIGN(work, check_named_repository(std::move(work), r, n));
    return WorkReference{std::move(work), ReferenceKind::ChangeUrl};
  }
  // A failed read is not an error here: the text is simply not a session token and is tried as a
  // branch next.
  if (auto record = workspace::read_session_record(r); record.ok()) {
    KORVEL_TRY_ASSIGN(auto work, check_named_repository(WorkCandidate{record->identity, record->branch}, r, n));
    return WorkReference{std::move(work), ReferenceKind::SessionToken};
  }
  if (git::is_acceptable_branch_name(r)) {
    KORVEL_TRY_ASSIGN(auto holders, branch_holders(registry, r, n));
    // Retired branches are consulted only when no copy holds the name now, so live work wins over
    // finished work that used the same name.
    if (holders.empty()) holders = identities_that_retired_branch(streams, r, n);
    if (!holders.empty()) {
      KORVEL_TRY_ASSIGN(auto work, pick_single_work(holders, r, "branch"));
      return WorkReference{std::move(work), ReferenceKind::Branch};
    }
  }
  // Hex text may also be a branch name: "deadbeef" gets here only if no branch, held or retired,
  // answered to it.
  if (reads_as_commit(r)) {
    KORVEL_TRY_ASSIGN(auto recorded, commits_recorded_in_streams(registry, streams, r, n));
    // The recorded streams are asked first; the walk through every checkout, which runs git per
    // branch, happens only if they know nothing of the commit.
    if (recorded.empty()) {
      KORVEL_TRY_ASSIGN(recorded, commit_holders(registry, r, n, notes));
    }
    if (!recorded.empty()) {
      KORVEL_TRY_ASSIGN(auto work, pick_single_work(recorded, r, "commit"));
      return WorkReference{std::move(work), ReferenceKind::Commit};
    }
  }
  if (n)
    return Error::InvalidInput(fmt::format(
        "{} names no work this host knows in repository {}: it is not a change request `korvel` opened there, a "
        "session token it printed for it, a branch any checkout or run clone of that identity holds, or a commit one "
        "of those branches carries. `korvel recoverable` lists the preserved branches",
        text::quoted(r), text::quoted(*n)));
  return Error::InvalidInput(fmt::format(
      "{} names no work this host knows: it is not a change request `korvel` opened, a session token it printed, a "
      "branch any checkout or run clone of a registered identity holds, or a commit one of those branches carries. "
      "`korvel repos` lists the identities and `korvel recoverable` lists the preserved branches",
      text::quoted(r)));
}

}  // namespace korvel::status
