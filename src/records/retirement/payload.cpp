/*
 * Converts a RetiredPayload into a JSON object and reads one back. Writing fills the object member
 * by member through small helpers and gives up at the first part that cannot be expressed. Reading
 * pairs each member name with a setter for a field of a local payload, hands that table to
 * read_struct, and returns the payload only when read_struct succeeds. Both directions take their
 * enum words from the tables in retirement_records.cpp and list the members in the same order, so
 * a change to one side needs the same change on the other.
 */
#include "records/retirement/payload.hpp"

#include "records/bind.hpp"
#include "records/json.hpp"
#include "records/retirement/struct_reader.hpp"

namespace korvel::records::retirement {

namespace {

// The enumerator's number is the index into the table, so a HolderKind of value 1 gives "slot".
// Nothing checks k here: every enumerator needs its word at its own position.
Value word_value(std::span<const std::string_view> words, std::size_t k) { return Value(words[k]); }

Value holders_value(const std::vector<BranchHolder>& holders) {
  Value out = Value::array();
  for (const BranchHolder& h : holders) {
    Value o = Value::object();
    o.set("kind", word_value(holder_kind_words(), static_cast<std::size_t>(h.kind)));
    o.set("location", Value(h.location));
    out.push(std::move(o));
  }
  return out;
}

// Kind and location come first and the error last, the order in which read_holder declares the
// members of a FailedHolder.
Value failed_value(const std::vector<FailedHolder>& holders) {
  Value out = Value::array();
  for (const FailedHolder& h : holders) {
    Value o = Value::object();
    o.set("kind", word_value(holder_kind_words(), static_cast<std::size_t>(h.kind)));
    o.set("location", Value(h.location));
    o.set("error", Value(h.error));
    out.push(std::move(o));
  }
  return out;
}

Value strings_value(const std::vector<std::string>& list) {
  Value out = Value::array();
  for (const std::string& s : list) out.push(Value(s));
  return out;
}

JsonResult<Value> paths_value(const std::vector<std::string>& paths) {
  Value out = Value::array();
  for (const std::string& p : paths) {
    // One bad path fails the whole list; it is neither dropped nor repaired, so the record cannot
    // hold a shortened list or an altered path.
    if (!records::valid_utf8(p)) return records::json_error_custom("path contains invalid UTF-8 characters");
    out.push(Value(p));
  }
  return out;
}

JsonResult<Value> proof_value(const std::optional<RetirementProof>& proof) {
  if (!proof) return Value();
  // The proof goes through text: it is written as compact JSON and parsed again into a Value. That
  // leaves the proof's layout to its one writer, and it is why this helper can fail.
  return records::parse_json(retirement_proof_to_json(*proof));
}

Value superseded_value(const std::optional<SupersededBy>& by) {
  if (!by) return Value();
  Value o = Value::object();
  o.set("branch", Value(by->branch));
  o.set("landing", Value(by->landing));
  Value labels = Value::object();
  // An empty label set still gives an empty object, because the reader requires the labels member.
  for (const auto& [k, v] : by->labels) labels.set(k, Value(v));
  o.set("labels", std::move(labels));
  return o;
}

// The slot is assigned only after the codec has accepted the value, so a failed read leaves it as
// it was. The context is built without any source text.
JsonStatus set_string(std::string& slot, const Value& v) {
  auto s = records::JsonCodec<std::string>::read(v, ReadCtx());
  if (!s) return std::move(s).error();
  slot = std::move(s).value();
  return {};
}

JsonStatus set_strings(std::vector<std::string>& slot, const Value& v) {
  auto s = records::JsonCodec<std::vector<std::string>>::read(v, ReadCtx());
  if (!s) return std::move(s).error();
  slot = std::move(s).value();
  return {};
}

}  // namespace

// Each set call adds the next member, so the order of the calls is the order of the record. An
// error return abandons the half-built object.
JsonResult<Value> retired_payload_to_json(const RetiredPayload& p) {
  Value o = Value::object();
  o.set("identity", Value(p.identity));
  o.set("branch", Value(p.branch));
  o.set("tip", Value(p.tip.text));
  o.set("class", word_value(retirement_class_words(), static_cast<std::size_t>(p.klass)));
  o.set("reason", p.reason ? word_value(keep_reason_words(), static_cast<std::size_t>(*p.reason)) : Value());
  auto proof = proof_value(p.proof);
  if (!proof) return std::move(proof).error();
  o.set("proof", std::move(proof).value());
  o.set("superseded_by", superseded_value(p.superseded_by));
  o.set("differing_paths", strings_value(p.differing_paths));
  o.set("mode", word_value(retirement_mode_words(), static_cast<std::size_t>(p.mode)));
  o.set("trigger", word_value(retirement_trigger_words(), static_cast<std::size_t>(p.trigger)));
  o.set("deleted", holders_value(p.deleted));
  o.set("failed", failed_value(p.failed));
  auto slots = paths_value(p.slots_returned);
  if (!slots) return std::move(slots).error();
  o.set("slots_returned", std::move(slots).value());
  auto roots = paths_value(p.run_roots_removed);
  if (!roots) return std::move(roots).error();
  o.set("run_roots_removed", std::move(roots).value());
  o.set("sessions_closed", strings_value(p.sessions_closed));
  return o;
}

JsonResult<RetiredPayload> read_retired_payload(const Value& v) {
  RetiredPayload out;
  const ReadCtx ctx;
  // Builds the setter for an enum field. The setter holds the field and ctx by reference, so it
  // must not outlive this function; the words are a span over static arrays. The decay strips the
  // reference from the slot's type to leave the enum itself.
  auto word = [&](auto& slot, std::span<const std::string_view> words) {
    return [&slot, words, &ctx](const Value& x) -> JsonStatus {
      using E = std::decay_t<decltype(slot)>;
      auto k = read_word_of<E>(x, ctx, words);
      if (!k) return std::move(k).error();
      slot = *k;
      return {};
    };
  };
  // The flag is false for exactly the members stored in a std::optional. Keep the entries in
  // declared order, since a record may also come as an array of values matched by position.
  std::vector<StructSlot> slots = {
      {"identity", true, [&](const Value& x) { return set_string(out.identity, x); }},
      {"branch", true, [&](const Value& x) { return set_string(out.branch, x); }},
      {"tip", true, [&](const Value& x) { return set_string(out.tip.text, x); }},
      {"class", true, word(out.klass, retirement_class_words())},
      {"reason", false,
       [&](const Value& x) -> JsonStatus {
         auto r = keep_reason_from_value(x);
         if (!r) return std::move(r).error();
         out.reason = *r;
         return {};
       }},
      {"proof", false,
       [&](const Value& x) -> JsonStatus {
         auto r = retirement_proof_from_value(x);
         if (!r) return std::move(r).error();
         out.proof = std::move(r).value();
         return {};
       }},
      {"superseded_by", false,
       [&](const Value& x) -> JsonStatus {
         auto r = superseded_by_from_value(x);
         if (!r) return std::move(r).error();
         out.superseded_by = std::move(r).value();
         return {};
       }},
      {"differing_paths", true, [&](const Value& x) { return set_strings(out.differing_paths, x); }},
      {"mode", true, word(out.mode, retirement_mode_words())},
      {"trigger", true, word(out.trigger, retirement_trigger_words())},
      {"deleted", true,
       [&](const Value& x) -> JsonStatus {
         auto r = branch_holders_from_value(x);
         if (!r) return std::move(r).error();
         out.deleted = std::move(r).value();
         return {};
       }},
      {"failed", true,
       [&](const Value& x) -> JsonStatus {
         auto r = failed_holders_from_value(x);
         if (!r) return std::move(r).error();
         out.failed = std::move(r).value();
         return {};
       }},
      {"slots_returned", true, [&](const Value& x) { return set_strings(out.slots_returned, x); }},
      {"run_roots_removed", true, [&](const Value& x) { return set_strings(out.run_roots_removed, x); }},
      {"sessions_closed", true, [&](const Value& x) { return set_strings(out.sessions_closed, x); }},
  };
  // The setters run while the struct is being read and write straight into out, so out is complete
  // only once this line has passed; on an error the partly filled payload is discarded.
  KORVEL_JTRY(read_struct(v, ctx, "RetiredPayload", slots));
  return out;
}

}  // namespace korvel::records::retirement
