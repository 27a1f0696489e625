#include "publish/checks_watch.hpp"

namespace korvel::publish {

void record_required_checks_gate(ChecksWatch& watch, stream::EventStream& stream, gate_run::GateVerdict verdict,
                                 const std::vector<CheckStanding>& standings) {
  if (watch.gate_run_recorded) return;
  watch.gate_run_recorded = true;
  gate_run::GateRun run;
  run.gate = gate_run::Gate::RequiredChecks;
  run.started = watch.started_time;
  run.ended = std::chrono::floor<std::chrono::milliseconds>(watch.clock.wall_now());
  run.verdict = verdict;
  for (const auto& s : standings) {
    gate_run::GateCheck check;
    check.name = s.name;
    if (s.run) {
      check.started_at = s.run->started_at;
      check.completed_at = s.run->completed_at;
      check.conclusion = s.run->conclusion;
    }
    run.checks.push_back(std::move(check));
  }
  gate_run::record_gate_run(stream, run);
}

}  // namespace korvel::publish
