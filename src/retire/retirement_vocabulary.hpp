#pragma once
// The record types and bindings the retirement verbs speak in, named here once so that the
// verbs read them as their own.

#include "records/retirement/payload.hpp"
#include "records/retirement/retirement_records.hpp"
#include "records/retirement/struct_reader.hpp"
#include "records/types.hpp"

namespace korvel::retire {

using records::BranchHolder;
using records::HolderKind;
using records::JsonError;
using records::JsonResult;
using records::JsonStatus;
using records::JsonWriter;
using records::KeepReason;
using records::ReadCtx;
using records::RetirementClass;
using records::RetirementMode;
using records::RetirementProof;
using records::RetirementTrigger;
using records::SupersededBy;
using records::UnknownCause;
using records::Value;
using records::retirement::FailedHolder;
using records::retirement::RetiredPayload;

using records::retirement::AnyRetirement;
using records::retirement::OtherMembers;
using records::retirement::StructSlot;

using records::retirement::any_retirement_members;
using records::retirement::any_retirement_to_json;
using records::retirement::branch_holders_from_value;
using records::retirement::cause_from_error;
using records::retirement::cause_from_message;
using records::retirement::census_cause;
using records::retirement::copy_cause;
using records::retirement::failed_holders_from_value;
using records::retirement::holder_kind_from_value;
using records::retirement::holder_kind_from_word;
using records::retirement::holder_kind_words;
using records::retirement::keep_reason_from_value;
using records::retirement::keep_reason_from_word;
using records::retirement::keep_reason_words;
using records::retirement::read_any_retirement;
using records::retirement::read_branch_holders;
using records::retirement::read_holder_kind;
using records::retirement::read_members;
using records::retirement::read_retired_payload;
using records::retirement::read_retirement_proof;
using records::retirement::read_struct;
using records::retirement::read_superseded_by;
using records::retirement::read_unknown_cause;
using records::retirement::read_word_index;
using records::retirement::read_word_of;
using records::retirement::retired_payload_to_json;
using records::retirement::retirement_class_from_word;
using records::retirement::retirement_class_words;
using records::retirement::retirement_mode_from_word;
using records::retirement::retirement_mode_words;
using records::retirement::retirement_proof_from_value;
using records::retirement::retirement_proof_to_json;
using records::retirement::retirement_trigger_from_word;
using records::retirement::retirement_trigger_words;
using records::retirement::superseded_by_from_value;
using records::retirement::validate_any_retirement;

}  // namespace korvel::retire
