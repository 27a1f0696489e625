#include "preserve/preserve.hpp"

#include <fmt/format.h>

#include <variant>

#include "boundary/publication.hpp"
#include "branch_locate/branch_locate.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "git/runner.hpp"
#include "git/git_text.hpp"
#include "host/github_host.hpp"
#include "naming/naming.hpp"
#include "registry/repository_resolve.hpp"
#include "registry/store.hpp"
#include "shell_words/shell_words.hpp"
#include "workspace/session_store.hpp"
#include "text/quote.hpp"

namespace korvel::preserve {

namespace fs = std::filesystem;

std::string_view outcome_word(PreserveOutcome outcome) {
  switch (outcome) {
    case PreserveOutcome::Pushed: return "pushed";
    case PreserveOutcome::AlreadyOnOrigin: return "already-on-origin";
    case PreserveOutcome::NoRemote: return "no-remote";
  }
  return "pushed";
}

Result<stream::EventStream> open_preserve_stream(std::string_view identity, std::string_view branch) {
  KORVEL_TRY_ASSIGN(std::vector<workspace::Record> records, workspace::list_session_records());
  std::string name = "preserve-" + naming::path_safe_name(branch);
  for (const auto& r : records) {
    if (r.identity == identity && r.branch == branch) {
      name = r.token;
      break;
    }
  }
  KORVEL_TRY_ASSIGN(stream::EventStream s, stream::open(name));
  stream::with_label(s, "identity", identity);
  return s;
}

PreserveRecord record_branch_preserved(stream::EventStream& stream, const PreserveRecord& record) {
  auto optional_text = [](const std::optional<std::string>& t) { return t ? stream::Value(*t) : stream::Value(); };
  auto payload = stream::Value::object();
  payload.set("branch", stream::Value(record.branch));
  payload.set("identity", stream::Value(record.identity));
  payload.set("remote", optional_text(record.remote));
  payload.set("commit", optional_text(record.commit));
  payload.set("outcome", stream::Value(outcome_word(record.outcome)));
  stream::record_operation_event(stream, journal::EventKind::BranchPreserved, records::Phase::Development,
                                 std::move(payload), {}, journal::EventOutcome::none());
  return record;
}

namespace {

std::string retry_command(std::string_view branch, const fs::path& checkout) {
  return shell_words::command_line({"korvel", "preserve", branch, "--repo", git::path_text(checkout)});
}

// The last line of the push's output, trimmed.
std::string last_output_line(const git::PushOutcome& push) {
  const std::string& text = std::visit([](const auto& p) -> const std::string& { return p.text; }, push);
  std::string_view rest = text;
  std::string_view last;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!git::trim_view(line).empty()) last = line;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::string(git::trim_view(last));
}

}  // namespace

Error declined_push_error(std::string_view identity, const fs::path& checkout, const fs::path& location,
                          std::string_view branch, std::string_view origin, const git::PushOutcome& push) {
  std::string reason = git::push_rejection_reason(push).value_or(last_output_line(push));
  return Error::PushRejected(fmt::format(
      "{} declined branch {} of identity {}: {}. Nothing was pushed and nothing was replaced — a preserving push is "
      "never forced, so a non-fast-forward is reported rather than resolved by discarding what the origin has. "
      "Reconcile the two in {}, then run `{}`",
      origin, branch, identity, reason, git::path_text(location), retry_command(branch, checkout)));
}

Result<PreserveRecord> preserve_branch(const PreserveArgs& args) {
  return preserve_branch(args, host::visibility_opener());
}

Result<PreserveRecord> preserve_branch(const PreserveArgs& args, const registry::HostOpener& hosts) {
  KORVEL_TRY_ASSIGN(registry::Registry reg, registry::load());
  KORVEL_TRY_ASSIGN(registry::ResolvedRepository repo, registry::resolve_repository(reg, args.repo));
  const std::string& branch = args.branch;
  if (!git::is_acceptable_branch_name(branch))
    return Error::InvalidInput(fmt::format(
        "{} is not a valid branch name; `korvel recoverable` lists every preserved branch by name and the checkout it "
        "is in",
        text::escaped_controls(branch)));
  const fs::path checkout(repo.checkout);
  KORVEL_TRY_ASSIGN(std::string trunk, git::default_branch_of_origin(checkout));
  const std::string hint = fmt::format("preserve it with `{}`", retry_command(branch, checkout));
  KORVEL_TRY_ASSIGN(fs::path location, branch_locate::choose_branch_copy(reg, repo, branch, trunk, hint));
  KORVEL_TRY_ASSIGN(stream::EventStream events, open_preserve_stream(repo.identity, branch));

  const std::string ref = "refs/heads/" + branch;
  auto tip = git::resolve_commit(location, ref);
  if (!tip)
    return Error::InvalidInput(fmt::format(
        "branch {} resolves to no commit in {}, so there is nothing to preserve; `korvel recoverable` lists every "
        "preserved branch and the checkout it is in",
        branch, git::path_text(location)));

  PreserveRecord record{repo.identity, branch, location, std::nullopt, *tip, PreserveOutcome::NoRemote};
  if (!git::has_origin(location)) return record_branch_preserved(events, record);

  KORVEL_TRY_ASSIGN(std::string origin, git::origin_url(location));
  KORVEL_TRY_ASSIGN(git::OriginBranchProbe on_origin, git::branch_exists_on_origin(location, branch));
  record.remote = origin;
  if (on_origin.kind == git::OriginBranchProbe::Kind::Present && on_origin.id == *tip) {
    record.outcome = PreserveOutcome::AlreadyOnOrigin;
    return record_branch_preserved(events, record);
  }

  boundary::PublicationInput publication;
  publication.repository = location;
  // The commit read above is what is checked and what is pushed: a branch moved meanwhile is
  // refused, never sent unchecked.
  publication.revision = *tip;
  // The check reads what the origin lacks against its default branch as the origin holds it now.
  publication.base = "refs/remotes/origin/" + trunk;
  publication.branch = branch;
  KORVEL_TRY(boundary::check_publication(hosts, repo.identity, publication, args.term_scope));

  KORVEL_TRY_ASSIGN(git::PushOutcome pushed, git::push_branch_no_verify(location, branch, *tip));
  if (std::holds_alternative<git::PushRejected>(pushed))
    return declined_push_error(repo.identity, checkout, location, branch, origin, pushed);
  record.outcome = PreserveOutcome::Pushed;
  return record_branch_preserved(events, record);
}

}  // namespace korvel::preserve
