/*
 * Picks the record that speaks for an identity and branch, and gives the base its work is measured
 * against. Both base functions ask session_base_state: session_base replaces a failure with the
 * name in the record, while session_comparison_base hands the failure to its caller.
 */
#include "workspace/session_base.hpp"

#include "git/refs.hpp"
#include "workspace/session_base_state.hpp"

namespace korvel::workspace {

std::string session_base(const workspace::Record& record) {
  auto state = session_base_state(record);
  if (state.ok()) return std::move(state).value();
  return record.change_base.value_or(record.base);
}

Result<std::string> session_comparison_base(const workspace::Record& record) {
  KORVEL_TRY_ASSIGN(std::string base, session_base_state(record));
  return git::remote_tracking_ref(record.clone, base);
}

// The result points into `records`, so it is good only while that vector lives and is not
// reallocated; null means no match.
const workspace::Record* pick_session_record(const std::vector<workspace::Record>& records, std::string_view identity,
                                             std::string_view branch) {
  std::vector<const workspace::Record*> matching;
  for (const auto& r : records) {
    if (r.identity == identity && r.branch == branch) matching.push_back(&r);
  }
  if (matching.empty()) return nullptr;
  std::vector<const workspace::Record*> candidates;
  for (const auto* r : matching) {
    if (!r->retried_by) candidates.push_back(r);
  }
  // When every match was retried they all compete again, so a match never ends in null.
  if (candidates.empty()) candidates = matching;
  // Open before closed; then the greater token; on equal tokens the later record.
  const workspace::Record* chosen = nullptr;
  for (const auto* r : candidates) {
    if (!chosen) {
      chosen = r;
      continue;
    }
    bool r_open = r->state == workspace::SessionState::Open, c_open = chosen->state == workspace::SessionState::Open;
    if (r_open != c_open) {
      if (r_open) chosen = r;
      continue;
    }
    // An open record with token 3 beats a closed one with 7; two open ones with token 5 leave the
    // later, because equality also replaces.
    if (r->token >= chosen->token) chosen = r;
  }
  return chosen;
}

std::optional<std::string> session_base_for_branch(const std::vector<workspace::Record>& records,
                                                   std::string_view identity, std::string_view branch) {
  const auto* record = pick_session_record(records, identity, branch);
  if (!record) return std::nullopt;
  return session_base(*record);
}

}  // namespace korvel::workspace
