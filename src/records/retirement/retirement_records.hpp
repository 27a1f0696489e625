#pragma once
// The retirement records: the verdict on one branch (`AnyRetirement`), the places that hold a
// copy of it, the proof that its work landed, why it could not be judged and what superseded
// it. Readers take a record member by member (exact keys, a repeated member refused, other
// members ignored, missing ones named in declared order) or as the array of its values in
// declared order; writers write every member in declared order, null for an absent optional.
//
// Word sets read from a string holding the word, or from an object whose one member is named
// by the word and holds null.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "records/fold/recorded.hpp"
#include "records/bind.hpp"
#include "records/json.hpp"
#include "records/types.hpp"

namespace korvel::records::retirement {

using FailedHolder = records::fold::FailedHolder;

// The verdict on one branch of one registered identity.
struct AnyRetirement {
  RetirementClass klass = RetirementClass::Keep;
  std::optional<KeepReason> reason;
  std::optional<UnknownCause> cause;
  std::string identity;
  std::string branch;
  std::string tip;
  std::string base;
  std::optional<RetirementProof> proof;
  std::vector<std::string> content_free_commits;
  std::optional<SupersededBy> superseded_by;
  std::vector<std::string> differing_paths;
  std::vector<BranchHolder> holders;
  friend bool operator==(const AnyRetirement&, const AnyRetirement&) = default;
};

// ---- word sets ------------------------------------------------------------------------------

// The word matched byte for byte, or "unknown variant `{word}`, expected one of ...".
JsonResult<HolderKind> holder_kind_from_word(std::string_view word);
JsonResult<RetirementClass> retirement_class_from_word(std::string_view word);
JsonResult<KeepReason> keep_reason_from_word(std::string_view word);
JsonResult<RetirementTrigger> retirement_trigger_from_word(std::string_view word);
JsonResult<RetirementMode> retirement_mode_from_word(std::string_view word);

// A kind from JSON text (errors carry their position) and from a parsed value.
JsonResult<HolderKind> read_holder_kind(std::string_view text);
JsonResult<HolderKind> holder_kind_from_value(const Value& v);
// The optional keep reason: null gives none.
JsonResult<std::optional<KeepReason>> keep_reason_from_value(const Value& v);

// ---- holders --------------------------------------------------------------------------------

JsonResult<std::vector<BranchHolder>> read_branch_holders(std::string_view text);
JsonResult<std::vector<BranchHolder>> branch_holders_from_value(const Value& v);
JsonResult<std::vector<FailedHolder>> failed_holders_from_value(const Value& v);

// ---- proofs, causes, supersessions ----------------------------------------------------------

// null gives none.
JsonResult<std::optional<RetirementProof>> read_retirement_proof(std::string_view text);
JsonResult<std::optional<RetirementProof>> retirement_proof_from_value(const Value& v);
JsonResult<std::optional<UnknownCause>> read_unknown_cause(std::string_view text);
JsonResult<std::optional<SupersededBy>> read_superseded_by(std::string_view text);
JsonResult<std::optional<SupersededBy>> superseded_by_from_value(const Value& v);

// The proof as one compact object, `kind` first.
std::string retirement_proof_to_json(const RetirementProof& proof);

// A cause from a program error (its whole display text) or from a message; the subject path is
// shown the way the platform shows paths.
UnknownCause cause_from_error(std::string_view operation, const std::filesystem::path& subject, const Error& error);
UnknownCause cause_from_message(std::string_view operation, const std::filesystem::path& subject,
                                std::string message);
// The fixed forms whose subject is already text (the origin's URL, a branch name).
UnknownCause census_cause(std::string_view subject, const Error& error);
UnknownCause copy_cause(std::string_view subject, std::string message);

// ---- the verdict ----------------------------------------------------------------------------

// Reads one record from a parsed value (read with repeated keys kept when it came from text),
// then checks the five consistency rules.
JsonResult<AnyRetirement> read_any_retirement(const Value& v, const ReadCtx& ctx);
// The same from a whole JSON text; errors carry their position.
JsonResult<AnyRetirement> read_any_retirement(std::string_view text);
// The record unchanged, or the message of the first rule it breaks.
records::Outcome<AnyRetirement, std::string> validate_any_retirement(AnyRetirement record);
// Writes the record as the value at the writer's position, every member in declared order.
void any_retirement_to_json(JsonWriter& w, const AnyRetirement& record);
// The members alone, for an object that goes on after them.
void any_retirement_members(JsonWriter& w, const AnyRetirement& record);

}  // namespace korvel::records::retirement
