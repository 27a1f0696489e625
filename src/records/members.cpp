/*
 * Writes the records' fields into a streaming JSON writer and turns enum values into the words
 * used there. Nearly every writer puts down a key and then exactly one value, so calls are made
 * while an object is open, and member order in the output is simply call order. Larger writers
 * open a nested object or array, call the small writers for its members and close it again. Absent
 * data is handled in two ways, an explicit null or a left-out key, and the choice is made per
 * field. Only writers that take paths return a status, because only they pass on a writer call
 * that can refuse its input. No state is kept here; everything lives in the writer passed in.
 */
#include "records/members.hpp"

#include <fmt/format.h>

namespace korvel::records {

namespace {
// Looks a word up by the enum's numeric value, so each table must list its words in the
// enumerators' order, starting at value 0 with no gaps. N is deduced from the table, so adding a
// word widens the accepted range by itself. The returned views point at string literals and stay
// valid for the whole run.
template <class E, std::size_t N>
std::string_view pick(const std::string_view (&words)[N], E v) {
  auto i = static_cast<std::size_t>(v);
  // A value past the table gives an empty view instead of reading beyond it. An enumerator added
  // without a word therefore compiles and shows up as an empty string in the output.
  return i < N ? words[i] : std::string_view{};
}
}  // namespace

// For example, the enumerator with value 2 gives "run-clone". Inserting a word in the middle would
// shift the meaning of all later ones.
std::string_view word(HolderKind v) {
  static constexpr std::string_view w[] = {"checkout", "slot", "run-clone", "origin"};
  return pick(w, v);
}
std::string_view word(RetirementClass v) {
  static constexpr std::string_view w[] = {"retirable", "superseded-with-changes", "keep"};
  return pick(w, v);
}
std::string_view word(RetirementTrigger v) {
  static constexpr std::string_view w[] = {"verb", "session-close", "sweep", "pass"};
  return pick(w, v);
}
std::string_view word(RetirementMode v) {
  static constexpr std::string_view w[] = {"retire", "reclaim", "discard", "automatic"};
  return pick(w, v);
}
std::string_view word(KeepReason v) {
  // Nine words, so values 0 to 8 are covered: 0 gives "held-by-live-session", 6 gives "unknown", 8
  // gives "closed-change-request", and 9 would give an empty word.
  static constexpr std::string_view w[] = {"held-by-live-session", "excluded",     "open-change-request",
                                           "checked-out",          "dirty-worktree", "unmerged-unique-commits",
                                           "unknown",              "is-base",      "closed-change-request"};
  return pick(w, v);
}
std::string_view word(MergePathVerdict v) {
  static constexpr std::string_view w[] = {"pass", "fail", "unrecorded"};
  return pick(w, v);
}
std::string_view word(Liveness v) {
  static constexpr std::string_view w[] = {"live", "stale"};
  return pick(w, v);
}
std::string_view word(SessionState v) {
  static constexpr std::string_view w[] = {"open", "closed"};
  return pick(w, v);
}
std::string_view word(ReleaseStyle v) {
  static constexpr std::string_view w[] = {"automated", "human-step"};
  return pick(w, v);
}
std::string_view word(LandingState v) {
  static constexpr std::string_view w[] = {"yes", "in-part", "no", "unknown"};
  return pick(w, v);
}
std::string_view word(EvidenceTier v) {
  static constexpr std::string_view w[] = {"recorded-landing", "change-request", "trailer", "retired"};
  return pick(w, v);
}
std::string_view word(DeclaredVisibility v) {
  static constexpr std::string_view w[] = {"public", "private"};
  return pick(w, v);
}
std::string_view word(BaseMerge v) {
  static constexpr std::string_view w[] = {"always", "on-conflict"};
  return pick(w, v);
}
std::string_view word(DeclarationPolicy v) {
  static constexpr std::string_view w[] = {"merge", "ignore"};
  return pick(w, v);
}

// Key first, then value: the base of most writers below, including the fixed-key ones.
void json_field_str(JsonWriter& w, std::string_view key, std::string_view value) {
  w.key(key);
  w.string(value);
}
void json_field_owned_str(JsonWriter& w, std::string_view key, std::string_view value) { json_field_str(w, key, value); }
void json_field_at(JsonWriter& w, std::string_view timestamp) { json_field_str(w, "at", timestamp); }
void json_field_text4(JsonWriter& w, std::string_view key, std::string_view value) { json_field_str(w, key, value); }

// An absent string keeps its key and writes null, so readers can tell it from an empty string,
// which is written as a string.
void json_field_opt_str(JsonWriter& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  if (value) w.string(*value);
  else w.null();
}

// An empty vector still produces the key, with an empty array.
void json_field_str_list(JsonWriter& w, std::string_view key, const std::vector<std::string>& values) {
  w.key(key);
  w.begin_array();
  for (const auto& v : values) w.string(v);
  w.end_array();
}

void json_field_u32(JsonWriter& w, std::string_view key, std::uint32_t value) {
  w.key(key);
  w.uint(value);
}
void json_field_u64(JsonWriter& w, std::string_view key, std::uint64_t value) {
  w.key(key);
  w.uint(value);
}
void json_field_u128(JsonWriter& w, std::string_view key, u128 value) {
  w.key(key);
  w.uint(value);
}
void json_field_opt_u64(JsonWriter& w, std::string_view key, std::optional<std::uint64_t> value) {
  w.key(key);
  if (value) w.uint(*value);
  else w.null();
}
void json_field_bool(JsonWriter& w, std::string_view key, bool value) {
  w.key(key);
  w.boolean(value);
}

// The key is already written when the path is refused, so a failure leaves the member incomplete.
// The caller has to look at the status and drop the document.
JsonStatus json_field_path(JsonWriter& w, std::string_view key, std::string_view value) {
  w.key(key);
  return w.path_string(value);
}
JsonStatus json_field_path(JsonWriter& w, std::string_view key, const std::filesystem::path& value) {
  // The explicit string_view selects the overload above; a plain std::string would convert equally
  // well to a path and be ambiguous.
  return json_field_path(w, key, std::string_view(value.native()));
}
JsonStatus json_field_opt_path(JsonWriter& w, std::string_view key, const std::optional<std::filesystem::path>& value) {
  if (!value) {
    w.key(key);
    w.null();
    // A missing path counts as success, since null needs no encoding check.
    return {};
  }
  return json_field_path(w, key, *value);
}
// Carries on after a refused path so that the array is always closed, and reports the first
// failure only. If the second and fourth paths are refused, the caller gets the second one's
// status.
JsonStatus json_field_path_list(JsonWriter& w, std::string_view key, const std::vector<std::filesystem::path>& values) {
  w.key(key);
  w.begin_array();
  JsonStatus st;
  for (const auto& p : values) {
    auto r = w.path_string(p.native());
    if (!r.ok() && st.ok()) st = r;
  }
  w.end_array();
  return st;
}

void json_field_labels(JsonWriter& w, std::string_view key, const Labels& labels) {
  w.key(key);
  w.begin_object();
  for (const auto& [k, v] : labels) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
}

void json_field_overflow(JsonWriter& w, std::string_view key, const Bound& bound) {
  w.key(key);
  // A number is written whenever the bound holds one, so 0 comes out as 0 and not as "unlimited".
  // The result is a number or a string, and readers must accept both.
  if (auto* n = std::get_if<std::uint32_t>(&bound)) w.uint(*n);
  else w.string("unlimited");
}

void json_field_holder_kind(JsonWriter& w, HolderKind kind) { json_field_str(w, "kind", word(kind)); }
void json_field_retire_class(JsonWriter& w, RetirementClass klass) { json_field_str(w, "class", word(klass)); }
// Null stands for no reason at all, which differs from the reason whose word is "unknown".
void json_field_reason(JsonWriter& w, const std::optional<KeepReason>& reason) {
  w.key("reason");
  if (reason) w.string(word(*reason));
  else w.null();
}
void json_field_liveness(JsonWriter& w, Liveness liveness) { json_field_str(w, "liveness", word(liveness)); }
void json_field_change_state(JsonWriter& w, SessionState state) { json_field_str(w, "state", word(state)); }
void json_field_release_style(JsonWriter& w, ReleaseStyle style) { json_field_str(w, "style", word(style)); }
void json_field_content_free_commits(JsonWriter& w, const std::vector<std::string>& commits) {
  json_field_str_list(w, "content_free_commits", commits);
}

void json_field_holders(JsonWriter& w, std::string_view key, const std::vector<BranchHolder>& holders) {
  w.key(key);
  w.begin_array();
  for (const auto& h : holders) {
    w.begin_object();
    json_field_holder_kind(w, h.kind);
    json_field_str(w, "location", h.location);
    w.end_object();
  }
  w.end_array();
}

// The words must follow the order of the variant's alternatives, because the variant's index picks
// the word directly. A new alternative needs its word at the same position here and a branch in
// retirement_proof_to_json.
std::string_view retirement_proof_kind(const RetirementProof& proof) {
  static constexpr std::string_view w[] = {"merged-change-request", "recorded-landing", "content-identical"};
  return w[proof.index()];
}

// Writes a bare object without a key, so the caller must write the key first, as json_field_proof
// and json_field_retired do. Which members follow "kind" depends on the alternative held.
void retirement_proof_to_json(JsonWriter& w, const RetirementProof& proof) {
  w.begin_object();
  json_field_str(w, "kind", retirement_proof_kind(proof));
  if (auto* m = std::get_if<MergedChangeRequest>(&proof)) {
    json_field_str(w, "change_url", m->change_url);
    json_field_str(w, "head", m->head);
  } else if (auto* r = std::get_if<RecordedLanding>(&proof)) {
    json_field_str(w, "commit", r->commit);
  } else if (auto* c = std::get_if<ContentIdentical>(&proof)) {
    json_field_str(w, "base_commit", c->base_commit);
  }
  w.end_object();
}

void json_field_proof(JsonWriter& w, const std::optional<RetirementProof>& proof) {
  w.key("proof");
  if (proof) retirement_proof_to_json(w, *proof);
  else w.null();
}

void json_field_superseded_by(JsonWriter& w, const std::optional<SupersededBy>& by) {
  w.key("superseded_by");
  if (!by) {
    w.null();
    // Leaving here keeps it to one value per key; going on would read an empty optional and write
    // a second value.
    return;
  }
  w.begin_object();
  json_field_str(w, "branch", by->branch);
  json_field_str(w, "landing", by->landing);
  json_field_labels(w, "labels", by->labels);
  w.end_object();
}

void json_field_cause(JsonWriter& w, const std::optional<UnknownCause>& cause) {
  w.key("cause");
  if (!cause) {
    w.null();
    return;
  }
  w.begin_object();
  json_field_str(w, "operation", cause->operation);
  json_field_str(w, "subject", cause->subject);
  json_field_str(w, "error", cause->error);
  w.end_object();
}

void json_field_on_origin(JsonWriter& w, const std::optional<OnOrigin>& on_origin) {
  w.key("on_origin");
  if (!on_origin) {
    w.null();
    return;
  }
  w.begin_object();
  json_field_str(w, "remote", on_origin->remote);
  json_field_str(w, "commit", on_origin->commit);
  w.end_object();
}

void json_field_cost(JsonWriter& w, const Cost& cost) {
  w.key("cost");
  w.begin_object();
  json_field_u32(w, "graphql_points", cost.graphql_points);
  json_field_u32(w, "rest_requests", cost.rest_requests);
  w.end_object();
}

void json_field_next(JsonWriter& w, const NextStep& next) {
  w.key("next");
  w.begin_object();
  // Without a command the key is left out, not set to null; "because" is written either way.
  if (next.command) json_field_str(w, "command", *next.command);
  json_field_str(w, "because", next.because);
  w.end_object();
}

void json_field_totals(JsonWriter& w, const SweepTotals& t) {
  w.key("totals");
  w.begin_object();
  json_field_u64(w, "examined_roots", t.examined_roots);
  json_field_u64(w, "reclaimed", t.reclaimed);
  json_field_u64(w, "reclaimed_bytes", t.reclaimed_bytes);
  json_field_u64(w, "retained", t.retained);
  w.end_object();
}

void json_field_parents(JsonWriter& w, const std::vector<ParentHead>& parents) {
  w.key("parents");
  w.begin_array();
  for (const auto& p : parents) {
    w.begin_object();
    json_field_str(w, "branch", p.branch);
    json_field_str(w, "head", p.head);
    w.end_object();
  }
  w.end_array();
}

// The returned status can only come from the log path; a missing report is null and counts as
// success.
JsonStatus json_field_merge_path(JsonWriter& w, const std::optional<MergePathReport>& report) {
  w.key("merge_path");
  if (!report) {
    w.null();
    return {};
  }
  JsonStatus st;
  w.begin_object();
  json_field_str(w, "verdict", word(report->verdict));
  // The failure is held rather than returned at once, so "recorded_by" and the closing brace are
  // still written. With no log, the key is omitted.
  if (report->log) st = json_field_path(w, "log", std::string_view(*report->log));
  json_field_str(w, "recorded_by", report->recorded_by);
  w.end_object();
  return st;
}

void json_field_retired(JsonWriter& w, const std::optional<RecordedRetirement>& retired) {
  w.key("retired");
  if (!retired) {
    w.null();
    return;
  }
  w.begin_object();
  json_field_retire_class(w, retired->klass);
  // Here a missing proof drops the key, whereas json_field_proof would write null, so the two are
  // not interchangeable.
  if (retired->proof) {
    w.key("proof");
    retirement_proof_to_json(w, *retired->proof);
  }
  json_field_str(w, "trigger", word(retired->trigger));
  json_field_str(w, "mode", word(retired->mode));
  json_field_str(w, "at", retired->at);
  json_field_str(w, "tip", retired->tip);
  w.end_object();
}

namespace {
// Writes its own "evidence" key. Tier and commit are common to all tiers; the change URL and the
// proof each belong to one tier and are left out for the others. In the retired tier a missing
// proof shows as null.
void write_evidence(JsonWriter& w, const LandingEvidence& e) {
  w.key("evidence");
  w.begin_object();
  json_field_str(w, "tier", word(e.tier));
  json_field_str(w, "commit", e.commit);
  if (e.tier == EvidenceTier::ChangeRequest) json_field_str(w, "change_url", e.change_url);
  if (e.tier == EvidenceTier::Retired) json_field_proof(w, e.proof);
  w.end_object();
}
}  // namespace

// Members depend on the state. A landing in part with 3 unlanded gives "state":"in-part", the
// evidence and "unlanded":3; a full landing has no count, and the remaining states write "state"
// alone.
void json_field_landed(JsonWriter& w, const Landing& landed) {
  w.key("landed");
  w.begin_object();
  json_field_str(w, "state", word(landed.state));
  if (landed.state == LandingState::Yes || landed.state == LandingState::InPart) {
    // A landing without evidence still gets an evidence object, filled from a default-built one,
    // so readers can count on the key for these two states.
    write_evidence(w, landed.evidence.value_or(LandingEvidence{}));
    if (landed.state == LandingState::InPart) json_field_u64(w, "unlanded", landed.unlanded);
  }
  w.end_object();
}

// Each standing becomes a flat run of members followed by two nested objects, "state" and
// "checks", whose contents follow the alternative held by the matching variant.
void json_field_standings(JsonWriter& w, const std::vector<ChangeStanding>& standings) {
  w.key("standings");
  w.begin_array();
  for (const auto& s : standings) {
    w.begin_object();
    json_field_str(w, "url", s.url);
    json_field_str(w, "body", s.body);
    json_field_str(w, "base", s.base);
    json_field_str(w, "head_branch", s.head_branch);
    json_field_str(w, "head", s.head);
    json_field_bool(w, "draft", s.draft);
    // The outer key and the first inner key share a name, so an open standing reads
    // "state":{"state":"open"}. An alternative without a branch here would leave the inner object
    // empty.
    w.key("state");
    w.begin_object();
    if (std::holds_alternative<StandingOpen>(s.state)) {
      json_field_str(w, "state", "open");
    } else if (auto* m = std::get_if<StandingMerged>(&s.state)) {
      json_field_str(w, "state", "merged");
      json_field_str(w, "into", m->into);
      json_field_str(w, "commit", m->commit);
      json_field_bool(w, "landing", m->landing);
      if (m->merged_at) json_field_str(w, "merged_at", *m->merged_at);
    } else if (auto* c = std::get_if<StandingClosed>(&s.state)) {
      json_field_str(w, "state", "closed");
      json_field_bool(w, "base_deleted", c->base_deleted);
    }
    w.end_object();
    w.key("checks");
    w.begin_object();
    if (auto* p = std::get_if<ChecksPending>(&s.checks)) {
      json_field_str(w, "verdict", "pending");
      json_field_str_list(w, "waiting", p->waiting);
      // Zero is left out, so a missing "unread" means none were unread.
      if (p->unread > 0) json_field_u64(w, "unread", p->unread);
    } else if (std::holds_alternative<ChecksPassed>(s.checks)) {
      json_field_str(w, "verdict", "passed");
    } else if (auto* k = std::get_if<ChecksPassedWithSkipped>(&s.checks)) {
      json_field_str(w, "verdict", "passed-with-skipped");
      json_field_str_list(w, "skipped", k->skipped);
    } else if (auto* f = std::get_if<ChecksFailed>(&s.checks)) {
      json_field_str(w, "verdict", "failed");
      json_field_str_list(w, "failed", f->failed);
    } else {
      json_field_str(w, "verdict", "none-required");
    }
    w.end_object();
    w.end_object();
  }
  w.end_array();
}

void value_field_opt_str(Value& object, std::string_view key, const std::optional<std::string>& value) {
  // Both arms are spelled as Value to give the conditional one type. The key is set even when the
  // string is absent.
  object.set(key, value ? Value(*value) : Value());
}

// The elements arrive already converted and are owned here, so their values can be moved out
// instead of copied. Given good, failed, good, it returns the second one's error, never looks at
// the third and discards the array built so far. An empty input gives an empty array.
JsonResult<Value> to_value_list(std::vector<JsonResult<Value>> elements) {
  Array out;
  out.reserve(elements.size());
  for (auto& e : elements) {
    if (!e) return std::move(e).error();
    out.push_back(std::move(e).value());
  }
  return Value(std::move(out));
}

// Takes the first string by value so its buffer can be extended and handed back. The colon is
// added even next to an empty part: "" and "x" give ":x".
std::string join_with_colon(std::string first, std::string second) {
  first.push_back(':');
  first += second;
  return first;
}

std::string_view release_style_display(ReleaseStyle style) { return word(style); }

// The expected words are spelled out in the message itself and not drawn from a table, so they
// must be edited by hand when the accepted set changes.
JsonError unknown_term_variant_error(std::string_view w) {
  return json_error_custom(fmt::format(
      "unknown variant `{}`, expected one of `drop`, `whole-word`, `case-sensitive`, `owner-name-only`", w));
}

}  // namespace korvel::records
