#include "status/prose.hpp"

#include <fmt/format.h>

#include "publish/checks_verdict.hpp"
#include "status/publication_state.hpp"
#include "text/quote.hpp"
#include "text/text.hpp"

namespace korvel::status {

namespace {

std::string safe(std::string_view host_text) { return text::escaped_controls(host_text); }

std::string_view landed_word(records::LandingState state) {
  switch (state) {
    case records::LandingState::Yes:
      return "yes";
    case records::LandingState::InPart:
      return "in part";
    case records::LandingState::No:
      return "no";
    case records::LandingState::Unknown:
      return "unknown";
  }
  return "unknown";
}

std::string_view provenance_text(const std::optional<Provenance>& provenance) {
  if (!provenance) return "unknown — nothing on this host holds the branch";
  return provenance_phrase(*provenance);
}

std::string holder_phrase(const BranchCopy& copy) {
  switch (copy.holder) {
    case CopyHolder::PublicationCheckout:
      return "publication checkout";
    case CopyHolder::RegisteredCheckout:
      return "registered checkout";
    case CopyHolder::RunClone:
      if (const auto slot = slot_of_clone(copy.path))
        return copy.session ? fmt::format("clone of pool slot {}, session {}", *slot, *copy.session)
                            : fmt::format("clone of pool slot {}", *slot);
      return copy.session ? fmt::format("run clone of session {}", *copy.session) : std::string("run clone");
  }
  return "run clone";
}

std::string proof_text(const RecordedRetirement& retired) {
  if (!retired.proof)
    return retired.klass == records::RetirementClass::Keep ? "discarded, its work never landed"
                                                           : "reclaimed, its differences discarded";
  if (const auto* merged = std::get_if<records::MergedChangeRequest>(&*retired.proof))
    return fmt::format("merged-change-request — {} merged at head {}", merged->change_url, merged->head);
  if (const auto* landing = std::get_if<records::RecordedLanding>(&*retired.proof))
    return fmt::format("recorded-landing — {} landed, and nothing after it changes content", landing->commit);
  return fmt::format("content-identical — every path its commits changed reads the same on {}",
                     std::get<records::ContentIdentical>(*retired.proof).base_commit);
}

std::string decided_by(const LandingStatus& landed) {
  const auto evidence = landed.evidence.value_or(records::LandingEvidence{});
  if (landed.state == records::LandingState::Yes)
    return fmt::format("{} ({})", evidence_phrase(evidence.tier), evidence.commit);
  if (landed.state == records::LandingState::InPart)
    return fmt::format("{} ({}), and {} commit(s) of the branch are not in it", evidence_phrase(evidence.tier),
                       evidence.commit, landed.unlanded);
  return "content comparison";
}

// Whether the host reported checks and every one of them has concluded.
bool checks_concluded(const ReportChecks& checks) {
  if (!checks.available || checks.checks.empty()) return false;
  for (const auto& check : checks.checks)
    if (check.outcome == publish::CheckOutcome::Pending) return false;
  return true;
}

// Whether the host's checks were read and none it requires (or may require) is still pending: a
// repository that requires no check has nothing running for its draft to wait on.
bool nothing_required_pending(const ReportChecks& checks) {
  if (!checks.available) return false;
  for (const auto& check : checks.checks)
    if (check.outcome == publish::CheckOutcome::Pending && check.required != Tristate::No) return false;
  return true;
}

std::string draft_line(const fold::DraftState& draft, const ReportChecks& checks) {
  if (std::holds_alternative<fold::AwaitingChecks>(draft)) {
    if (checks_concluded(checks))
      return "  draft reason: awaiting-checks — it was held as a draft while its required checks ran, and they "
             "have concluded\n";
    if (nothing_required_pending(checks))
      return "  draft reason: awaiting-checks — it was held as a draft for its required checks, and no required "
             "check is running on its head\n";
    return "  draft reason: awaiting-checks — its required checks are still running\n";
  }
  const auto& request = std::get<fold::Asked>(draft).request;
  if (const auto* held = std::get_if<fold::Held>(&request)) return fmt::format("  draft reason: held — {}\n", held->because);
  return fmt::format("  draft reason: awaiting-release — {}\n", std::get<fold::AwaitingRelease>(request).because);
}

std::string_view required_word(Tristate required) {
  switch (required) {
    case Tristate::Yes:
      return "required";
    case Tristate::No:
      return "not required";
    case Tristate::Unknown:
      return "required mark unknown";
  }
  return "required mark unknown";
}

std::string_view verdict_phrase(records::MergePathVerdict verdict) {
  switch (verdict) {
    case records::MergePathVerdict::Pass:
      return "pass";
    case records::MergePathVerdict::Fail:
      return "fail";
    case records::MergePathVerdict::Unrecorded:
      return "a verdict this build does not read";
  }
  return "a verdict this build does not read";
}

}  // namespace

std::string write_status_prose(const StatusReport& r) {
  std::string out;
  auto line = [&](const std::string& text) {
    out += text;
    out += '\n';
  };
  line(fmt::format("work: {} [{}]", r.branch.name, r.identity.key));
  line(fmt::format("identity:\n  key: {}\n  publication checkout: {}\n  approvals: {}", r.identity.key,
                   r.identity.publication_checkout.string(), records::word(r.identity.approvals)));
  if (!r.session) {
    line("session: none recorded for this branch");
  } else {
    const auto& s = *r.session;
    line(fmt::format("session:\n  token: {}\n  state: {} ({})\n  base: {}\n  clone: {}\n  worktree: {}", s.token,
                     records::word(s.state), records::word(s.liveness), s.base, s.clone.string(),
                     s.worktree.string()));
  }

  const ReportBranch& b = r.branch;
  line("branch:");
  line(fmt::format("  name: {}", b.name));
  line(fmt::format("  base: {}", b.base));
  if (b.change_base) line(fmt::format("  change base recorded: {}", *b.change_base));
  if (b.ahead)
    line(fmt::format("  ahead of {}: {} commit(s)", b.base, *b.ahead));
  else
    line("  ahead: unknown — nothing on this host holds the branch");
  line(fmt::format("  provenance: {}", provenance_text(b.provenance)));
  // A branch a change request is open from is on the origin, published rather than preserved.
  const bool published_open = r.publication.state == PublicationState::Open ||
                              r.publication.state == PublicationState::Queued;
  if (!b.on_origin && published_open && r.publication.change_url)
    line(fmt::format("  on origin: published — {} is open from it", safe(*r.publication.change_url)));
  else if (!b.on_origin)
    line("  on origin: not preserved");
  else
    line(fmt::format("  on origin: {} at {} — preserved, not published", b.on_origin->remote, b.on_origin->commit));
  if (b.stack_base) {
    std::vector<std::string> parents;
    for (const auto& p : *b.stack_base) parents.push_back(fmt::format("{}@{}", p.branch, p.head));
    line(fmt::format("  stack base: merges {} — drafted against, never landed", text::join(parents, ", ")));
  }
  if (b.holders.empty()) {
    line("  held by: nothing this identity keeps work in");
  } else {
    line("  held by:");
    for (const auto& h : b.holders) line(fmt::format("    {} ({})", h.path.string(), holder_phrase(h)));
  }

  if (r.retired) {
    const auto& t = *r.retired;
    line(fmt::format("retired: {} — {}; by {} ({}) at {}, from {}", records::word(t.klass), proof_text(t),
                     records::word(t.trigger), records::word(t.mode), t.at, t.tip));
  }

  const ReportPublication& p = r.publication;
  line("publication:");
  line(fmt::format("  state: {}", publication_state_phrase(p.state)));
  line(fmt::format("  landed: {}", landed_word(p.landed.state)));
  line(fmt::format("  decided by: {}", decided_by(p.landed)));
  line(fmt::format("  change request: {}", p.change_url ? safe(*p.change_url) : std::string("none recorded")));
  if (p.held_as_draft) line(fmt::format("  held as draft by the host: {}", *p.held_as_draft ? "yes" : "no"));
  if (p.draft) out += draft_line(*p.draft, r.checks);
  if (p.described) {
    std::string described = p.described->at.text;
    if (p.described->artifact) described += fmt::format(", body as artifact {}", p.described->artifact->text);
    if (p.described->title) described += fmt::format(", titled {}", text::quoted(*p.described->title));
    line(fmt::format("  described: {}", described));
  }
  line(fmt::format("  merge policy: {}", records::word(p.merge_policy)));

  if (!r.checks.available) {
    line(fmt::format("checks: unavailable — {}", safe(r.checks.because)));
  } else if (r.checks.checks.empty()) {
    line("checks: none reported on this work");
  } else {
    line("checks:");
    for (const auto& c : r.checks.checks)
      line(fmt::format("  {}\t{}\t{}\t{}\t{}", safe(c.name), publish::outcome_word(c.outcome), safe(c.status),
                       c.conclusion ? safe(*c.conclusion) : std::string("-"), required_word(c.required)));
    std::vector<std::string> sources;
    for (auto s : r.checks.sources) sources.emplace_back(check_source_word(s));
    line(fmt::format("  sources: {}", text::join(sources, ", ")));
  }

  if (!r.merge_path) {
    line("merge path: no verdict recorded for this work");
  } else {
    line(fmt::format("merge path:\n  verdict: {}\n  recorded by: {}", verdict_phrase(r.merge_path->verdict),
                     r.merge_path->recorded_by));
    if (r.merge_path->log) line(fmt::format("  log: {}", *r.merge_path->log));
  }

  line("next:");
  line(r.next.command ? fmt::format("  {}", *r.next.command) : std::string("  nothing advances this work"));
  line(fmt::format("  because: {}", r.next.because));
  for (const auto& note : r.notes) line(fmt::format("note: {}", note));
  return out;
}

}  // namespace korvel::status
