#pragma once
// Readers of enumerations that carry data: internally tagged ones (retirement proofs, stored
// baselines), the externally tagged asking states of a verdict's host answer, and an event's
// optional phase read from a parsed value.
//
// A buffered value is a records::Value parsed with ParseOptions::keep_duplicates (members in
// input order, repeated keys kept); from_json_text() reads that way, so a proof read from a
// verdict file sees a repeated member, while a proof inside an already parsed journal event
// does not.
//
//   JsonResult<RetirementProof> p = records::read_retirement_proof(value, ctx);
//   // or as a record member type: std::optional<RetirementProof> (null = no proof)

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/bind.hpp"
#include "records/json.hpp"
#include "records/members.hpp"
#include "records/types.hpp"

namespace korvel::records {

// A text out of a buffered value: "invalid type: {found}, expected a string" otherwise.
JsonResult<std::string> content_to_string(const Value& v, const ReadCtx& ctx = {});

// The object or array of an internally tagged enumeration, split at its tag.
struct TaggedSplit {
  std::size_t variant = 0;  // index into the words
  Value rest;               // an object (members set aside) or an array (elements after the tag)
};
// tag: the tag member's name; expecting: "internally tagged enum X"; words in declaration order.
JsonResult<TaggedSplit> split_internally_tagged(const Value& v, const ReadCtx& ctx, std::string_view tag,
                                                std::string_view expecting, std::span<const std::string_view> words);

// Reads a variant's members from the rest: a map by name (other names ignored; repeated and
// missing members refused) or a sequence in declaration order. seq_description is the text of
// the sequence form ("struct variant X::Y with 2 elements").
JsonStatus read_variant_members(const Value& rest, const ReadCtx& ctx, std::span<const std::string_view> names,
                                std::string_view seq_description,
                                const std::function<JsonStatus(std::size_t, const Value&)>& on_member);

// Retirement proofs.
JsonResult<RetirementProof> read_retirement_proof(const Value& v, const ReadCtx& ctx = {});
JsonResult<MergedChangeRequest> read_merged_change_request(const Value& rest, const ReadCtx& ctx = {});
JsonResult<RecordedLanding> read_recorded_landing(const Value& rest, const ReadCtx& ctx = {});
JsonResult<ContentIdentical> read_content_identical(const Value& rest, const ReadCtx& ctx = {});
JsonError retirement_proof_string_refused(std::string_view text);
// An absolute URL, or "{failure}: \"text\"".
JsonResult<std::string> read_url(const Value& v, const ReadCtx& ctx = {});
// The URL check alone: nullopt when the text is an absolute URL, else the failure's words.
std::optional<std::string> url_failure(std::string_view text);

// Asking states.
enum class AskingVariant { NotAsked, Answered, Failed };
JsonResult<AskingVariant> asking_variant_name(std::string_view word);

struct MergedChange {
  std::string commit;
  std::string head;
  friend bool operator==(const MergedChange&, const MergedChange&) = default;
};
enum class OpenAnswer { Open, NotOpen };

template <class A>
struct AskingState {
  AskingVariant state = AskingVariant::NotAsked;
  std::optional<A> answer;  // set when answered
  friend bool operator==(const AskingState&, const AskingState&) = default;
};

struct HostAnswer {
  AskingState<std::optional<MergedChange>> merged;
  AskingState<OpenAnswer> open;
};

// Reads an asking state: "not-asked"/"failed", or a one-member object keyed by the word.
template <class A>
JsonResult<AskingState<A>> read_asking_state(const Value& v, const ReadCtx& ctx);
template <class A>
void write_asking_state(JsonWriter& w, const AskingState<A>& s);

// Stored baselines.
struct BaselineAt {
  std::string version;
  friend bool operator==(const BaselineAt&, const BaselineAt&) = default;
};
struct BaselineNoRelease {
  friend bool operator==(const BaselineNoRelease&, const BaselineNoRelease&) = default;
};
struct BaselineUnestablished {
  std::string reason;
  std::string attempted_at;
  friend bool operator==(const BaselineUnestablished&, const BaselineUnestablished&) = default;
};
using StoredBaseline = std::variant<BaselineAt, BaselineNoRelease, BaselineUnestablished>;

// The variant named by a stored baseline's `state` (0 at, 1 no-release, 2 unestablished).
JsonResult<std::size_t> read_baseline_state(const Value& v);
JsonResult<StoredBaseline> read_stored_baseline(const Value& v);
JsonError stored_baseline_string_refused(std::string_view text);
void stored_baseline_to_json(JsonWriter& w, const StoredBaseline& b);

// Walks the members of a parsed `baselines` object.
class BaselinesReader {
 public:
  explicit BaselinesReader(const Value& baselines) : v_(baselines) {}
  using Entry = std::pair<std::string, std::map<std::string, StoredBaseline>>;
  // nullopt when no member is left.
  JsonResult<std::optional<Entry>> next();

