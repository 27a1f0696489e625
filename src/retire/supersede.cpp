#include "retire/supersede.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "git/history.hpp"
#include "git/refs.hpp"
#include "git/touched_paths.hpp"
#include "registry/repository_resolve.hpp"
#include "registry/store.hpp"
#include "retire/branch_stream.hpp"
#include "status/streams.hpp"
#include "text/quote.hpp"
#include "text/text.hpp"
#include "url/url.hpp"
#include "workspace/session_holds.hpp"

namespace korvel::retire {

using records::Value;
namespace fold = records::fold;

std::optional<Landing> parse_landing(std::string_view text) {
  if (auto commit = workspace::parse_object_id(text)) return Landing{fold::CommitLanding{fold::ObjectId{*commit}}};
  auto parsed = url::parse(text);
  if (parsed.ok() && (parsed->scheme() == "https" || parsed->scheme() == "http"))
    return Landing{fold::ChangeLanding{fold::Url{parsed->href()}}};
  return std::nullopt;
}

std::string landing_text(const Landing& landing) {
  if (const auto* c = std::get_if<fold::CommitLanding>(&landing)) return c->commit.text;
  return std::get<fold::ChangeLanding>(landing).url.text;
}

bool is_recorded_supersession(const std::vector<status::Supersession>& recorded, std::string_view by,
                              const Landing& landing) {
  for (const auto& r : recorded)
    if (r.superseded_by == by && r.landing == landing) return true;
  return false;
}

namespace {

// A branch's tip as this checkout holds it: its own branch, else origin's.
std::optional<std::string> branch_tip(const std::filesystem::path& checkout, const std::string& branch) {
  if (auto local = git::resolve_commit(checkout, "refs/heads/" + branch)) return local;
  return git::resolve_commit(checkout, "refs/remotes/origin/" + branch);
}

// A landing commit this checkout holds is checked against history before it is recorded: it must
// come after the branch forked from the base (else the branch holds it already), and carry the
// retry (its tip, or what it changed). What is not held here is left to the judgement, which
// checks the landing again. A refusal names what of the branch the retry never touched.
Result<void> check_commit_landing(const std::filesystem::path& checkout, const SupersedeRequest& request,
                                  const std::string& landing) {
  if (!git::resolve_commit(checkout, landing + "^{commit}")) return ok();
  auto base = git::default_branch_of_origin(checkout);
  if (!base.ok()) return ok();
  const std::string base_ref = "refs/remotes/origin/" + *base;
  if (!git::resolve_commit(checkout, base_ref)) return ok();
  const git::RepoPair repo(checkout);
  const std::optional<std::string> topic = branch_tip(checkout, request.branch);
  const std::optional<std::string> retry = branch_tip(checkout, request.by);
  std::optional<std::string> topic_fork, retry_fork;
  if (topic) {
    KORVEL_TRY_ASSIGN(topic_fork, git::merge_base(repo, *topic, base_ref));
  }
  if (retry) {
    KORVEL_TRY_ASSIGN(retry_fork, git::merge_base(repo, *retry, base_ref));
  }

  std::string why;
  if (topic_fork) {
    KORVEL_TRY_ASSIGN(bool before_fork, git::is_ancestor(repo, landing, *topic_fork));
    if (before_fork)
      why = fmt::format("{} is no later than {}, where {} forked from {}, so {} holds it already", landing,
                        *topic_fork, text::quoted(request.branch), git::shown_ref_name(base_ref),
                        text::quoted(request.branch));
  }
  if (why.empty() && retry && retry_fork) {
    KORVEL_TRY_ASSIGN(bool carried, git::is_ancestor(repo, *retry, landing));
    if (!carried) {
      KORVEL_TRY_ASSIGN(carried, git::carries_changes(repo, landing, *retry_fork, *retry));
    }
    if (!carried)
      why = fmt::format("{} does not carry {}: neither its tip {} nor what it changed reads so there", landing,
                        text::quoted(request.by), *retry);
  }
  if (why.empty()) return ok();

  std::string untouched;
  if (topic && topic_fork) {
    KORVEL_TRY_ASSIGN(std::vector<std::string> mine, git::touched_paths(repo, *topic_fork, *topic));
    std::vector<std::string> theirs;
    if (retry && retry_fork) {
      KORVEL_TRY_ASSIGN(theirs, git::touched_paths(repo, *retry_fork, *retry));
    }
    std::vector<std::string> only;
    for (const std::string& path : mine)
      if (std::find(theirs.begin(), theirs.end(), path) == theirs.end()) only.push_back(path);
    if (!only.empty())
      untouched = fmt::format(" {} changes {}, which {} {}: that work would be lost with it.",
                              text::quoted(request.branch), text::list_at_most_ten(only), text::quoted(request.by),
                              retry ? "never touched" : "is not here to show it touched");
  }
  return Error::InvalidInput(fmt::format(
      "{} was not recorded as superseded by {}: {}, so it names no landing of the work that replaced it.{} Name the "
      "commit {} landed as",
      text::quoted(request.branch), text::quoted(request.by), why, untouched, text::quoted(request.by)));
}

}  // namespace

Result<void> supersede_command(const SupersedeRequest& request) {
  KORVEL_TRY_ASSIGN(registry::Registry reg, registry::load());
  KORVEL_TRY_ASSIGN(registry::ResolvedRepository repo, registry::resolve_repository(reg, request.repo));
  const std::string& identity = repo.identity;
  const std::pair<const std::string*, const char*> names[] = {{&request.branch, "branch"}, {&request.by, "--by"}};
  for (const auto& [name, role] : names)
    if (!git::is_acceptable_branch_name(*name))
      return Error::InvalidInput(fmt::format("{} is not a valid branch name, so it cannot be the {} of a supersession",
                                             text::quoted(*name), role));
  if (request.by == request.branch)
    return Error::InvalidInput(fmt::format("{} cannot supersede itself", text::quoted(request.branch)));
  const std::optional<Landing> landing = parse_landing(request.landing);
  if (!landing)
    return Error::InvalidInput(fmt::format(
        "{} is neither a full commit id nor a change request's http(s) URL, so it names no landing",
        text::quoted(request.landing)));
  KORVEL_TRY(labels::check_labels(request.labels));
  if (const auto* commit = std::get_if<fold::CommitLanding>(&*landing))
    KORVEL_TRY(check_commit_landing(repo.checkout, request, commit->commit.text));

  std::vector<std::string> warnings;
  KORVEL_TRY_ASSIGN(status::StreamListing listing, status::read_event_streams(warnings));
  const auto recorded = status::branch_superseded_records(listing.summaries, identity, request.branch);
  if (is_recorded_supersession(recorded, request.by, *landing)) return ok();

  KORVEL_TRY_ASSIGN(stream::EventStream events, open_branch_stream(identity, request.branch));
  Value labels = Value::object();
  for (const auto& [key, value] : request.labels) labels.set(key, Value(value));
  Value payload = Value::object();
  payload.set("identity", Value(identity));
  payload.set("branch", Value(request.branch));
  payload.set("superseded_by", Value(request.by));
  payload.set("landing", Value(landing_text(*landing)));
  payload.set("labels", std::move(labels));
  stream::record_operation_event(events, journal::EventKind::BranchSuperseded, records::Phase::Integrate,
                                 std::move(payload), {}, journal::EventOutcome::none());
  return ok();
}

}  // namespace korvel::retire
