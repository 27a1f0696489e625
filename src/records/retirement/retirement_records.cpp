/*
 * Reads, checks and writes the records about retiring a branch. The readers come in two kinds:
 * those given text parse it with repeated keys kept and read it with a context tied to that text,
 * while those given only a Value use an empty context. Both end in the same private helpers, which
 * describe a record as a table of member setters and pass it to read_struct. A whole verdict is
 * also run through validate_any_retirement before it is returned, whereas the writers emit what
 * they are given without that check. The word tables serve this file and the payload code alike.
 */
#include "records/retirement/retirement_records.hpp"

#include <array>
#include <functional>
#include <span>

#include "records/bind.hpp"
#include "records/members.hpp"
#include "records/retirement/struct_reader.hpp"
#include "records/tagged.hpp"
#include "text/text.hpp"
#include "utf8/utf8.hpp"

namespace korvel::records::retirement {

namespace {

// In these five tables a word's position is its enumerator's number, since from_word casts the
// index straight to the enum. Reordering a table, or inserting a word in the middle, changes the
// meaning of the words after it.
constexpr std::string_view kHolderWords[] = {"checkout", "slot", "run-clone", "origin"};
constexpr std::string_view kClassWords[] = {"retirable", "superseded-with-changes", "keep"};
// "unknown" is at index 6, so KeepReason::Unknown has to be 6 for the cause rule in
// validate_any_retirement to recognise it.
constexpr std::string_view kReasonWords[] = {"held-by-live-session", "excluded",     "open-change-request",
                                             "checked-out",          "dirty-worktree", "unmerged-unique-commits",
                                             "unknown",              "is-base",      "closed-change-request"};
constexpr std::string_view kTriggerWords[] = {"verb", "session-close", "sweep", "pass"};
constexpr std::string_view kModeWords[] = {"retire", "reclaim", "discard", "automatic"};

template <class E>
JsonResult<E> from_word(std::string_view word, std::span<const std::string_view> words) {
  // The match is exact and case-sensitive: "slot" is found at k = 1 and becomes HolderKind 1,
  // while "Slot" falls through to the error, which lists the accepted words in table order.
  for (std::size_t k = 0; k < words.size(); ++k)
    if (word == words[k]) return static_cast<E>(k);
  return records::unknown_variant(word, std::vector<std::string_view>(words.begin(), words.end()));
}

// Parses text keeping repeated keys, so that the record readers see them.
JsonResult<Value> parse_keeping(std::string_view text) {
  records::ParseOptions opts;
  opts.keep_duplicates = true;
  return records::parse_json(text, opts);
}

// Takes the caller's context, so an error from the codec can refer to the text being read. The
// slot changes only on success.
JsonStatus set_string(std::string& slot, const Value& v, const ReadCtx& ctx) {
  auto s = records::JsonCodec<std::string>::read(v, ctx);
  if (!s) return std::move(s).error();
  slot = std::move(s).value();
  return {};
}

// Replaces the whole list on success; nothing is appended to what the slot held before.
JsonStatus set_strings(std::vector<std::string>& slot, const Value& v, const ReadCtx& ctx) {
  auto s = records::JsonCodec<std::vector<std::string>>::read(v, ctx);
  if (!s) return std::move(s).error();
  slot = std::move(s).value();
  return {};
}

// Serves both holder types: T decides whether an error member is expected and which record name
// read_struct is given. The setters refer to out and ctx, so the table must be used before this
// function returns.
template <class T>
JsonResult<T> read_holder(const Value& v, const ReadCtx& ctx) {
  constexpr bool failed = std::is_same_v<T, FailedHolder>;
  T out;
  std::vector<StructSlot> slots = {
      {"kind", true,
       [&](const Value& x) -> JsonStatus {
         auto k = read_word_of<HolderKind>(x, ctx, kHolderWords);
         if (!k) return std::move(k).error();
         out.kind = *k;
         return {};
       }},
      {"location", true, [&](const Value& x) { return set_string(out.location, x, ctx); }},
  };
  // if constexpr drops this line for BranchHolder, which therefore needs no error field. The slot
  // is added last because the array form is matched by position: kind, location, error.
  if constexpr (failed) slots.push_back({"error", true, [&](const Value& x) { return set_string(out.error, x, ctx); }});
  KORVEL_JTRY(read_struct(v, ctx, failed ? "FailedHolder" : "BranchHolder", slots));
  return out;
}

template <class T>
JsonResult<std::vector<T>> read_holder_list(const Value& v, const ReadCtx& ctx) {
  // A null is refused here like any other value that is not an array; having no holders is written
  // as an empty array, which gives an empty list.
  if (!v.is_array()) return ctx.at(v, records::invalid_type(records::describe_found(v), "a sequence"));
  std::vector<T> out;
  for (const Value& e : v.as_array()) {
    auto h = read_holder<T>(e, ctx);
    // The first holder that cannot be read fails the whole list, and those already read are
    // discarded.
    if (!h) return std::move(h).error();
    out.push_back(std::move(h).value());
  }
  return out;
}

JsonResult<std::optional<UnknownCause>> read_cause(const Value& v, const ReadCtx& ctx) {
  // Null is a successful read that yields no cause. Once a value is present, all three of its
  // members are required.
  if (v.is_null()) return std::optional<UnknownCause>();
  UnknownCause out;
  std::vector<StructSlot> slots = {
      {"operation", true, [&](const Value& x) { return set_string(out.operation, x, ctx); }},
      {"subject", true, [&](const Value& x) { return set_string(out.subject, x, ctx); }},
      {"error", true, [&](const Value& x) { return set_string(out.error, x, ctx); }},
  };
  KORVEL_JTRY(read_struct(v, ctx, "UnknownCause", slots));
  return std::optional<UnknownCause>(std::move(out));
}

// Works as read_cause does: null means nothing superseded the branch, and any other value must
// carry branch, landing and labels.
JsonResult<std::optional<SupersededBy>> read_superseded(const Value& v, const ReadCtx& ctx) {
  if (v.is_null()) return std::optional<SupersededBy>();
  SupersededBy out;
  std::vector<StructSlot> slots = {
      {"branch", true, [&](const Value& x) { return set_string(out.branch, x, ctx); }},
      {"landing", true, [&](const Value& x) { return set_string(out.landing, x, ctx); }},
      {"labels", true,
       [&](const Value& x) -> JsonStatus {
         auto m = records::JsonCodec<records::Labels>::read(x, ctx);
         if (!m) return std::move(m).error();
         out.labels = std::move(m).value();
         return {};
       }},
  };
  KORVEL_JTRY(read_struct(v, ctx, "SupersededBy", slots));
  return std::optional<SupersededBy>(std::move(out));
}

// Adds only the null case to the shared proof reader, which knows the layout of a proof.
JsonResult<std::optional<RetirementProof>> read_proof(const Value& v, const ReadCtx& ctx) {
  if (v.is_null()) return std::optional<RetirementProof>();
  auto p = records::read_retirement_proof(v, ctx);
  if (!p) return std::move(p).error();
  return std::optional<RetirementProof>(std::move(p).value());
}

// The common path of the readers that take text. A syntax error returns before read is called;
// otherwise the context is built over the same text that was parsed, which lets errors name a
// position. Callers must spell out T, because it cannot be deduced from a lambda or function
// passed as a std::function.
template <class T>
JsonResult<T> whole_text(std::string_view text, const std::function<JsonResult<T>(const Value&, const ReadCtx&)>& read) {
  auto v = parse_keeping(text);
  if (!v) return std::move(v).error();
  ReadCtx ctx(text);
  return read(*v, ctx);
}

}  // namespace

// ---- word sets ------------------------------------------------------------------------------

JsonResult<HolderKind> holder_kind_from_word(std::string_view word) { return from_word<HolderKind>(word, kHolderWords); }
JsonResult<RetirementClass> retirement_class_from_word(std::string_view word) {
  return from_word<RetirementClass>(word, kClassWords);
}
JsonResult<KeepReason> keep_reason_from_word(std::string_view word) { return from_word<KeepReason>(word, kReasonWords); }
JsonResult<RetirementTrigger> retirement_trigger_from_word(std::string_view word) {
  return from_word<RetirementTrigger>(word, kTriggerWords);
}
JsonResult<RetirementMode> retirement_mode_from_word(std::string_view word) {
  return from_word<RetirementMode>(word, kModeWords);
}

// These spans point at constexpr arrays with static storage, so callers may keep them for as long
// as they like.
std::span<const std::string_view> holder_kind_words() { return kHolderWords; }
std::span<const std::string_view> retirement_class_words() { return kClassWords; }
std::span<const std::string_view> keep_reason_words() { return kReasonWords; }
std::span<const std::string_view> retirement_trigger_words() { return kTriggerWords; }
std::span<const std::string_view> retirement_mode_words() { return kModeWords; }

// The text is JSON, so the word comes in quotes or as an object's member name;
// holder_kind_from_word takes the bare word instead.
JsonResult<HolderKind> read_holder_kind(std::string_view text) {
  return whole_text<HolderKind>(text, [](const Value& v, const ReadCtx& ctx) { return read_word_of<HolderKind>(v, ctx, kHolderWords); });
}

// With no source text in the context, an error from here has no position to report.
JsonResult<HolderKind> holder_kind_from_value(const Value& v) { return read_word_of<HolderKind>(v, ReadCtx(), kHolderWords); }

JsonResult<std::optional<KeepReason>> keep_reason_from_value(const Value& v) {
  // Null has to be caught before read_word_of, which expects a word.
  if (v.is_null()) return std::optional<KeepReason>();
  auto r = read_word_of<KeepReason>(v, ReadCtx(), kReasonWords);
  if (!r) return std::move(r).error();
  return std::optional<KeepReason>(*r);
}

// ---- holders --------------------------------------------------------------------------------

JsonResult<std::vector<BranchHolder>> read_branch_holders(std::string_view text) {
  return whole_text<std::vector<BranchHolder>>(text, read_holder_list<BranchHolder>);
}
JsonResult<std::vector<BranchHolder>> branch_holders_from_value(const Value& v) {
  return read_holder_list<BranchHolder>(v, ReadCtx());
}
JsonResult<std::vector<FailedHolder>> failed_holders_from_value(const Value& v) {
  return read_holder_list<FailedHolder>(v, ReadCtx());
}

// ---- proofs, causes, supersessions ----------------------------------------------------------

JsonResult<std::optional<RetirementProof>> read_retirement_proof(std::string_view text) {
  return whole_text<std::optional<RetirementProof>>(text, read_proof);
}
JsonResult<std::optional<RetirementProof>> retirement_proof_from_value(const Value& v) { return read_proof(v, ReadCtx()); }
JsonResult<std::optional<UnknownCause>> read_unknown_cause(std::string_view text) {
  return whole_text<std::optional<UnknownCause>>(text, read_cause);
}
JsonResult<std::optional<SupersededBy>> read_superseded_by(std::string_view text) {
  return whole_text<std::optional<SupersededBy>>(text, read_superseded);
}
JsonResult<std::optional<SupersededBy>> superseded_by_from_value(const Value& v) { return read_superseded(v, ReadCtx()); }

// Besides its other uses, the payload writer parses this text back into a Value, so it must remain
// one complete JSON value.
std::string retirement_proof_to_json(const RetirementProof& proof) {
  JsonWriter w(JsonWriter::Style::Compact);
  records::retirement_proof_to_json(w, proof);
  return std::move(w).take();
}

// A native path need not be valid UTF-8, while a cause is stored as text, so the subject is
// converted first. None of the cause builders checks for blank parts; validate_any_retirement
// refuses those later.
UnknownCause cause_from_error(std::string_view operation, const std::filesystem::path& subject, const Error& error) {
  return UnknownCause{std::string(operation), utf8::lossy(subject.native()), error.fmt()};
}
UnknownCause cause_from_message(std::string_view operation, const std::filesystem::path& subject, std::string message) {
  return UnknownCause{std::string(operation), utf8::lossy(subject.native()), std::move(message)};
}
// The operation is fixed, and the subject is copied as it stands, with no path conversion.
UnknownCause census_cause(std::string_view subject, const Error& error) {
  return UnknownCause{"census", std::string(subject), error.fmt()};
}
UnknownCause copy_cause(std::string_view subject, std::string message) {
  return UnknownCause{"copy", std::string(subject), std::move(message)};
}

// ---- the verdict ----------------------------------------------------------------------------

records::Outcome<AnyRetirement, std::string> validate_any_retirement(AnyRetirement r) {
  // The rules run in order and the first one broken decides the message. A default-constructed
  // record does not pass: its class is keep and it has no reason.
  const bool keep = r.klass == RetirementClass::Keep;
  // Works in both directions: a keep without a reason and a retirable with one both fail here.
  if (keep != r.reason.has_value()) return std::string("a retirement carries a reason exactly when its class is keep");
  if ((r.klass == RetirementClass::Retirable) != r.proof.has_value())
    return std::string("a retirement carries a proof exactly when its class is retirable");
  // An empty reason also compares unequal to Unknown, so a cause without a reason fails too. The
  // rule goes one way only: an unknown reason may come without a cause.
  if (r.cause && r.reason != KeepReason::Unknown)
    return std::string("a retirement carries a cause only when its reason is unknown");
  if (r.cause) {
    // Text made only of white space counts as missing, so a cause with the error "  " is refused.
    auto blank = [](const std::string& s) { return text::trim_white_space(s).empty(); };
    if (blank(r.cause->operation) || blank(r.cause->subject) || blank(r.cause->error))
      return std::string("a retirement's cause names its operation, its subject and its error");
  }
  // Also one way: other classes may name a superseding branch without being refused.
  if (r.klass == RetirementClass::SupersededWithChanges && !r.superseded_by)
    return std::string("a superseded-with-changes retirement names what superseded it");
  return r;
}

JsonResult<AnyRetirement> read_any_retirement(const Value& v, const ReadCtx& ctx) {
  AnyRetirement out;
  // The setters may be called in whatever order the members arrive, so none of them looks at
  // another field; rules that span fields wait until the end.
  std::vector<StructSlot> slots = {
      {"class", true,
       [&](const Value& x) -> JsonStatus {
         auto k = read_word_of<RetirementClass>(x, ctx, kClassWords);
         if (!k) return std::move(k).error();
         out.klass = *k;
         return {};
       }},
      {"reason", false,
       [&](const Value& x) -> JsonStatus {
         // Null leaves the reason empty, as it started. Whether that is allowed depends on the
         // class, which the final check decides.
         if (x.is_null()) return {};
         auto k = read_word_of<KeepReason>(x, ctx, kReasonWords);
         if (!k) return std::move(k).error();
         out.reason = *k;
         return {};
       }},
      // In the array form the cause may be left off at the end.
      {"cause", false,
       [&](const Value& x) -> JsonStatus {
         auto c = read_cause(x, ctx);
         if (!c) return std::move(c).error();
         out.cause = std::move(c).value();
         return {};
       },
       /*may_end_early=*/true},
      {"identity", true, [&](const Value& x) { return set_string(out.identity, x, ctx); }},
      {"branch", true, [&](const Value& x) { return set_string(out.branch, x, ctx); }},
      {"tip", true, [&](const Value& x) { return set_string(out.tip, x, ctx); }},
      {"base", true, [&](const Value& x) { return set_string(out.base, x, ctx); }},
      {"proof", false,
       [&](const Value& x) -> JsonStatus {
         auto p = read_proof(x, ctx);
         if (!p) return std::move(p).error();
         out.proof = std::move(p).value();
         return {};
       }},
      {"content_free_commits", true, [&](const Value& x) { return set_strings(out.content_free_commits, x, ctx); }},
      {"superseded_by", false,
       [&](const Value& x) -> JsonStatus {
         auto s = read_superseded(x, ctx);
         if (!s) return std::move(s).error();
         out.superseded_by = std::move(s).value();
         return {};
       }},
      {"differing_paths", true, [&](const Value& x) { return set_strings(out.differing_paths, x, ctx); }},
      {"holders", true,
       [&](const Value& x) -> JsonStatus {
         auto h = read_holder_list<BranchHolder>(x, ctx);
         if (!h) return std::move(h).error();
         out.holders = std::move(h).value();
         return {};
       }},
  };
  KORVEL_JTRY(read_struct(v, ctx, "AnyRetirement", slots));
  // Only now are all the members in place to be compared. A broken rule belongs to no single
  // member, so the error is attached to the record as a whole.
  auto checked = validate_any_retirement(std::move(out));
  if (!checked) return ctx.at(v, records::json_error_custom(checked.error()));
  return std::move(checked).value();
}

JsonResult<AnyRetirement> read_any_retirement(std::string_view text) {
  // The lambda is needed because read_any_retirement is overloaded and its bare name could not be
  // turned into a std::function; the two arguments select the overload that reads a Value.
  return whole_text<AnyRetirement>(text, [](const Value& v, const ReadCtx& ctx) { return read_any_retirement(v, ctx); });
}

// Adds just the braces; the record is not validated on its way out.
void any_retirement_to_json(JsonWriter& w, const AnyRetirement& r) {
  w.begin_object();
  any_retirement_members(w, r);
  w.end_object();
}

// The caller must already have opened an object and must close it afterwards. Keep this order
// equal to the slot table in read_any_retirement: a new member needs an entry at the same place in
// both.
void any_retirement_members(JsonWriter& w, const AnyRetirement& r) {
  records::json_field_retire_class(w, r.klass);
  records::json_field_reason(w, r.reason);
  records::json_field_cause(w, r.cause);
  records::json_field_str(w, "identity", r.identity);
  records::json_field_str(w, "branch", r.branch);
  records::json_field_str(w, "tip", r.tip);
  records::json_field_str(w, "base", r.base);
  records::json_field_proof(w, r.proof);
  records::pretty_field_str_list(w, "content_free_commits", r.content_free_commits);
  records::json_field_superseded_by(w, r.superseded_by);
  records::pretty_field_str_list(w, "differing_paths", r.differing_paths);
  records::json_field_holders(w, "holders", r.holders);
}

}  // namespace korvel::records::retirement
