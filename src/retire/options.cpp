#include "retire/options.hpp"

#include <array>

namespace korvel::retire {

namespace {

constexpr std::array<std::string_view, 5> kOutcomeWords{"retired", "would-retire", "already-retired", "kept",
                                                        "incomplete"};
constexpr std::array<std::string_view, 2> kDerivationWords{"derived", "reused"};

records::Value strings(const std::vector<std::string>& list) {
  records::Value out = records::Value::array();
  for (const auto& s : list) out.push(records::Value(s));
  return out;
}

}  // namespace

std::string_view outcome_word(RetirementOutcome outcome) { return kOutcomeWords[static_cast<std::size_t>(outcome)]; }

std::string_view derivation_word(VerdictDerivation derivation) {
  return kDerivationWords[static_cast<std::size_t>(derivation)];
}

records::Value retirement_report_to_json(const RetirementReport& report) {
  JsonWriter w;
  any_retirement_to_json(w, report.verdict);
  auto parsed = records::parse_json(w.buffer());
  records::Value out = parsed.ok() ? std::move(*parsed) : records::Value::object();
  records::Value deleted = records::Value::array();
  for (const auto& h : report.deleted) {
    records::Value o = records::Value::object();
    o.set("kind", records::Value(records::word(h.kind)));
    o.set("location", records::Value(h.location));
    deleted.push(std::move(o));
  }
  records::Value failed = records::Value::array();
  for (const auto& h : report.failed) {
    records::Value o = records::Value::object();
    o.set("kind", records::Value(records::word(h.kind)));
    o.set("location", records::Value(h.location));
    o.set("error", records::Value(h.error));
    failed.push(std::move(o));
  }
  out.set("deleted", std::move(deleted));
  out.set("failed", std::move(failed));
  out.set("slots_returned", strings(report.slots_returned));
  out.set("run_roots_removed", strings(report.run_roots_removed));
  out.set("sessions_closed", strings(report.sessions_closed));
  out.set("derivation", records::Value(derivation_word(report.derivation)));
  out.set("outcome", records::Value(outcome_word(report.outcome)));
  return out;
}

}  // namespace korvel::retire
