/*
 * Tells the record codecs how a branch's retirement maps to JSON: the word for each enumeration
 * value, a bare string for a commit id, and a table of keys and members for each struct. The table
 * codecs hold no read or write code of their own and take both from RecordCodec. The small codecs
 * stand above the RetiredPayload one because its table uses them, and C++ wants an explicit
 * specialization declared before anything would instantiate it.
 */
#pragma once
// JSON bindings of what a branch-retired event carries: its payload with the holders the branch
// was deleted from or failed in, the retry that superseded it and why a judgement was unknown.

#include "records/bind.hpp"
#include "records/fold/recorded.hpp"
#include "records/tagged.hpp"

// No enumerator is named beside its word, so a change to one of these enums has to be matched here
// by hand. The words are also what stored events hold, so changing a spelling changes what old
// text can be read.
KORVEL_JSON_WORDS(korvel::records::HolderKind, "checkout", "slot", "run-clone", "origin");
KORVEL_JSON_WORDS(korvel::records::RetirementClass, "retirable", "superseded-with-changes", "keep");
KORVEL_JSON_WORDS(korvel::records::RetirementTrigger, "verb", "session-close", "sweep", "pass");
KORVEL_JSON_WORDS(korvel::records::RetirementMode, "retire", "reclaim", "discard", "automatic");
KORVEL_JSON_WORDS(korvel::records::KeepReason, "held-by-live-session", "excluded", "open-change-request",
                  "checked-out", "dirty-worktree", "unmerged-unique-commits", "unknown", "is-base",
                  "closed-change-request");

// A commit id written as its text.
template <>
struct korvel::records::JsonCodec<korvel::records::fold::Sha> {
  static std::string expecting() { return "a string"; }
  // Leaves the reading to the string codec and passes its error on untouched. Nothing here checks
  // length or hex digits, so code that needs a well-formed commit id has to check for itself.
  static JsonResult<fold::Sha> read(const Value& v, const ReadCtx& ctx) {
    auto s = JsonCodec<std::string>::read(v, ctx);
    if (!s) return std::move(s).error();
    return fold::Sha{std::move(*s)};
  }
  static void write(JsonWriter& w, const fold::Sha& s) { w.string(s.text); }
};

template <>
struct korvel::records::JsonCodec<korvel::records::BranchHolder>
    : korvel::records::RecordCodec<korvel::records::BranchHolder> {
  static constexpr std::string_view type_name = "BranchHolder";
  static const auto& fields() {
    // Built on the first call and kept for the life of the program, which is why a reference can
    // be returned.
    static const auto f = records::fields(records::field("kind", &BranchHolder::kind),
                                          records::field("location", &BranchHolder::location));
    return f;
  }
};

template <>
struct korvel::records::JsonCodec<korvel::records::fold::FailedHolder>
    : korvel::records::RecordCodec<korvel::records::fold::FailedHolder> {
  static constexpr std::string_view type_name = "FailedHolder";
  static const auto& fields() {
    // The same shape as BranchHolder plus the error text, so a failed deletion names its place in
    // the same two keys as a successful one.
    static const auto f = records::fields(records::field("kind", &fold::FailedHolder::kind),
                                          records::field("location", &fold::FailedHolder::location),
                                          records::field("error", &fold::FailedHolder::error));
    return f;
  }
};

template <>
struct korvel::records::JsonCodec<korvel::records::SupersededBy>
    : korvel::records::RecordCodec<korvel::records::SupersededBy> {
  static constexpr std::string_view type_name = "SupersededBy";
  static const auto& fields() {
    static const auto f = records::fields(records::field("branch", &SupersededBy::branch),
                                          records::field("landing", &SupersededBy::landing),
                                          records::field("labels", &SupersededBy::labels));
    return f;
  }
};

template <>
struct korvel::records::JsonCodec<korvel::records::UnknownCause>
    : korvel::records::RecordCodec<korvel::records::UnknownCause> {
  static constexpr std::string_view type_name = "UnknownCause";
  static const auto& fields() {
    static const auto f = records::fields(records::field("operation", &UnknownCause::operation),
                                          records::field("subject", &UnknownCause::subject),
                                          records::field("error", &UnknownCause::error));
    return f;
  }
};

template <>
struct korvel::records::JsonCodec<korvel::records::fold::RetiredPayload>
    : korvel::records::RecordCodec<korvel::records::fold::RetiredPayload> {
  static constexpr std::string_view type_name = "RetiredPayload";
  static const auto& fields() {
    using P = fold::RetiredPayload;
    // The keys follow the member names except "class", whose member is `klass` because `class` is
    // a C++ keyword. A member added to RetiredPayload must be added here too, or it compares in
    // operator== yet is not carried through JSON.
    static const auto f = records::fields(
        records::field("identity", &P::identity), records::field("branch", &P::branch),
        records::field("tip", &P::tip), records::field("class", &P::klass), records::field("reason", &P::reason),
        records::field("proof", &P::proof), records::field("superseded_by", &P::superseded_by),
        records::field("differing_paths", &P::differing_paths), records::field("mode", &P::mode),
        records::field("trigger", &P::trigger), records::field("deleted", &P::deleted),
        records::field("failed", &P::failed), records::field("slots_returned", &P::slots_returned),
        records::field("run_roots_removed", &P::run_roots_removed),
        records::field("sessions_closed", &P::sessions_closed));
    return f;
  }
};