 private:
  const Value& v_;
  std::size_t i_ = 0;
};
inline JsonResult<std::optional<BaselinesReader::Entry>> next_baselines_entry(BaselinesReader& r) { return r.next(); }

// Phase of an event from a parsed value (null gives none).
JsonResult<std::optional<Phase>> phase_from_json_value(const Value& v);
// A binary scalar's byte where a list of matchers belongs.
JsonError matcher_from_binary_byte(std::uint8_t byte);

// ---------------------------------------------------------------------------------------------

template <>
struct JsonCodec<RetirementProof> {
  static std::string expecting() { return "internally tagged enum RetirementProof"; }
  static JsonResult<RetirementProof> read(const Value& v, const ReadCtx& ctx) { return read_retirement_proof(v, ctx); }
  static void write(JsonWriter& w, const RetirementProof& p) { retirement_proof_to_json(w, p); }
};

template <>
struct JsonCodec<StoredBaseline> {
  static std::string expecting() { return "internally tagged enum StoredBaseline"; }
  static JsonResult<StoredBaseline> read(const Value& v, const ReadCtx& ctx) {
    auto r = read_stored_baseline(v);
    if (!r) return ctx.at(v, std::move(r).error());
    return r;
  }
  static void write(JsonWriter& w, const StoredBaseline& b) { stored_baseline_to_json(w, b); }
};

template <>
struct JsonCodec<MergedChange> : RecordCodec<MergedChange> {
  static constexpr std::string_view type_name = "MergedChange";
  static const auto& fields() {
    static const auto f = records::fields(field("commit", &MergedChange::commit), field("head", &MergedChange::head));
    return f;
  }
};

template <>
struct JsonCodec<OpenAnswer> {
  static constexpr std::string_view words_[] = {"open", "not-open"};
  static std::string expecting() { return "variant identifier"; }
  static JsonResult<OpenAnswer> read(const Value& v, const ReadCtx& ctx) {
    return read_word<OpenAnswer>(v, ctx, std::span<const std::string_view>(words_));
  }
  static void write(JsonWriter& w, OpenAnswer a) { w.string(words_[static_cast<std::size_t>(a)]); }
};

inline std::string_view asking_word(AskingVariant v) {
  static constexpr std::string_view w[] = {"not-asked", "answered", "failed"};
  return w[static_cast<std::size_t>(v)];
}

template <class A>
JsonResult<AskingState<A>> read_asking_state(const Value& v, const ReadCtx& ctx) {
  AskingState<A> out;
  if (v.is_string()) {
    auto w = asking_variant_name(v.as_string());
    if (!w) return ctx.at(v, std::move(w).error());
    if (*w == AskingVariant::Answered) return ctx.at(v, invalid_type("unit variant", "newtype variant"));
    out.state = *w;
    return out;
  }
  if (v.is_object() && v.as_object().size() == 1) {
    const Member& m = v.as_object()[0];
    auto w = asking_variant_name(m.key);
    if (!w) return ctx.at_offset(m.key_end, std::move(w).error());
    out.state = *w;
    if (*w == AskingVariant::Answered) {
      auto a = JsonCodec<A>::read(m.value, ctx);
      if (!a) return ctx.at(m.value, std::move(a).error());
      out.answer = std::move(a).value();
      return out;
    }
    if (!m.value.is_null()) return ctx.at(m.value, invalid_type(describe_found(m.value), "unit"));
    return out;
  }
  return ctx.at(v, json_error_from_str("expected value"));
}

template <class A>
void write_asking_state(JsonWriter& w, const AskingState<A>& s) {
  if (s.state != AskingVariant::Answered || !s.answer) {
    w.string(asking_word(s.state == AskingVariant::Answered ? AskingVariant::NotAsked : s.state));
    return;
  }
  w.begin_object();
  w.key("answered");
  JsonCodec<A>::write(w, *s.answer);
  w.end_object();
}

template <class A>
struct JsonCodec<AskingState<A>> {
  static std::string expecting() { return "enum AskingState"; }
  static JsonResult<AskingState<A>> read(const Value& v, const ReadCtx& ctx) { return read_asking_state<A>(v, ctx); }
  static void write(JsonWriter& w, const AskingState<A>& s) { write_asking_state(w, s); }
};

template <>
struct JsonCodec<HostAnswer> : RecordCodec<HostAnswer> {
  static constexpr std::string_view type_name = "HostAnswer";
  static const auto& fields() {
    static const auto f = records::fields(field("merged", &HostAnswer::merged), field("open", &HostAnswer::open));
    return f;
  }
};

}  // namespace korvel::records
