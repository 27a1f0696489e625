#pragma once
// A pool maintenance declaration: the program to run in an idle slot, its arguments,
// and how long one run may take.

#include <string>
#include <vector>

#include "error/error.hpp"
#include "records/span.hpp"

namespace korvel::workspaces {

// Spans and bounds are record values; the workspace settings name them as their own.
using records::admitted_sessions;
using records::Bound;
using records::bound_text;
using records::fmt_span;
using records::is_count;
using records::parse_bound;
using records::parse_span;
using records::Span;
using records::SpanUnit;
using records::unit_letter;
using records::unit_seconds;
using records::Unlimited;

struct MaintenanceCommand {
  std::string program;  // never empty
  std::vector<std::string> arguments;
  friend bool operator==(const MaintenanceCommand&, const MaintenanceCommand&) = default;
};

struct Maintenance {
  MaintenanceCommand command;
  Span timeout;
  friend bool operator==(const Maintenance&, const Maintenance&) = default;
};

// Refuses an empty list and an empty program; the message is the whole refusal.
Result<MaintenanceCommand> command_from_list(const std::vector<std::string>& list);
Span default_maintenance_timeout();

}  // namespace korvel::workspaces
