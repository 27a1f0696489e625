// `change standings`, `change retarget` and `change reopen`: the standings module does the work;
// these read the arguments, print one line per answer or write the JSON form, with the cost of
// the host calls.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/change_comments_json.hpp"
#include "app/frame.hpp"
#include "app/handlers.hpp"
#include "app/standing_line.hpp"
#include "records/members.hpp"
#include "standings/reopen_retarget.hpp"
#include "standings/standings.hpp"
#include "text/text.hpp"

namespace korvel::app {

namespace {

// The prose counterpart of write_cost; each command here prints it as its last line.
std::string cost_line(const standings::HostCost& cost) {
  return fmt::format("cost: {} graphql point(s), {} REST request(s)", cost.graphql_points, cost.rest_requests);
}

// Adds to the object the caller has open, so it has to be called before that object is ended.
void write_cost(records::JsonWriter& w, const standings::HostCost& cost) {
  records::json_field_cost(w, records::Cost{cost.graphql_points, cost.rest_requests});
}

// The landings a read recorded stand even when its answer is lost.
void note_landings(const std::vector<std::string>& landed) {
  // An empty list leaves no note. One landing X gives "the landing of X was recorded", two give
  // "the landings of X, Y were recorded".
  if (landed.empty()) return;
  note_done(fmt::format("the landing{} of {} {} recorded all the same", landed.size() == 1 ? "" : "s",
                        text::join(landed, ", "), landed.size() == 1 ? "was" : "were"));
}

}  // namespace

// State and checks are variants, tested one alternative at a time. The last branch of each takes
// whatever was not tested, so a new alternative added without a branch here would print as "open"
// or as "none required".
std::string standing_line(const standings::ChangeStanding& s) {
  std::string state;
  if (const auto* m = std::get_if<records::StandingMerged>(&s.state))
    state = fmt::format("merged into {} at {}{}", m->into, m->commit, m->landing ? " (a landing)" : "");
  else if (const auto* c = std::get_if<records::StandingClosed>(&s.state))
    state = c->base_deleted ? "closed, its base deleted" : "closed";
  else
    state = "open";
  std::string checks;
  if (const auto* p = std::get_if<records::ChecksPending>(&s.checks)) {
    std::vector<std::string> waiting = p->waiting;
    // Unread checks join the list as one more entry: `build` waiting with 2 unread lists `build`
    // and `and 2 not read`. With nothing waiting and nothing unread, the word "pending" stands
    // alone.
    if (p->unread > 0) waiting.push_back(fmt::format("and {} not read", p->unread));
    checks = waiting.empty() ? std::string("pending") : fmt::format("pending ({})", text::list_at_most_ten(waiting));
  }
  else if (std::holds_alternative<records::ChecksPassed>(s.checks))
    checks = "passed";
  else if (const auto* k = std::get_if<records::ChecksPassedWithSkipped>(&s.checks))
    checks = fmt::format("passed with skipped ({})", text::list_at_most_ten(k->skipped));
  else if (const auto* f = std::get_if<records::ChecksFailed>(&s.checks))
    checks = fmt::format("failed ({})", text::list_at_most_ten(f->failed));
  else
    checks = "none required";
  return fmt::format("{} — {}; base {}, head {} at {}, {}; checks {}", s.url, state, s.base, s.head_branch, s.head,
                     s.draft ? "a draft" : "ready for review", checks);
}

// Each argument is checked before any standing is read, so one bad value fails the whole command.
// The read then takes one of two paths: standings alone, or standings together with review
// comments.
HandlerResult change_standings(const cli::ChangeStandingsArgs& args, const CommandContext& context) {
  std::vector<standings::ChangeArgument> changes;
  for (const std::string& value : args.changes) {
    standings::ChangeArgument change;
    // The first `=` parts address from marker, so `U=a=b` gives the address `U` and the marker
    // `a=b`. Without one, find gives npos and the substr below takes the whole value.
    const std::size_t eq = value.find('=');
    change.url = value.substr(0, eq);
    // A value that ends in `=` counts as naming a marker too, and so needs --review.
    if (eq != std::string::npos) {
      if (!args.review)
        return Error::InvalidInput(fmt::format(
            "--change {} names a review marker, which only a read with --review reads from: add --review, or name the "
            "change request alone",
            value));
      change.marker = value.substr(eq + 1);
    }
    // Called only for its refusal: the parsed address is dropped and the text is passed on as
    // given.
    KORVEL_TRY(read_change_request_url(change.url));
    changes.push_back(std::move(change));
  }

  if (!args.review) {
    KORVEL_TRY_ASSIGN(standings::StandingsAnswer answer,
                      standings::read_standings(context.hosts, args.repo, args.root, changes));
    // Noted before any output, because forming the JSON below can return early with an error.
    note_landings(answer.landed);
    if (args.json) {
      records::JsonWriter w;
      w.begin_object();
      records::json_field_standings(w, answer.standings);
      write_cost(w, answer.cost);
      w.end_object();
      KORVEL_TRY(print_json(std::move(w)));
      return ExitByte{0};
    }
    for (const auto& s : answer.standings) out_line(standing_line(s));
    out_line(cost_line(answer.cost));
    return ExitByte{0};
  }

  KORVEL_TRY_ASSIGN(standings::StandingsWithReview answer,
                    standings::read_standings_with_review(context.hosts, args.repo, args.root, changes));
  note_landings(answer.landed);
  if (args.json) {
    records::JsonWriter w;
    w.begin_object();
    records::json_field_standings(w, answer.standings);
    // The JSON form writes standings and reads as two separate arrays, each at its full length;
    // the prose form below pairs them instead.
    w.key("reads");
    w.begin_array();
    for (const auto& read : answer.reads) write_change_comments(w, read);
    w.end_array();
    write_cost(w, answer.cost);
    w.end_object();
    KORVEL_TRY(print_json(std::move(w)));
    return ExitByte{0};
  }
  // A standing and its review read are matched by position. The shorter list bounds the loop,
  // which keeps both index accesses in range: 3 standings and 2 reads print two pairs.
  const std::size_t shown = std::min(answer.standings.size(), answer.reads.size());
  for (std::size_t i = 0; i < shown; ++i) {
    out_line(standing_line(answer.standings[i]));
    const auto& read = answer.reads[i];
    out_line(fmt::format("  review: {} comment(s){}; marker {}", read.comments.size(),
                         read.unchanged ? ", nothing new since the marker" : "", read.marker));
  }
  out_line(cost_line(answer.cost));
  return ExitByte{0};
}

// Address, body and repository are all settled before the retarget is asked for, so a bad argument
// leaves the change request where it was.
HandlerResult change_retarget(const cli::ChangeRetargetArgs& args, const CommandContext& context) {
  KORVEL_TRY_ASSIGN(url::Url change, read_change_request_url(args.change));
  // The body file is the only source offered; the other two arguments are passed empty.
  KORVEL_TRY_ASSIGN(std::optional<std::string> body, read_body_option({}, std::nullopt, args.body_file));
  KORVEL_TRY_ASSIGN(std::string repo, change_url_argument(args.repo, change));
  // The address goes on in the form the parsed URL gives back, not as the text that was typed.
  standings::RetargetRequest request{repo, change.href(), args.base, std::move(body), args.remove_restored_base};
  KORVEL_TRY_ASSIGN(standings::RetargetOutcome outcome, standings::retarget_change(context.hosts, request));
  if (args.json) {
    records::JsonWriter w;
    w.begin_object();
    records::json_field_str(w, "change", outcome.url);
    records::json_field_str(w, "from", outcome.from);
    records::json_field_str(w, "to", outcome.to);
    // `from` and `to` are written for both outcomes, so a script tells a move from a no-op by this
    // field and need not compare them.
    records::json_field_str(w, "outcome", outcome.unchanged ? "unchanged" : "retargeted");
    write_cost(w, outcome.cost);
    w.end_object();
    // The retarget has been carried out by now: an error here loses the answer and does not undo
    // the move.
    KORVEL_TRY(print_json(std::move(w)));
    return ExitByte{0};
  }
  if (outcome.unchanged)
    out_line(fmt::format("{} already targets {}", outcome.url, outcome.to));
  else
    out_line(fmt::format("{} moved from {} onto {}", outcome.url, outcome.from, outcome.to));
  out_line(cost_line(outcome.cost));
  return ExitByte{0};
}

// Unlike a retarget, this has no unchanged outcome: whatever did not end in a reopening has to
// come back as an error, since each success is printed as a reopening over a restored base.
HandlerResult change_reopen(const cli::ChangeReopenArgs& args, const CommandContext& context) {
  KORVEL_TRY_ASSIGN(url::Url change, read_change_request_url(args.change));
  KORVEL_TRY_ASSIGN(std::string repo, change_url_argument(args.repo, change));
  KORVEL_TRY_ASSIGN(standings::ReopenOutcome outcome,
                    standings::reopen_change(context.hosts, repo, change.href(), args.restore_base_at));
  if (args.json) {
    records::JsonWriter w;
    w.begin_object();
    records::json_field_str(w, "change", outcome.url);
    records::json_field_str(w, "restored_base", outcome.restored_base);
    write_cost(w, outcome.cost);
    w.end_object();
    // As with a retarget, a failure here comes after the work on the host is done.
    KORVEL_TRY(print_json(std::move(w)));
    return ExitByte{0};
  }
  out_line(fmt::format("{} reopened over {}, restored on the origin", outcome.url, outcome.restored_base));
  out_line(cost_line(outcome.cost));
  return ExitByte{0};
}

}  // namespace korvel::app
