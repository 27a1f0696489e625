#include "app/session_change_context.hpp"

#include <fmt/format.h>

#include "git/refs.hpp"
#include "git/remote.hpp"
#include "host/own_state.hpp"
#include "policy/rules.hpp"
#include "registry/repository_resolve.hpp"
#include "registry/store.hpp"
#include "registry/visibility.hpp"
#include "shell_words/shell_words.hpp"
#include "status/branch_records.hpp"
#include "status/streams.hpp"
#include "text/quote.hpp"
#include "workspace/session_base_state.hpp"
#include "workspace/session_store.hpp"

namespace korvel::app {

namespace {

// Paths compared component by component: repeated and trailing separators do not count.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto parts = [](const std::filesystem::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
      const std::string s = c.string();
      if (!s.empty() && s != "/") out.push_back(s);
    }
    return std::make_pair(p.is_absolute(), out);
  };
  return parts(a) == parts(b);
}

// The newest change request the session's own stream records opening; none when it records none.
std::optional<status::fold::Opened> recorded_opening(const std::string& token) {
  std::vector<std::string> dropped;
  auto listing = status::read_event_streams(dropped);
  if (!listing.ok()) return std::nullopt;
  std::optional<status::fold::Stamped<status::fold::Opened>> newest;
  for (const auto& summary : listing->summaries) {
    if (summary.token != token) continue;
    for (const auto& [key, proofs] : summary.proofs)
      if (proofs.opened && (!newest || newest->at.text < proofs.opened->at.text)) newest = *proofs.opened;
  }
  if (!newest) return std::nullopt;
  return newest->value;
}

// The base the newest change request the session's own stream records opening was opened into;
// none when the stream records none, or none with its base.
std::optional<std::string> recorded_change_base(const std::string& token) {
  auto opened = recorded_opening(token);
  if (!opened) return std::nullopt;
  return opened->base;
}

// No change request is open from the session's branch into its base. Publishing the session as a
// draft opens one only where it can run and would open no second one: else the way on is named.
Error no_open_change(const SessionChangeContext& context) {
  const std::string& token = context.token;
  const std::string& branch = context.state.session.branch;
  const std::string head = fmt::format(
      "session {} has no open change request from {} into {} on the host, so there is nothing to act on", token,
      branch, context.base);
  const std::string status = shell_words::command_line({"korvel", "status", token});
  if (auto opened = recorded_opening(token); opened && opened->id)
    if (auto state = host::change_request_state(*context.host, *opened->id);
        state.ok() && state->kind == host::ChangeRequestState::Kind::Open && state->base != context.base)
      return Error::InvalidInput(fmt::format(
          "{}. The change request it opened, {}, is open into {} now, so publishing the session again would open a "
          "second one beside it: move that one back to {} on the host. `{}` says where the work stands",
          head, opened->url, state->base, context.base, status));
  std::error_code ec;
  const bool has_worktree = std::filesystem::is_directory(context.state.session.worktree, ec);
  if (context.state.state != SessionState::Open || !has_worktree)
    return Error::InvalidInput(fmt::format(
        "{}, and publishing the session cannot open one: {}. `{}` names what advances the work", head,
        context.state.state != SessionState::Open
            ? std::string("it is closed")
            : fmt::format("its worktree {} is gone", context.state.session.worktree.string()),
        status));
  if (lands_locally(context.state.identity))
    return Error::InvalidInput(fmt::format(
        "{}. This identity publishes with local-direct, which lands the work on {} and opens no change request at "
        "all: `{}` lands it",
        head, context.base, shell_words::command_line({"korvel", "publish", token})));
  return Error::InvalidInput(fmt::format(
      "{}. Nothing here opens one: publish the session first — `{}` opens it as a draft the session holds while its "
      "work is still being made",
      head, shell_words::command_line({"korvel", "publish", token, "--draft"})));
}

// A closed session whose run folder a later `session open` pruned: its record still names the
// branch, so the host is asked as for any session, into the base its journal says the change
// request was opened into (else the record's base). Nothing here can ask the clone for a stack.
Result<SessionChangeContext> pruned_session_context(const CommandContext& context, const workspace::Record& record) {
  SessionChangeContext out;
  out.state.session = SessionAnswer{record.token, record.worktree, record.branch, record.base, {}};
  out.state.identity = record.identity;
  out.state.retried_by = record.retried_by;
  out.state.state = record.state == workspace::SessionState::Open ? SessionState::Open : SessionState::Closed;
  KORVEL_TRY_ASSIGN(std::string slug, remote_host_slug(record.identity));
  KORVEL_TRY_ASSIGN(out.host, context.hosts.open_host(slug));
  out.token = record.token;
  out.base = recorded_change_base(record.token).value_or(record.base);
  return out;
}

}  // namespace

bool lands_locally(const std::string& identity) {
  auto registry = registry::load();
  if (!registry.ok()) return false;
  auto repository = registry::resolve_repository(*registry, identity);
  auto loaded = policy::load_rules(*registry);
  if (!repository.ok() || !loaded.ok()) return false;
  return policy::policy_for_identity(loaded->rules, loaded->path, *repository).publication ==
         records::MergePolicy::LocalDirect;
}

Result<std::string> remote_host_slug(const std::string& identity) {
  if (auto slug = registry::repository_slug(identity)) return *slug;
  std::size_t slashes = 0;
  for (char c : identity) slashes += c == '/' ? 1 : 0;
  if (slashes == 2 && identity.front() != '/')
    return Error::NotImplemented(fmt::format("change requests on {}", identity.substr(0, identity.find('/'))));
  // Reading a change request needs a host whatever the policy, so no policy is named here.
  return Error::InvalidInput(fmt::format(
      "identity {} is not a hosted repository, so it cannot publish a change request; a local identity publishes "
      "with local-direct",
      text::quoted(identity)));
}

Result<SessionChangeContext> session_change_context(const CommandContext& context, const std::string& token) {
  if (auto stored = workspace::read_session_record(token);
      stored.ok() && stored->state != workspace::SessionState::Open && !stored->clone.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(stored->clone, ec) && !ec) return pruned_session_context(context, *stored);
  }
  SessionChangeContext out;
  KORVEL_TRY_ASSIGN(out.state, context.operations.session_state(token));
  KORVEL_TRY_ASSIGN(std::string slug, remote_host_slug(out.state.identity));
  KORVEL_TRY_ASSIGN(out.host, context.hosts.open_host(slug));
  out.token = token;
  out.base = out.state.session.base;
  // The base is asked afresh only of a record that still says what the state says.
  auto record = workspace::read_session_record(token);
  if (record.ok() && record->token == out.state.session.token && record->branch == out.state.session.branch &&
      record->base == out.state.session.base && same_path(record->worktree, out.state.session.worktree)) {
    if (git::has_origin(record->clone)) KORVEL_TRY(git::fetch_origin_locked(record->clone));
    KORVEL_TRY_ASSIGN(out.base, workspace::session_base_state(*record));
  }
  return out;
}

Result<host::ChangeRequest> session_open_change_request(const SessionChangeContext& context) {
  const std::string& branch = context.state.session.branch;
  KORVEL_TRY_ASSIGN(std::optional<host::ConfirmedOpenChange> open,
                    host::first_open_change(*context.host, branch, context.base));
  if (!open) return no_open_change(context);
  return std::move(open->change);
}

}  // namespace korvel::app
