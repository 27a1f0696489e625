#pragma once
// Member writers shared by the JSON answers, journal lines and state files. Each appends one
// member (key and value) to the object open in the writer; the writer's style (compact or
// pretty) decides the layout, so the pretty_field_* names are the same writers.
// Path writers fail with "path contains invalid UTF-8 characters"; the owner then abandons the
// whole document (JsonWriter::finish() also reports the failure).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json.hpp"
#include "records/types.hpp"

namespace korvel::records {

void json_field_str(JsonWriter& w, std::string_view key, std::string_view value);
void json_field_owned_str(JsonWriter& w, std::string_view key, std::string_view value);
void json_field_at(JsonWriter& w, std::string_view timestamp);  // key "at"
void json_field_text4(JsonWriter& w, std::string_view key, std::string_view value);
void json_field_opt_str(JsonWriter& w, std::string_view key, const std::optional<std::string>& value);
void json_field_str_list(JsonWriter& w, std::string_view key, const std::vector<std::string>& values);
void json_field_u32(JsonWriter& w, std::string_view key, std::uint32_t value);
void json_field_u64(JsonWriter& w, std::string_view key, std::uint64_t value);
void json_field_u128(JsonWriter& w, std::string_view key, u128 value);
void json_field_opt_u64(JsonWriter& w, std::string_view key, std::optional<std::uint64_t> value);
void json_field_bool(JsonWriter& w, std::string_view key, bool value);
JsonStatus json_field_path(JsonWriter& w, std::string_view key, const std::filesystem::path& value);
JsonStatus json_field_path(JsonWriter& w, std::string_view key, std::string_view value);
JsonStatus json_field_opt_path(JsonWriter& w, std::string_view key, const std::optional<std::filesystem::path>& value);
JsonStatus json_field_path_list(JsonWriter& w, std::string_view key, const std::vector<std::filesystem::path>& values);
void json_field_labels(JsonWriter& w, std::string_view key, const Labels& labels);
void json_field_overflow(JsonWriter& w, std::string_view key, const Bound& bound);

void json_field_holder_kind(JsonWriter& w, HolderKind kind);                   // "kind"
void json_field_retire_class(JsonWriter& w, RetirementClass klass);            // "class"
void json_field_reason(JsonWriter& w, const std::optional<KeepReason>& reason);  // "reason", null when none
void json_field_liveness(JsonWriter& w, Liveness liveness);                    // "liveness"
void json_field_change_state(JsonWriter& w, SessionState state);               // "state"
void json_field_release_style(JsonWriter& w, ReleaseStyle style);              // "style"
void json_field_content_free_commits(JsonWriter& w, const std::vector<std::string>& commits);
void json_field_holders(JsonWriter& w, std::string_view key, const std::vector<BranchHolder>& holders);
void json_field_proof(JsonWriter& w, const std::optional<RetirementProof>& proof);  // "proof", or null
void json_field_superseded_by(JsonWriter& w, const std::optional<SupersededBy>& by);
void json_field_cause(JsonWriter& w, const std::optional<UnknownCause>& cause);
void json_field_on_origin(JsonWriter& w, const std::optional<OnOrigin>& on_origin);
void json_field_cost(JsonWriter& w, const Cost& cost);
void json_field_next(JsonWriter& w, const NextStep& next);
void json_field_totals(JsonWriter& w, const SweepTotals& totals);
void json_field_parents(JsonWriter& w, const std::vector<ParentHead>& parents);
JsonStatus json_field_merge_path(JsonWriter& w, const std::optional<MergePathReport>& report);
void json_field_retired(JsonWriter& w, const std::optional<RecordedRetirement>& retired);
void json_field_landed(JsonWriter& w, const Landing& landed);
void json_field_standings(JsonWriter& w, const std::vector<ChangeStanding>& standings);

// The proof as one object, "kind" first.
void retirement_proof_to_json(JsonWriter& w, const RetirementProof& proof);
std::string_view retirement_proof_kind(const RetirementProof& proof);

// Pretty forms (the writer must be a pretty one).
inline void pretty_field_str_list(JsonWriter& w, std::string_view key, const std::vector<std::string>& v) { json_field_str_list(w, key, v); }
inline void pretty_field_opt_str(JsonWriter& w, std::string_view key, const std::optional<std::string>& v) { json_field_opt_str(w, key, v); }
inline void pretty_field_owned_str(JsonWriter& w, std::string_view key, std::string_view v) { json_field_str(w, key, v); }
inline void pretty_field_bool(JsonWriter& w, std::string_view key, bool v) { json_field_bool(w, key, v); }
inline void pretty_field_u32(JsonWriter& w, std::string_view key, std::uint32_t v) { json_field_u32(w, key, v); }
inline void pretty_field_holder_kind(JsonWriter& w, HolderKind k) { json_field_holder_kind(w, k); }

// In-memory values.
void value_field_opt_str(Value& object, std::string_view key, const std::optional<std::string>& value);
// Turns converted elements into one array; the first failure ends the conversion.
JsonResult<Value> to_value_list(std::vector<JsonResult<Value>> elements);

// "{first}:{second}".
std::string join_with_colon(std::string first, std::string second);
// "automated" or "human-step".
std::string_view release_style_display(ReleaseStyle style);
// The refusal of an unknown action word in private-terms.toml's exceptions.
JsonError unknown_term_variant_error(std::string_view word);

}  // namespace korvel::records
