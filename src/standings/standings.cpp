#include "standings/standings.hpp"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "change_url/change_url.hpp"
#include "git/history.hpp"
#include "git/refs.hpp"
#include "git/verbs.hpp"
#include "ids/ids.hpp"
#include "publish/checks_verdict.hpp"
#include "publish/publication_utils.hpp"
#include "publish/base_carries.hpp"
#include "publish/reported_merge.hpp"
#include "records/json.hpp"
#include "registry/repository_resolve.hpp"
#include "registry/store.hpp"
#include "release/core.hpp"
#include "release/load_targets.hpp"
#include "review/review.hpp"
#include "standings/stream_head_records.hpp"
#include "status/branch_records.hpp"
#include "status/locate.hpp"
#include "status/streams.hpp"
#include "stream/stream.hpp"
#include "text/quote.hpp"
#include "workspace/session_store.hpp"

namespace korvel::standings {

using records::Value;

namespace {

void warn(const std::string& line) {
  std::fprintf(stderr, "korvel: warning: %s\n", line.c_str());
  std::fflush(stderr);
}

Value cost_value(const HostCost& cost) {
  Value o = Value::object();
  o.set("graphql_points", Value(static_cast<unsigned>(cost.graphql_points)));
  o.set("rest_requests", Value(static_cast<unsigned>(cost.rest_requests)));
  return o;
}

struct Asked {
  std::vector<std::string> urls;
  std::vector<std::string> numbers;
};

Result<Asked> urls_of(const RepositoryContext& context, const std::vector<ChangeArgument>& changes) {
  Asked asked;
  for (const ChangeArgument& change : changes) {
    KORVEL_TRY_ASSIGN(std::string url, change_of_repository(context, change.url));
    KORVEL_TRY_ASSIGN(ChangeUrl parsed, change_url::parse(url));
    asked.urls.push_back(std::move(url));
    asked.numbers.push_back(parsed.number);
  }
  return asked;
}

// "s-" and twelve lower-case hexadecimal digits: the stream of a session.
bool is_session_token(std::string_view name) {
  if (name.size() != 14 || name.substr(0, 2) != "s-") return false;
  for (char c : name.substr(2))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The host's merge time as a timestamp, cut to whole milliseconds; none when it does not parse.
std::optional<std::string> landing_time(const std::optional<std::string>& merged_at) {
  if (!merged_at) return std::nullopt;
  auto moment = publish::parse_moment(*merged_at);
  if (!moment) return std::nullopt;
  return ids::timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(*moment));
}

// A verdict over a rollup whose pages were not all read: a failure seen stands, anything else
// waits for the checks nobody read.
records::ChecksSummary short_of_rollup(records::ChecksSummary verdict, std::uint64_t unread) {
  if (std::holds_alternative<records::ChecksFailed>(verdict)) return verdict;
  records::ChecksPending pending;
  if (auto* p = std::get_if<records::ChecksPending>(&verdict)) pending = std::move(*p);
  pending.unread = unread;
  return pending;
}

}  // namespace

std::optional<std::string> written_url(const host::ChangeStanding& standing) {
  auto parsed = change_url::parse(standing.url.href());
  if (!parsed.ok()) return std::nullopt;
  return parsed->canonical();
}

ChangeStanding standing_of(const host::ChangeStanding& s) {
  ChangeStanding out;
  out.url = written_url(s).value_or(s.url.href());
  out.body = s.body;
  out.base = s.base;
  out.head_branch = s.head_branch;
  out.head = s.head;
  out.draft = s.draft;
  if (const auto* m = std::get_if<host::standings::github::StandingMerged>(&s.state))
    out.state = records::StandingMerged{m->into, m->commit, m->landing, m->merged_at};
  else if (const auto* c = std::get_if<host::standings::github::StandingClosed>(&s.state))
    out.state = records::StandingClosed{c->base_deleted};
  else
    out.state = records::StandingOpen{};
  out.checks = publish::required_checks_of_change(s.checks, s.required);
  if (s.unread > 0) out.checks = short_of_rollup(std::move(out.checks), s.unread);
  return out;
}

Result<RepositoryContext> open_repository_and_host(const host::HostFactory& hosts, std::string_view repo) {
  KORVEL_TRY_ASSIGN(registry::Registry reg, registry::load());
  KORVEL_TRY_ASSIGN(registry::ResolvedRepository resolved, registry::resolve_repository(reg, repo));
  KORVEL_TRY_ASSIGN(std::string slug, publish::remote_host_for_identity(resolved.identity));
  KORVEL_TRY_ASSIGN(std::unique_ptr<host::RemoteHost> host, hosts.open_host(slug));
  RepositoryContext context;
  context.registry = std::move(reg);
  context.identity = resolved.identity;
  context.checkout = resolved.checkout;
  context.host = std::move(host);
  return context;
}

Result<std::string> labelled_branch_name(std::string_view name, std::string_view label) {
  if (git::is_acceptable_branch_name(std::string(name))) return std::string(name);
  return Error::InvalidInput(fmt::format("{} is {} is a name git would not accept", label, text::quoted(name)));
}

Result<std::string> change_of_repository(const RepositoryContext& context, std::string_view text) {
  KORVEL_TRY_ASSIGN(ChangeUrl parsed, change_url::parse(text));
  if (parsed.repository_key != context.identity)
    return Error::InvalidInput(fmt::format(
        "{} is a change request of {}, not of {}; every change request named must be one of the repository the call "
        "names",
        text, parsed.repository_key, context.identity));
  return parsed.canonical();
}

Result<void> check_answer_order(const std::vector<std::string>& asked,
                                const std::vector<host::ChangeStanding>& answered) {
  bool same = asked.size() == answered.size();
  for (std::size_t i = 0; same && i < asked.size(); ++i) {
    const std::optional<std::string> url = written_url(answered[i]);
    same = url && *url == asked[i];
  }
  if (same) return ok();
  return Error::InvalidInput(fmt::format(
      "the host answered about {} change request(s) where {} were asked about, or not in the order asked, so which "
      "standing is which cannot be read",
      answered.size(), asked.size()));
}

Result<ChangeStanding> read_one_standing(host::RemoteHost& host, std::string_view root, const std::string& url,
                                         HostCost& cost) {
  KORVEL_TRY_ASSIGN(ChangeUrl parsed, change_url::parse(url));
  KORVEL_TRY_ASSIGN(host::StandingsRead read, host.read_standings(std::string(root), {parsed.number}));
  cost += read.cost;
  KORVEL_TRY(check_answer_order({parsed.canonical()}, read.standings));
  ChangeStanding standing = standing_of(read.standings.front());
  publish::write_head_record(standing.url, standing.head_branch);
  return standing;
}

// A merge lands the work of this host only when its head carries the branch's tip in every copy
// here: a head replaced on the origin (force-pushed with other work) and merged lands that other
// work. Why not, or none when it carries it, or nothing here holds the branch to tell.
std::optional<std::string> head_lacking_the_work(const RepositoryContext& context, const ChangeStanding& s) {
  auto resolved = registry::resolve_repository(context.registry, context.identity);
  auto sessions = workspace::list_session_records();
  if (!resolved.ok() || !sessions.ok() || !git::is_acceptable_branch_name(s.head_branch)) return std::nullopt;
  auto copies = status::branch_copies(context.registry, *resolved, s.head_branch, *sessions);
  if (!copies.ok()) return std::nullopt;
  for (const auto& copy : *copies) {
    const auto tip = git::resolve_commit(copy.path, git::branch_ref(s.head_branch));
    if (!tip) continue;
    const git::RepoPair repo(copy.path);
    if (!git::object_exists(repo, s.head) && git::has_origin(copy.path)) (void)git::fetch_origin_quiet(copy.path);
    if (!publish::head_is_other_work(copy.path, *tip, s.head)) continue;
    return fmt::format("its merged head {} does not carry {}, the tip of {} in {}: the host merged other work than "
                       "this branch's, so no landing of it is recorded",
                       s.head, *tip, text::quoted(s.head_branch), copy.path.string());
  }
  return std::nullopt;
}

std::vector<std::string> record_heads_and_landings(const RepositoryContext& context,
                                                   const std::vector<ChangeStanding>& standings,
                                                   std::string_view root) {
  std::vector<std::string> landed;
  for (const ChangeStanding& s : standings) {
    publish::write_head_record(s.url, s.head_branch);
    const auto* merged = std::get_if<records::StandingMerged>(&s.state);
    if (!merged || !merged->landing || merged->into != root) continue;
    auto fail = [&](const Error& e) {
      warn(fmt::format(
          "the host reports {} merged into the root at {}, and this host could not record that landing for {} ({})",
          s.url, merged->commit, s.head_branch, e.fmt()));
    };
    // The host's word is not a landing until the origin's root carries the merge commit.
    if (auto resolved = registry::resolve_repository(context.registry, context.identity);
        !resolved.ok() || !publish::origin_base_carries(resolved->checkout, std::string(root), merged->commit)) {
      fail(Error::InvalidInput(fmt::format("the origin's {} does not carry {}, so no landing is recorded",
                                           text::quoted(std::string(root)), merged->commit)));
      continue;
    }
    if (auto other = head_lacking_the_work(context, s)) {
      fail(Error::InvalidInput(*other));
      continue;
    }
    std::vector<std::string> dropped;
    auto listing = status::read_event_streams(dropped);
    if (!listing.ok()) {
      fail(listing.error());
      continue;
    }
    if (!git::is_acceptable_branch_name(s.head_branch)) {
      fail(Error::InvalidInput(fmt::format("the host reports a change request carrying {} is a name git would not accept",
                                           text::quoted(s.head_branch))));
      continue;
    }
    const status::BranchRecords known =
        status::latest_publication_for_branch(listing->summaries, context.identity, s.head_branch, std::nullopt);
    if (known.merged && known.merged->commit.text == merged->commit) continue;
    // A landing recorded on the change request's own stream names no branch, so the branch's
    // streams do not show it: look there too, or every later read would record it again.
    const std::string own_stream = "change-" + ids::short_id(s.url);
    bool recorded_on_own_stream = false;
    for (const auto& summary : listing->summaries) {
      if (summary.token != own_stream) continue;
      auto landing = status::newest_merged_record(summary, context.identity);
      recorded_on_own_stream = landing && landing->value.commit.text == merged->commit;
    }
    if (recorded_on_own_stream) continue;
    auto targets = release::load_release_targets(context.registry, context.identity);
    if (!targets.ok()) {
      fail(targets.error());
      continue;
    }
    auto release_stream = stream::open_release_stream(context.identity);
    if (!release_stream.ok()) {
      fail(release_stream.error());
      continue;
    }
    release::JournalRequest journal;
    if (known.opened_in && is_session_token(*known.opened_in)) {
      journal.session_token = *known.opened_in;
      journal.session_identity = context.identity;
    } else if (known.opened_in) {
      journal.named_stream = *known.opened_in;
    } else {
      journal.named_stream = own_stream;
    }
    const release::LateLanding landing{landing_time(merged->merged_at), merged->commit, s.head};
    if (release::reconcile_publication_checkout(context.registry, *targets, s.head_branch, journal, landing, s.url,
                                                *release_stream))
      landed.push_back(s.url);
  }
  return landed;
}

void record_standings_read(const RepositoryContext& context, std::size_t count, const std::vector<std::string>& landed,
                           const HostCost& cost) {
  auto s = stream::open("standings-" + ids::short_id(context.identity));
  if (!s.ok()) {
    warn(fmt::format("the standings read of {} is not recorded: {}", context.identity, s.error().fmt()));
    return;
  }
  stream::with_label(*s, "identity", context.identity);
  Value payload = Value::object();
  payload.set("repo", Value(context.identity));
  payload.set("count", Value(static_cast<unsigned long long>(count)));
  Value list = Value::array();
  for (const std::string& url : landed) list.push(Value(url));
  payload.set("landed", std::move(list));
  payload.set("cost", cost_value(cost));
  stream::record_operation_event(*s, journal::EventKind::ChangeStandingsRead, records::Phase::Review,
                                 std::move(payload), {}, journal::EventOutcome::none());
}

Result<StandingsAnswer> read_standings(const host::HostFactory& hosts, std::string_view repo, std::string_view root,
                                       const std::vector<ChangeArgument>& changes) {
  KORVEL_TRY_ASSIGN(RepositoryContext context, open_repository_and_host(hosts, repo));
  KORVEL_TRY(labelled_branch_name(root, "the root"));
  KORVEL_TRY_ASSIGN(Asked asked, urls_of(context, changes));
  StandingsAnswer answer;
  if (!asked.urls.empty()) {
    KORVEL_TRY_ASSIGN(host::StandingsRead read, context.host->read_standings(std::string(root), asked.numbers));
    KORVEL_TRY(check_answer_order(asked.urls, read.standings));
    for (const auto& s : read.standings) answer.standings.push_back(standing_of(s));
    answer.cost = read.cost;
  }
  answer.landed = record_heads_and_landings(context, answer.standings, root);
  record_standings_read(context, answer.standings.size(), answer.landed, answer.cost);
  return answer;
}

Result<StandingsWithReview> read_standings_with_review(const host::HostFactory& hosts, std::string_view repo,
                                                       std::string_view root,
                                                       const std::vector<ChangeArgument>& changes) {
  KORVEL_TRY_ASSIGN(RepositoryContext context, open_repository_and_host(hosts, repo));
  KORVEL_TRY(labelled_branch_name(root, "the root"));
  KORVEL_TRY_ASSIGN(Asked asked, urls_of(context, changes));
  StandingsWithReview answer;
  if (!asked.urls.empty()) {
    std::vector<std::pair<std::string, std::optional<std::string>>> pairs;
    for (std::size_t i = 0; i < asked.numbers.size(); ++i) pairs.emplace_back(asked.numbers[i], changes[i].marker);
    KORVEL_TRY_ASSIGN(host::ReviewRead read, context.host->read_review(std::string(root), pairs));
    KORVEL_TRY(check_answer_order(asked.urls, read.standings));
    if (read.reviews.size() != asked.urls.size())
      return Error::InvalidInput(fmt::format(
          "the host answered {} review read(s) for {} change request(s), so which feedback belongs to which cannot be "
          "read",
          read.reviews.size(), asked.urls.size()));
    for (const auto& s : read.standings) answer.standings.push_back(standing_of(s));
    answer.reads = std::move(read.reviews);
    answer.cost = read.cost;
  }
  answer.landed = record_heads_and_landings(context, answer.standings, root);
  for (std::size_t i = 0; i < answer.reads.size(); ++i)
    review::record_on_change_stream(asked.urls[i], context.identity, journal::EventKind::ReviewCommentsRead,
                                    review::comments_read_payload(answer.reads[i]));
  record_standings_read(context, answer.standings.size(), answer.landed, answer.cost);
  return answer;
}

}  // namespace korvel::standings
