#include "base_merge/base_merge.hpp"

namespace korvel::base_merge {

records::Value decision_payload(const merge_path::BaseMergeDecision& d) {
  records::Value v = records::Value::object();
  v.set("decision", d.decision == merge_path::BaseMergeDecision::Decision::Merged ? "merged" : "skipped");
  v.set("because", d.because);
  return v;
}

void record_base_merge_event(stream::EventStream& s, const std::string& branch, const std::string& base,
                             const merge_path::BaseMergeDecision& d) {
  records::Value v = records::Value::object();
  v.set("branch", branch);
  v.set("base", base);
  records::Value p = decision_payload(d);
  v.set("decision", *p.find("decision"));
  v.set("because", *p.find("because"));
  stream::record_operation_event(s, journal::EventKind::BaseMerge, records::Phase::Integrate, std::move(v), {},
                                 journal::EventOutcome::none());
}

}  // namespace korvel::base_merge
