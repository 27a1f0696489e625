// `korvel recoverable`: the preserved branches the report lists, as prose or one JSON array.

#include <fmt/format.h>

#include <cstdio>

#include "app/frame.hpp"
#include "app/handlers.hpp"
#include "git/bytes.hpp"
#include "git/git_text.hpp"
#include "git/refs.hpp"
#include "labels/labels.hpp"
#include "records/json.hpp"
#include "registry/repository_resolve.hpp"
#include "registry/store.hpp"
#include "shell_words/shell_words.hpp"

namespace korvel::app {

namespace {

namespace cd = change_describe;
using vcs::RecoverableEntry;

constexpr const char* kListingNote =
    "Branches whose work reached their base are not listed, nor are branches that provably hold nothing beyond it; "
    "`korvel recoverable --all` lists every preserved branch, each saying what became of its work and what says so.";

void out(const std::string& line) { out_line(line); }
void err(const std::string& line) { write_out(stderr, line + "\n"); }

std::string tier_word(const cd::LandingEvidence& e) {
  if (std::holds_alternative<cd::RecordedLanding>(e)) return "recorded-landing";
  if (std::holds_alternative<cd::ChangeRequestInBase>(e)) return "change-request";
  return "trailer";
}

void write_evidence(records::JsonWriter& w, const cd::LandingEvidence& e) {
  w.begin_object();
  w.key("tier");
  w.string(tier_word(e));
  w.key("commit");
  w.string(vcs::evidence_commit(e));
  if (const auto* c = std::get_if<cd::ChangeRequestInBase>(&e)) {
    w.key("change_url");
    w.string(c->url.canonical());
  }
  w.end_object();
}

void write_landed(records::JsonWriter& w, const cd::LandingStanding& landed) {
  w.begin_object();
  w.key("state");
  if (const auto* y = std::get_if<cd::Landed>(&landed)) {
    w.string("yes");
    w.key("evidence");
    write_evidence(w, y->evidence);
  } else if (const auto* p = std::get_if<cd::LandedInPart>(&landed)) {
    w.string("in-part");
    w.key("evidence");
    write_evidence(w, p->evidence);
    w.key("unlanded");
    w.uint(p->unlanded);
  } else if (std::holds_alternative<cd::Unlanded>(landed)) {
    w.string("no");
  } else {
    w.string("unknown");
  }
  w.end_object();
}

void write_optional(records::JsonWriter& w, const char* key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) w.string(*v);
  else w.null();
}

void write_labels(records::JsonWriter& w, const LabelMap& labels) {
  w.begin_object();
  for (const auto& [k, v] : labels) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
}

void write_retirement(records::JsonWriter& w, const vcs::Retirement& r) {
  w.begin_object();
  w.key("class");
  w.string(vcs::retirement_class_word(r.retirement_class));
  write_optional(w, "reason", r.reason);
  w.key("cause");
  if (r.cause) {
    w.begin_object();
    w.key("operation"); w.string(r.cause->operation);
    w.key("subject"); w.string(r.cause->subject);
    w.key("error"); w.string(r.cause->error);
    w.end_object();
  } else {
    w.null();
  }
  w.key("identity"); w.string(r.identity);
  w.key("branch"); w.string(r.branch);
  w.key("tip"); w.string(r.tip);
  w.key("base"); w.string(r.base);
  w.key("proof");
  if (r.proof) {
    w.begin_object();
    w.key("kind");
    switch (r.proof->kind) {
      case vcs::ReportedProof::Kind::RecordedLanding: w.string("recorded-landing"); w.key("commit"); w.string(r.proof->commit); break;
      case vcs::ReportedProof::Kind::MergedChangeRequest:
        w.string("merged-change-request"); w.key("change_url"); w.string(r.proof->change_url); w.key("head"); w.string(r.proof->head);
        break;
      case vcs::ReportedProof::Kind::ContentIdentical: w.string("content-identical"); w.key("base_commit"); w.string(r.proof->base_commit); break;
    }
    w.end_object();
  } else {
    w.null();
  }
  w.key("content_free_commits");
  w.begin_array();
  for (const auto& c : r.content_free_commits) w.string(c);
  w.end_array();
  w.key("superseded_by");
  if (r.superseded_by) {
    w.begin_object();
    w.key("branch"); w.string(r.superseded_by->branch);
    w.key("landing"); w.string(r.superseded_by->landing);
    w.key("labels"); write_labels(w, r.superseded_by->labels);
    w.end_object();
  } else {
    w.null();
  }
  w.key("differing_paths");
  w.begin_array();
  for (const auto& p : r.differing_paths) w.string(p);
  w.end_array();
  w.key("holders");
  w.begin_array();
  for (const auto& h : r.holders) {
    w.begin_object();
    w.key("kind"); w.string(h.kind);
    w.key("location"); w.string(h.location);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

Result<std::string> entries_json(const std::vector<RecoverableEntry>& entries) {
  records::JsonWriter w;
  w.begin_array();
  for (const auto& e : entries) {
    std::string checkout = e.checkout.string();
    if (!git::is_valid_utf8(checkout) || (e.held_by && !git::is_valid_utf8(e.held_by->worktree.string())))
      return json_result_error("path contains invalid UTF-8 characters");
    w.begin_object();
    w.key("identity"); w.string(e.identity);
    w.key("branch");
    w.begin_object();
    w.key("branch"); w.string(e.branch);
    w.key("base"); w.string(e.base);
    w.key("provenance"); w.string(e.incomplete_step ? "incomplete-step" : "complete");
    write_optional(w, "change_url", e.change_url);
    write_optional(w, "change_base", e.session ? e.session->change_base : std::nullopt);
    w.end_object();
    w.key("checkout"); w.string(checkout);
    w.key("tip");
    if (e.tip.empty()) w.null();
    else w.string(e.tip);
    w.key("stopped_because"); w.string(e.stopped_because);
    w.key("landed"); write_landed(w, e.landed);
    w.key("recover_command");
    w.begin_array();
    for (const auto& word : e.recover_command) w.string(word);
    w.end_array();
    if (e.held_by) {
      w.key("held_by");
      w.begin_object();
      write_optional(w, "token", e.held_by->session);
      w.key("worktree"); w.string(e.held_by->worktree.string());
      w.key("holding"); w.string(vcs::hold_kind_word(e.held_by->kind));
      w.end_object();
    }
    if (e.net_negative) {
      w.key("net_negative");
      w.begin_object();
      w.key("added"); w.uint(e.net_negative->added);
      w.key("removed"); w.uint(e.net_negative->removed);
      w.end_object();
    }
    write_optional(w, "session", e.session ? std::optional<std::string>(e.session->token) : std::nullopt);
    w.key("labels");
    write_labels(w, e.session ? e.session->labels : LabelMap{});
    if (e.preserved && e.preserved->on_origin) {
      w.key("on_origin");
      w.begin_object();
      w.key("remote"); w.string(e.preserved->on_origin->remote);
      w.key("commit"); w.string(e.preserved->on_origin->commit);
      w.end_object();
    }
    if (e.retirement) {
      w.key("retirement");
      write_retirement(w, *e.retirement);
    }
    w.end_object();
  }
  w.end_array();
  return std::move(w).take();
}

// A word that is not UTF-8 (a branch name is bytes) is written in the shell's $'…' form, so
// the line shows it escaped and still pastes as the same bytes.
std::string quoted_word(const std::string& word) {
  if (git::is_valid_utf8(word)) return shell_words::quote(word);
  std::string out = "$'";
  for (std::size_t i = 0; i < word.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(word[i]);
    if (c == '\'' || c == '\\') out += fmt::format("\\{}", static_cast<char>(c));
    else if (c < 0x20 || c >= 0x7F) out += fmt::format("\\x{:02X}", c);
    else out += static_cast<char>(c);
  }
  return out + "'";
}

std::string quoted_command(const std::vector<std::string>& words) {
  std::vector<std::string> quoted;
  for (const auto& w : words) quoted.push_back(quoted_word(w));
  std::string line;
  for (std::size_t i = 0; i < quoted.size(); ++i) line += (i ? " " : "") + quoted[i];
  return line;
}

std::string repo_argument_text(const registry::Registry& reg, const std::string& identity) {
  auto resolved = registry::resolve_repository(reg, identity);
  return resolved.ok() ? resolved->checkout : identity;
}

std::string proof_text(const vcs::Retirement& r) {
  if (!r.proof) return "";
  switch (r.proof->kind) {
    case vcs::ReportedProof::Kind::MergedChangeRequest:
      return fmt::format("merged-change-request — {} merged at head {}", r.proof->change_url, r.proof->head);
    case vcs::ReportedProof::Kind::RecordedLanding:
      return fmt::format("recorded-landing — {} landed, and nothing after it changes content", r.proof->commit);
    case vcs::ReportedProof::Kind::ContentIdentical:
      return fmt::format("content-identical — every path its commits changed reads the same on {}", r.proof->base_commit);
  }
  return "";
}

std::string verdict_label(const vcs::Retirement& r) {
  std::string label(vcs::retirement_class_word(r.retirement_class));
  if (r.reason) label += " / " + *r.reason;
  if (r.reason && r.reason_detail) label += ": " + *r.reason_detail;
  return label;
}

void print_reclaim_lines(const registry::Registry& reg, const RecoverableEntry& e) {
  if (!e.retirement || e.retirement->retirement_class != vcs::RetirementClass::SupersededWithChanges) return;
  const auto& r = *e.retirement;
  out("    Reclaim: " + shell_words::command_line({"korvel", "reclaim", e.branch, "--repo", repo_argument_text(reg, e.identity)}));
  if (r.superseded_by) {
    out(fmt::format("      Superseded by: {} (landed at {})", r.superseded_by->branch, r.superseded_by->landing));
    if (!r.superseded_by->labels.empty()) {
      std::vector<std::string> pairs;
      for (const auto& [k, v] : r.superseded_by->labels) pairs.push_back(k + "=" + v);
      out("      Labels: " + fmt::format("{}", fmt::join(pairs, ", ")));
    }
  }
  out(fmt::format("      Differs from {} in: {}", r.base, fmt::join(r.differing_paths, ", ")));
}

void print_entry(const registry::Registry& reg, const RecoverableEntry& e) {
  std::vector<std::string> tags;
  if (const auto* y = std::get_if<cd::Landed>(&e.landed)) tags.push_back(fmt::format("landed — {}", vcs::evidence_label(y->evidence)));
  else if (const auto* p = std::get_if<cd::LandedInPart>(&e.landed))
    tags.push_back(fmt::format("landed in part — {}", vcs::evidence_label(p->evidence)));
  else if (std::holds_alternative<cd::Undecided>(e.landed)) tags.push_back("may have landed");
  if (e.held_by)
    tags.push_back(e.held_by->kind == vcs::HoldKind::PublicationRunning ? "held by a running publication"
                                                                        : "held by a live session");
  if (e.net_negative)
    tags.push_back(fmt::format("net-negative: {} added, {} removed", e.net_negative->added, e.net_negative->removed));
  const bool on_origin = e.preserved && e.preserved->on_origin;
  if (on_origin) tags.push_back("on origin");
  std::string tag_text = tags.empty() ? "" : fmt::format("  — {}", fmt::join(tags, ", "));
  out(fmt::format("{}  [{}]  {}{}", git::escaped_bytes(e.branch), e.identity, e.incomplete_step ? "incomplete step (provenance marker)" : "complete",
                  tag_text));
  std::string checkout = git::lossy_text(e.checkout.string());
  out("    Found in: " + checkout);
  if (on_origin)
    out(fmt::format("    On origin: {} carries it at {}, put there by `korvel preserve` and published by nothing. The work "
                    "survives this host going away; landing it is still the command below",
                    e.preserved->on_origin->remote, e.preserved->on_origin->commit));
  out("    Stopped because: " + e.stopped_because);
  // Runnable as printed: a name another reference would take the place of is given in full, and the
  // base is the one the judgement measured.
  const std::string measured = e.measured_base.empty() ? git::branch_ref(e.base) : e.measured_base;
  const std::string range = git::runnable_ref_name(e.checkout, measured) + "..." +
                            git::runnable_ref_name(e.checkout, git::branch_ref(e.branch));
  std::string read_command = shell_words::command_line({"git", "-C", checkout, "diff", range, "--stat"});
  if (e.net_negative)
    out(fmt::format("    Net-negative: it removes {} line(s) and adds {} since it forked from {}, so landing it unread "
                    "would strip work. Read it first with `{}`",
                    e.net_negative->removed, e.net_negative->added, e.base, read_command));
  std::string recover = quoted_command(e.recover_command);
  if (const auto* y = std::get_if<cd::Landed>(&e.landed)) {
    out(fmt::format("    Landed: {} ({}) says this branch's work reached {}. Nothing to resume — publishing it again "
                    "would re-open a change request for work {} already carries",
                    vcs::evidence_label(y->evidence), vcs::evidence_commit(y->evidence), e.base, e.base));
    return;
  }
  if (const auto* p = std::get_if<cd::LandedInPart>(&e.landed))
    out(fmt::format("    Landed in part: {} ({}) says work of this branch reached {}, and it has {} commit(s) since that "
                    "the landing does not carry. Those are what publishing it now would land",
                    vcs::evidence_label(p->evidence), vcs::evidence_commit(p->evidence), e.base, p->unlanded));
  // The command lands the branch only when it publishes it.
  const bool publishes = !e.superseded_by && !e.unmerged_change;
  if (std::holds_alternative<cd::Undecided>(e.landed) && !publishes)
    out(fmt::format("    Not decided: nothing records that this branch's work reached {} — no landing, no change "
                    "request's number in {}'s history, and no landing trailer — and comparing content settles nothing "
                    "here, so {} may already carry this work. Read it with `{}`",
                    e.base, e.base, e.base, read_command));
  if (std::holds_alternative<cd::Undecided>(e.landed) && publishes) {
    out(fmt::format("    Not decided: nothing records that this branch's work reached {} — no landing, no change "
                    "request's number in {}'s history, and no landing trailer — and comparing content settles nothing "
                    "here, so {} may already carry this work. Read it with `{}`; if it really has not landed, `{}` lands it",
                    e.base, e.base, e.base, read_command, recover));
    print_reclaim_lines(reg, e);
    return;
  }
  if (e.retirement) {
    const auto& r = *e.retirement;
    if (r.retirement_class == vcs::RetirementClass::Retirable)
      out(fmt::format("    Retirable: it holds nothing beyond {} ({}); `{}` deletes it everywhere this host holds it",
                      e.base, proof_text(r),
                      shell_words::command_line({"korvel", "retire", e.branch, "--repo", repo_argument_text(reg, e.identity)})));
    else if (r.retirement_class == vcs::RetirementClass::Keep && r.reason && *r.reason != "unmerged-unique-commits")
      out("    Kept: " + verdict_label(r));
  }
  if (!e.held_by && e.branch == e.base) {
    // publish-branch and recover refuse the base: no command lands it into itself.
    out(fmt::format("    Not resumable as it is: {0} is the base itself, and its work lands only from a branch of its "
                    "own. Cut one from {0} in {1} and publish that branch",
                    e.base, checkout));
  } else if (!e.held_by && e.superseded_by) {
    out(fmt::format("    Superseded: {} was superseded by {}, so publishing it would land the old work a second time. "
                    "`{}` deletes it where it differs from {} only in what that retry replaced, and keeps it, saying "
                    "what else it holds, otherwise",
                    git::escaped_bytes(e.branch), git::escaped_bytes(*e.superseded_by), recover, e.base));
  } else if (!e.held_by && e.unmerged_change) {
    out(fmt::format("    Ask the host: {} was opened for this branch and nothing records it merged; only the host "
                    "knows whether it is still open, into which base, and whether that base is still there, and "
                    "publishing again could open a second change request or fail. `{}` asks it and names the step "
                    "that lands the work",
                    *e.unmerged_change, recover));
  } else if (!e.held_by) {
    out("    Resume: " + recover);
  } else if (e.held_by->session) {
    out(fmt::format("    Not ready: session {} still holds this branch and {}, so running `{}` now would publish a branch "
                    "mid-flight. Its worktree is {}; wait for it, or close it with `{}`, and then run that command",
                    *e.held_by->session, vcs::hold_reason(e.held_by->kind), recover,
                    git::lossy_text(e.held_by->worktree.string()),
                    shell_words::command_line({"korvel", "session", "close", *e.held_by->session})));
  } else {
    out(fmt::format("    Not ready: a running publication still holds this branch and {}, so running `{}` now would "
                    "publish it a second time mid-flight. Its workspace is {}; wait for it to finish, and run that "
                    "command only if this branch is still listed afterwards",
                    vcs::hold_reason(e.held_by->kind), recover, git::lossy_text(e.held_by->worktree.string())));
  }
  print_reclaim_lines(reg, e);
}

}  // namespace

HandlerResult recoverable(const cli::RecoverableArgs& args, const Operations& operations) {
  KORVEL_TRY_ASSIGN(registry::Registry reg, registry::load());
  std::optional<std::string> identity;
  std::optional<std::string> coverage;
  if (args.repo) {
    std::string text = args.repo->string();
    if (!git::is_valid_utf8(text))
      return Error::InvalidInput(
          "the repository path " + git::lossy_text(text) +
          " is not valid UTF-8, so it can name no registered checkout; `korvel repos` lists them as they are recorded");
    KORVEL_TRY_ASSIGN(auto resolved, registry::resolve_repository(reg, text));
    identity = resolved.identity;
    coverage = fmt::format("{} — the identity `--repo {}` names, whose publication checkout is {}", resolved.identity,
                           text, resolved.checkout);
  } else if (auto here = registry::identity_of_current_directory(reg); here.ok()) {
    identity = here->identity;
    coverage = fmt::format("{} — the identity of {}, the registered checkout this was run in", here->identity, here->checkout);
  }
  KORVEL_TRY_ASSIGN(LabelMap labels, labels::parse_labels(args.label));
  std::optional<std::string> selection_note;
  if (!args.session.empty() || !args.label.empty()) {
    std::vector<std::string> words;
    for (const auto& t : args.session) words.push_back("--session " + t);
    for (const auto& [k, v] : labels) words.push_back("--label " + k + "=" + v);
    selection_note = fmt::format("Only the preserved branches of the sessions `{}` names are listed; nothing else here "
                                 "was looked at.",
                                 fmt::join(words, " "));
  }
  RecoverableSelection selection;
  selection.sessions = args.session;
  for (const auto& [k, v] : labels) selection.labels.emplace(k, v);
  selection.detail = args.detail == cli::RecoverableDetail::Decision ? vcs::RecoverableDetail::Decision
                                                                     : vcs::RecoverableDetail::Full;
  KORVEL_TRY_ASSIGN(RecoverableReport report, args.all ? operations.recoverable_for_all(identity, selection)
                                                       : operations.recoverable_for(identity, selection));
  const std::string scope_note =
      args.repo ? "Only that identity is covered: run `korvel recoverable` without `--repo`, from a directory outside "
                  "every registered checkout, to see them all."
                : "Only that identity is covered: run `korvel recoverable` from a directory outside every registered "
                  "checkout to see them all.";
  if (args.json) {
    if (coverage) err(fmt::format("korvel: this answer covers {}. {}", *coverage, scope_note));
    if (selection_note) err("korvel: " + *selection_note);
    if (!args.all) err(std::string("korvel: ") + kListingNote);
    KORVEL_TRY_ASSIGN(std::string json, entries_json(report.entries));
    out(json);
    return ExitByte{0};
  }
  const char* title = args.all ? "preserved branch(es), whatever became of the work" : "preserved unpublished branch(es)";
  const char* none = args.all ? "No preserved branches" : "No preserved unpublished branches";
  if (report.entries.empty()) {
    if (!coverage && !selection_note)
      out(fmt::format("{}. Every branch across the registered identities has reached its base or a remote.", none));
    else if (!coverage)
      out(fmt::format("{} across the registered identities. {}", none, *selection_note));
    else if (!selection_note)
      out(fmt::format("{} in {}. Every branch of it has reached its base or a remote.", none, *coverage));
    else
      out(fmt::format("{} in {}. {}", none, *coverage, *selection_note));
  } else {
    if (coverage) out(fmt::format("{} {} in {}:", report.entries.size(), title, *coverage));
    else out(fmt::format("{} {} across every registered identity:", report.entries.size(), title));
    if (selection_note) out(*selection_note);
    for (const auto& e : report.entries) print_entry(reg, e);
  }
  if (!args.all) out(kListingNote);
  if (coverage) out(scope_note);
  return ExitByte{0};
}

}  // namespace korvel::app
