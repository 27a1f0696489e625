/*
 * Reads tagged JSON values into variants and writes stored baselines back. A proof or baseline is
 * first split at its tag into a word index and a rest, either an object of the other members or an
 * array of the later elements; a switch on the index then hands the rest to read_variant_members,
 * which calls back once per named member. Word tables are tied to enumerations and variants by
 * position, so their order matters throughout. BaselinesReader steps through a larger object one
 * entry per call, and phases are read from a bare word or a one-member object.
 */
#include "records/tagged.hpp"

#include <fmt/format.h>

#include <cctype>

#include "url/url.hpp"

namespace korvel::records {

JsonResult<std::string> content_to_string(const Value& v, const ReadCtx& ctx) {
  if (!v.is_string()) return ctx.at(v, invalid_type(describe_found(v), "a string"));
  return v.as_string();
}

namespace {

// Gives the word's position in words, which callers switch on.
JsonResult<std::size_t> read_tag(const Value& t, const ReadCtx& ctx, std::span<const std::string_view> words) {
  if (!t.is_string()) return ctx.at(t, invalid_type(describe_found(t), "variant identifier"));
  for (std::size_t k = 0; k < words.size(); ++k)
    if (t.as_string() == words[k]) return k;
  return ctx.at(t, unknown_variant(t.as_string(), std::vector<std::string_view>(words.begin(), words.end())));
}

}  // namespace

JsonResult<TaggedSplit> split_internally_tagged(const Value& v, const ReadCtx& ctx, std::string_view tag,
                                                std::string_view expecting, std::span<const std::string_view> words) {
  TaggedSplit out;
  if (v.is_object()) {
    std::optional<std::size_t> variant;
    // The tag may stand anywhere in the object, so the other members are set aside until it is
    // known. Repeats are pushed too, leaving read_variant_members to refuse them if the variant
    // uses that name.
    Value rest = Value::object();
    for (const Member& m : v.as_object()) {
      if (m.key == tag) {
        // A second tag is refused before its value is read, even if it repeats the same word.
        if (variant) return ctx.at_offset(m.key_end, duplicate_field(tag));
        auto w = read_tag(m.value, ctx, words);
        if (!w) return std::move(w).error();
        variant = *w;
        continue;
      }
      rest.as_object().push_back(m);
    }
    if (!variant) return ctx.at(v, missing_field(tag));
    // The rebuilt object takes the original's end offset, so a later refusal about the rest, such
    // as a missing member, is placed at the value the reader was given.
    rest.set_end_offset(v.end_offset());
    out.variant = *variant;
    out.rest = std::move(rest);
    return out;
  }
  if (v.is_array()) {
    const Array& a = v.as_array();
    if (a.empty()) return ctx.at(v, missing_field(tag));
    auto w = read_tag(a[0], ctx, words);
    if (!w) return std::move(w).error();
    // ["recorded-landing", "abc"] gives variant 1 and the rest ["abc"].
    Array rest(a.begin() + 1, a.end());
    out.variant = *w;
    out.rest = Value(std::move(rest));
    out.rest.set_end_offset(v.end_offset());
    return out;
  }
  return ctx.at(v, invalid_type(describe_found(v), expecting));
}

// Calls on_member with an index into names, so a caller's callback must agree with the order of
// its names. In the array form calls come in that order; in the object form they follow the input.
// The rest must be an array or an object, which both splitting paths ensure.
JsonStatus read_variant_members(const Value& rest, const ReadCtx& ctx, std::span<const std::string_view> names,
                                std::string_view seq_description,
                                const std::function<JsonStatus(std::size_t, const Value&)>& on_member) {
  if (rest.is_array()) {
    const Array& a = rest.as_array();
    for (std::size_t k = 0; k < names.size(); ++k) {
      // Elements before the gap have already been handed over, so a bad one is reported ahead of
      // the short length.
      if (k >= a.size()) return ctx.at(rest, invalid_length(a.size(), seq_description));
      JsonStatus st = on_member(k, a[k]);
      if (!st.ok()) return ctx.at(a[k], std::move(st).error());
    }
    // Too many elements are described by the number of names, not by seq_description as above.
    if (a.size() > names.size()) return ctx.at(rest, invalid_length(a.size(), elements_in_sequence(names.size())));
    return {};
  }
  std::vector<bool> seen(names.size(), false);
  for (const Member& m : rest.as_object()) {
    std::size_t k = 0;
    while (k < names.size() && names[k] != m.key) ++k;
    // Names the variant does not know are passed over, and repeats of them are not noticed.
    if (k == names.size()) continue;
    if (seen[k]) return ctx.at_offset(m.key_end, duplicate_field(m.key));
    seen[k] = true;
    JsonStatus st = on_member(k, m.value);
    if (!st.ok()) return ctx.at(m.value, std::move(st).error());
  }
  // The first missing name in declared order is reported, whatever order the input used.
  for (std::size_t k = 0; k < names.size(); ++k)
    if (!seen[k]) return ctx.at(rest, missing_field(names[k]));
  return {};
}

namespace {

// Writes the slot only on success; a refusal leaves it as it was.
JsonStatus set_text(std::string& slot, const Value& v, const ReadCtx& ctx) {
  auto s = content_to_string(v, ctx);
  if (!s) return std::move(s).error();
  slot = std::move(s).value();
  return {};
}

// The positions are the case numbers in read_retirement_proof, so reordering the words changes
// which reader runs.
constexpr std::string_view kProofWords[] = {"merged-change-request", "recorded-landing", "content-identical"};

}  // namespace

// The sense is inverted: an empty optional means the text parsed, a filled one carries the reason
// it did not.
std::optional<std::string> url_failure(std::string_view text) {
  url::ParseResult r = url::parse(text);
  if (r.ok()) return std::nullopt;
  return std::string(r.reason());
}

JsonResult<std::string> read_url(const Value& v, const ReadCtx& ctx) {
  if (!v.is_string()) return ctx.at(v, invalid_type(describe_found(v), "a string representing an URL"));
  if (auto f = url_failure(v.as_string())) return ctx.at(v, json_error_from_string(*f + ": " + debug_quote(v.as_string())));
  return v.as_string();
}

JsonResult<MergedChangeRequest> read_merged_change_request(const Value& rest, const ReadCtx& ctx) {
  static constexpr std::string_view names[] = {"change_url", "head"};
  MergedChangeRequest out;
  JsonStatus st = read_variant_members(rest, ctx, names, "struct variant RetirementProof::MergedChangeRequest with 2 elements",
                                       [&](std::size_t k, const Value& v) -> JsonStatus {
                                         // Index 1 is head in names above; index 0 goes on to the
                                         // URL check.
                                         if (k == 1) return set_text(out.head, v, ctx);
                                         auto u = read_url(v, ctx);
                                         if (!u) return std::move(u).error();
                                         out.change_url = std::move(u).value();
                                         return {};
                                       });
  if (!st.ok()) return std::move(st).error();
  return out;
}

JsonResult<RecordedLanding> read_recorded_landing(const Value& rest, const ReadCtx& ctx) {
  static constexpr std::string_view names[] = {"commit"};
  RecordedLanding out;
  JsonStatus st = read_variant_members(rest, ctx, names, "struct variant RetirementProof::RecordedLanding with 1 element",
                                       [&](std::size_t, const Value& v) { return set_text(out.commit, v, ctx); });
  if (!st.ok()) return std::move(st).error();
  return out;
}

JsonResult<ContentIdentical> read_content_identical(const Value& rest, const ReadCtx& ctx) {
  static constexpr std::string_view names[] = {"base_commit"};
  ContentIdentical out;
  JsonStatus st = read_variant_members(rest, ctx, names, "struct variant RetirementProof::ContentIdentical with 1 element",
                                       [&](std::size_t, const Value& v) { return set_text(out.base_commit, v, ctx); });
  if (!st.ok()) return std::move(st).error();
  return out;
}

JsonError retirement_proof_string_refused(std::string_view text) {
  return invalid_type(found_string(text), "internally tagged enum RetirementProof");
}

JsonResult<RetirementProof> read_retirement_proof(const Value& v, const ReadCtx& ctx) {
  // Strings are caught ahead of the split, which would refuse them too but describe them through
  // describe_found instead of found_string.
  if (v.is_string()) return ctx.at(v, retirement_proof_string_refused(v.as_string()));
  auto split = split_internally_tagged(v, ctx, "kind", "internally tagged enum RetirementProof", kProofWords);
  if (!split) return std::move(split).error();
  switch (split->variant) {
    case 0: {
      auto r = read_merged_change_request(split->rest, ctx);
      if (!r) return std::move(r).error();
      return RetirementProof(std::move(r).value());
    }
    case 1: {
      auto r = read_recorded_landing(split->rest, ctx);
      if (!r) return std::move(r).error();
      return RetirementProof(std::move(r).value());
    }
    // The split yields only 0, 1 or 2 here, so this is content-identical.
    default: {
      auto r = read_content_identical(split->rest, ctx);
      if (!r) return std::move(r).error();
      return RetirementProof(std::move(r).value());
    }
  }
}

JsonResult<AskingVariant> asking_variant_name(std::string_view word) {
  static constexpr std::string_view words[] = {"not-asked", "answered", "failed"};
  for (std::size_t k = 0; k < 3; ++k)
    if (word == words[k]) return static_cast<AskingVariant>(k);
  return unknown_variant(word, {words[0], words[1], words[2]});
}

// ---------------------------------------------------------------------------------------------
// Stored baselines
// ---------------------------------------------------------------------------------------------

namespace {
// The order must match the alternatives of StoredBaseline: the writer indexes this table with the
// variant's index(), and the reader's switch uses the same numbers.
constexpr std::string_view kBaselineWords[] = {"at", "no-release", "unestablished"};
}

JsonResult<std::size_t> read_baseline_state(const Value& v) {
  if (!v.is_string()) return invalid_type(describe_found(v), "variant identifier");
  for (std::size_t k = 0; k < 3; ++k)
    if (v.as_string() == kBaselineWords[k]) return k;
  // The expected words are spelled out in the message, so a change to kBaselineWords has to be
  // repeated here, and in the loop's count.
  return json_error_custom(fmt::format("unknown variant `{}`, expected one of `at`, `no-release`, `unestablished`", v.as_string()));
}

JsonError stored_baseline_string_refused(std::string_view text) {
  return invalid_type(found_string(text), "internally tagged enum StoredBaseline");
}

// Takes no context from the caller and returns its own refusals without a place;
// JsonCodec<StoredBaseline>::read attaches the value's place afterwards.
JsonResult<StoredBaseline> read_stored_baseline(const Value& v) {
  ReadCtx ctx;
  if (v.is_string()) return stored_baseline_string_refused(v.as_string());
  if (!v.is_object() && !v.is_array()) return invalid_type(describe_found(v), "internally tagged enum StoredBaseline");
  // The tag goes through the release subsystem's word reader.
  TaggedSplit split;
  // The same split as split_internally_tagged, done here because the tag must be read by
  // read_baseline_state, whose refusal for an unknown word is built differently.
  if (v.is_object()) {
    std::optional<std::size_t> variant;
    Value rest = Value::object();
    for (const Member& m : v.as_object()) {
      if (m.key == "state") {
        if (variant) return duplicate_field("state");
        auto w = read_baseline_state(m.value);
        if (!w) return std::move(w).error();
        variant = *w;
        continue;
      }
      rest.as_object().push_back(m);
    }
    if (!variant) return missing_field("state");
    split.variant = *variant;
    split.rest = std::move(rest);
  } else {
    const Array& a = v.as_array();
    if (a.empty()) return missing_field("state");
    auto w = read_baseline_state(a[0]);
    if (!w) return std::move(w).error();
    split.variant = *w;
    split.rest = Value(Array(a.begin() + 1, a.end()));
  }
  switch (split.variant) {
    case 0: {
      static constexpr std::string_view names[] = {"version"};
      BaselineAt at;
      JsonStatus st = read_variant_members(split.rest, ctx, names, "struct variant StoredBaseline::At with 1 element",
                                           [&](std::size_t, const Value& x) { return set_text(at.version, x, ctx); });
      if (!st.ok()) return std::move(st).error();
      return StoredBaseline(std::move(at));
    }
    case 1:
      // No members are expected, but the two forms differ in strictness: ["no-release", 1] is
      // refused for its one surplus element, while extra members of an object are ignored.
      if (split.rest.is_array() && !split.rest.as_array().empty())
        return invalid_length(split.rest.as_array().size(), elements_in_sequence(0));
      return StoredBaseline(BaselineNoRelease{});
    default: {
      static constexpr std::string_view names[] = {"reason", "attempted_at"};
      BaselineUnestablished u;
      JsonStatus st = read_variant_members(split.rest, ctx, names,
                                           "struct variant StoredBaseline::Unestablished with 2 elements",
                                           [&](std::size_t k, const Value& x) {
                                             // Index 0 is reason and index 1 attempted_at,
                                             // following names above.
                                             return set_text(k == 0 ? u.reason : u.attempted_at, x, ctx);
                                           });
      if (!st.ok()) return std::move(st).error();
      return StoredBaseline(std::move(u));
    }
  }
}

// Writes only the object form, tag first, with the member names that read_stored_baseline looks
// for, so its output can be read back. A no-release baseline is the state member alone.
void stored_baseline_to_json(JsonWriter& w, const StoredBaseline& b) {
  w.begin_object();
  w.key("state");
  w.string(kBaselineWords[b.index()]);
  if (auto* at = std::get_if<BaselineAt>(&b)) {
    w.key("version");
    w.string(at->version);
  } else if (auto* u = std::get_if<BaselineUnestablished>(&b)) {
    w.key("reason");
    w.string(u->reason);
    w.key("attempted_at");
    w.string(u->attempted_at);
  }
  w.end_object();
}

JsonResult<std::optional<BaselinesReader::Entry>> BaselinesReader::next() {
  // A value that is not an object ends the walk at once, just like an exhausted one, without an
  // error.
  if (!v_.is_object() || i_ >= v_.as_object().size()) return std::optional<Entry>();
  // v_ is a reference, so the parsed value must outlive the reader. The position moves on before
  // the member is checked, so a call made after a refusal continues with the next member.
  const Member& m = v_.as_object()[i_++];
  if (!m.value.is_object()) return invalid_type(describe_found(m.value), "a map");
  Entry e;
  e.first = m.key;
  for (const Member& b : m.value.as_object()) {
    auto r = read_stored_baseline(b.value);
    if (!r) return std::move(r).error();
    // A repeated inner key keeps its last baseline, though each earlier one must still read
    // without error. A repeated outer key is not merged: it comes back as a separate entry.
    e.second.insert_or_assign(b.key, std::move(r).value());
  }
  return std::optional<Entry>(std::move(e));
}

// ---------------------------------------------------------------------------------------------
// Phase
// ---------------------------------------------------------------------------------------------

JsonResult<std::optional<Phase>> phase_from_json_value(const Value& v) {
  static constexpr std::string_view words[] = {"development", "integrate", "review", "release"};
  auto pick = [&](std::string_view w) -> JsonResult<std::optional<Phase>> {
    // The position is cast to Phase, so these words must follow the numeric order of its
    // enumerators; "review" gives 2.
    for (std::size_t k = 0; k < 4; ++k)
      if (w == words[k]) return std::optional<Phase>(static_cast<Phase>(k));
    return unknown_variant(w, {words[0], words[1], words[2], words[3]});
  };
  if (v.is_null()) return std::optional<Phase>();
  if (v.is_string()) return pick(v.as_string());
  if (v.is_object()) {
    const Object& o = v.as_object();
    if (o.size() != 1) return invalid_value("map", "map with a single key");
    // {"review": null} reads the same as "review". The word is checked before the value, so an
    // unknown word is reported even when the value is not null.
    auto p = pick(o[0].key);
    if (!p) return p;
    if (!o[0].value.is_null()) return invalid_type(describe_found(o[0].value), "unit");
    return p;
  }
  return invalid_type(describe_found(v), "string or map");
}

JsonError matcher_from_binary_byte(std::uint8_t byte) {
  // The byte is formatted as a number, not a character: 7 gives "integer `7`".
  return json_error_custom(fmt::format("invalid type: integer `{}`, expected a map", byte));
}

}  // namespace korvel::records
