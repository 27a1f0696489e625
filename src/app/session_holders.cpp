/*
 * Finds the sessions of one repository that still hold their place and prints them as
 * tab-separated lines or one JSON array. Judging a record also takes the open sessions and a
 * context drawn from the whole record listing, so the listing is read in full and narrowed to the
 * repository only inside the loop. The label filter belongs to the command: other callers of the
 * list get it unfiltered.
 */
#include "app/session_holders.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "app/frame.hpp"
#include "app/handlers.hpp"
#include "labels/labels.hpp"
#include "records/json.hpp"
#include "registry/repository_resolve.hpp"
#include "registry/store.hpp"
#include "retire/judging_services.hpp"
#include "workspace/session_holds.hpp"
#include "workspace/session_store.hpp"

namespace korvel::app {

namespace {

using workspace::SessionHolder;
using workspace::SessionState;

std::string_view state_word(const SessionHolder& h) { return h.state == SessionState::Open ? "open" : "closed"; }
std::string_view liveness_word(const SessionHolder& h) { return h.stale ? "stale" : "live"; }

records::JsonResult<std::string> holders_json(const std::vector<SessionHolder>& holders) {
  records::JsonWriter w;
  w.begin_array();
  for (const auto& h : holders) {
    w.begin_object();
    w.key("token");
    w.string(h.token);
    w.key("identity");
    w.string(h.identity);
    w.key("branch");
    w.string(h.branch);
    w.key("worktree");
    (void)w.path_string(h.worktree.string());
    w.key("owner_pid");
    w.uint(h.owner_pid);
    w.key("state");
    w.string(state_word(h));
    w.key("liveness");
    w.string(liveness_word(h));
    // Labels get an object of their own, so a label called `branch` cannot collide with the field
    // of that name.
    w.key("labels");
    w.begin_object();
    for (const auto& [key, value] : h.labels) {
      w.key(key);
      w.string(value);
    }
    w.end_object();
    w.end_object();
  }
  w.end_array();
  return std::move(w).finish();
}

// Six fixed fields, then one `key=value` field per label: a holder with two labels prints eight.
std::string holder_line(const SessionHolder& h) {
  std::string labels;
  for (const auto& [key, value] : h.labels) labels += fmt::format("\t{}={}", key, value);
  return fmt::format("{}\t{}\t{}\tpid={}\t{}\t{}{}\n", h.token, state_word(h), liveness_word(h), h.owner_pid,
                     h.branch, h.worktree.string(), labels);
}

}  // namespace

Result<std::vector<SessionHolder>> session_holders_list(const std::string& repo) {
  KORVEL_TRY_ASSIGN(auto registry, registry::load());
  KORVEL_TRY_ASSIGN(auto resolved, registry::resolve_repository(registry, repo));
  KORVEL_TRY_ASSIGN(auto records, workspace::list_session_records());
  const auto open = workspace::open_session_summaries(records);
  KORVEL_TRY_ASSIGN(auto context, workspace::holders_context(records, retire::judging_holdings_services()));
  workspace::CensusCache cache(context);
  std::vector<SessionHolder> holders;
  for (const auto& record : records) {
    // Compared with the resolved identity, not with the text the caller gave for the repository.
    if (record.identity != resolved.identity) continue;
    if (workspace::session_holdings(record, open, cache) == workspace::Holdings::Holds)
      holders.push_back(workspace::session_holder(record));
  }
  return holders;
}

HandlerResult session_holders(const cli::SessionHoldersArgs& args) {
  // Parsed first, so a malformed label fails the command before the registry or any record is
  // read.
  KORVEL_TRY_ASSIGN(const LabelMap filter, labels::parse_labels(args.label));
  KORVEL_TRY_ASSIGN(auto holders, session_holders_list(args.repo));
  std::erase_if(holders, [&](const SessionHolder& h) { return !labels::matches_all(h.labels, filter); });
  if (args.json) {
    auto text = holders_json(holders);
    // The array is built whole before anything is written, so a failure leaves no partial JSON on
    // stdout.
    if (!text.ok()) return json_result_error(text.error());
    write_out(stdout, *text + "\n");
    return ExitByte{0};
  }
  for (const auto& h : holders) write_out(stdout, holder_line(h));
  return ExitByte{0};
}

}  // namespace korvel::app
