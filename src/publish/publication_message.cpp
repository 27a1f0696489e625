#include "publish/publication_message.hpp"

#include "boundary/boundary_check.hpp"
#include "boundary/publication.hpp"
#include "git/refs.hpp"
#include "git/scans.hpp"
#include "host/github_host.hpp"
#include "publish/change_opening.hpp"
#include "publish/commit_msg_hook.hpp"
#include "boundary/derive/derive.hpp"
#include "registry/identity_key.hpp"
#include "registry/public_destination.hpp"
#include "registry/repository_resolve.hpp"
#include "registry/store.hpp"

namespace korvel::publish {

namespace {

// Whether the destination is checked as public, without asking the remote host. Only the rules
// answer "private" here: a recorded one was learnt earlier, and the repository may have been
// made public since, so a destination counts as public unless it is a place on this machine.
// `key` is `identity` as the check reads a destination; `target` where git pushes it.
Result<bool> treated_as_public_unasked(const std::string& identity, const registry::IdentityKey& key,
                                       const boundary::PushTarget& target) {
  KORVEL_TRY_ASSIGN(registry::Registry reg, registry::load());
  const std::string checkout = registry::checkout_path_of_identity(reg, identity).value_or("");
  KORVEL_TRY_ASSIGN(std::optional<registry::Visibility> declared,
                    boundary::rules_declared_visibility()(reg, key, checkout));
  if (declared) return *declared == registry::Visibility::Public;
  if (auto found = reg.identities.find(identity); found != reg.identities.end())
    if (found->second.visibility == registry::Visibility::Public) return true;
  return !registry::stays_local(key, target.local);
}

Result<void> check_scan(const PublicationText& text, const boundary::PublicationInput& publication) {
  if (!text.adopted) {
    if (!text.hosts) return Error::InvalidInput("no host to ask whether " + text.identity + " is public");
    return boundary::check_publication(host::visibility_opener(*text.hosts), text.identity, publication,
                                       text.term_scope);
  }
  // Read as the check above reads its destination.
  const registry::IdentityKey destination = registry::parse_identity_key(text.identity);
  KORVEL_TRY_ASSIGN(const boundary::PushTarget target, boundary::refuse_push_elsewhere(publication.repository, destination));
  KORVEL_TRY_ASSIGN(bool is_public, treated_as_public_unasked(text.identity, destination, target));
  if (!is_public) return {};
  // The host is not asked on this road: no other repository's recorded "public" is believed.
  const boundary::RecordedPublic recheck{nullptr, destination.key};
  const boundary::ScanResult scan = boundary::scan_against_origin(publication, text.term_scope, &recheck);
  boundary::write_diagnostics("publication", scan.verdict.kind, scan.stats);
  return boundary::refusal_with_evidence(scan.verdict, scan.findings);
}

}  // namespace

Result<PublicationMessage> publication_message(const PublicationText& text, const std::string& base) {
  const SubjectJudge judge = [&](const subject::Subject& s) {
    return judge_subject_with_commit_msg_hook(text.worktree.empty() ? text.clone : text.worktree, text.branch,
                                              s.text());
  };
  KORVEL_TRY_ASSIGN(subject::Subject title,
                    change_subject(text.clone, base, text.branch, text.title, text.trailer_keys, judge));
  PublicationMessage message{title.text(), text.lines};
  KORVEL_TRY_ASSIGN(std::vector<std::string> incomplete,
                    git::incomplete_commit_lines(git::RepoPair(text.clone), base, git::branch_ref(text.branch), text.trailer_keys));
  message.lines.insert(message.lines.end(), incomplete.begin(), incomplete.end());
  if (auto tip = git::resolve_commit(text.clone, git::branch_ref(text.branch)))
    message.lines.push_back(text.trailer_keys.landed_commit_key + " " + *tip);
  return message;
}

Result<void> check_publication_boundary(const PublicationText& text, const std::string& base,
                                        const std::optional<std::string>& title) {
  boundary::PublicationInput publication;
  publication.repository = text.clone;
  publication.revision = "refs/heads/" + text.branch;
  // With an origin the check asks it where the base is, whatever this clone holds of it.
  if (git::has_origin(text.clone) || git::resolve_commit(text.clone, base)) publication.base = base;
  publication.branch = text.branch;
  publication.title = title;
  publication.body = text.body;
  return check_scan(text, publication);
}

Result<void> check_commit_boundary(const PublicationText& text, const std::filesystem::path& repository,
                                   const std::string& commit, const std::string& base) {
  boundary::PublicationInput publication;
  publication.repository = repository;
  publication.revision = commit;
  if (git::has_origin(repository) || git::resolve_commit(repository, base)) publication.base = base;
  return check_scan(text, publication);
}

}  // namespace korvel::publish
