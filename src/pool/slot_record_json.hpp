#pragma once
// JSON bindings of the slot record's parts: the claim, an optional maintenance outcome and an
// optional timestamp (null reads as absent). For readers of documents that embed them.

#include <optional>
#include <string>

#include "pool/slot_record.hpp"
#include "records/bind.hpp"

namespace korvel::pool {

// A timestamp text in the one form that orders ("YYYY-MM-DDTHH:MM:SS.mmmZ").
records::JsonResult<std::string> read_timestamp(const records::Value& v, const records::ReadCtx& ctx);
records::JsonResult<std::optional<std::string>> read_optional_timestamp(const records::Value& v,
                                                                        const records::ReadCtx& ctx);

}  // namespace korvel::pool

template <>
struct korvel::records::JsonCodec<korvel::pool::Claim> : korvel::records::RecordCodec<korvel::pool::Claim> {
  using C = korvel::pool::Claim;
  static constexpr std::string_view type_name = "Claim";
  static JsonResult<std::uint64_t> read_started(const Value& v, const ReadCtx& ctx) {
    auto r = JsonCodec<std::uint64_t>::read(v, ctx);
    if (r && *r == 0) return ctx.at(v, invalid_value(describe_found(v), "a start time above 0"));
    return r;
  }
  static const auto& fields() {
    static const auto f = records::fields(records::field("pid", &C::pid),
                                          records::field("started", &C::started).read_with(read_started),
                                          records::field("since", &C::since).read_with(korvel::pool::read_timestamp));
    return f;
  }
};

template <>
struct korvel::records::JsonCodec<korvel::pool::MaintenanceOutcome> {
  using O = korvel::pool::MaintenanceOutcome;
  static std::string expecting() { return "enum MaintenanceOutcome"; }
  static JsonResult<O> read(const Value& v, const ReadCtx& ctx);
  static void write(JsonWriter& w, const O& o) { korvel::pool::write_maintenance_outcome(o, w); }
};
