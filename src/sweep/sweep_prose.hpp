#pragma once
// The prose answer of a sweep.

#include <cstdint>
#include <string>

#include "sweep/sweep_report.hpp"

namespace korvel::sweep {

// "{} bytes" below 1000, else kB, MB or GB with one decimal.
std::string size_text(std::uint64_t bytes);

// The sentence of what the sweep did with one session record.
std::string age_floor_text(const RecordDisposition& disposition, bool dry_run);

// The report as lines, without a final line end.
std::string render_report(const SweepReport& report);

}  // namespace korvel::sweep
