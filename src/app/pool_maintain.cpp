// `pool maintain`: the maintenance report, per identity and slot; exit 1 when a command that ran
// failed or timed out.

#include <fmt/format.h>

#include "app/handlers.hpp"
#include "app/pool_answers.hpp"
#include "pool/maintenance_walk.hpp"

namespace korvel::app {

namespace {

using pool::MaintenanceOutcome;

std::string ran_outcome_text(const MaintenanceOutcome& o) {
  switch (o.kind) {
    case MaintenanceOutcome::Kind::Succeeded: return "succeeded";
    case MaintenanceOutcome::Kind::TimedOut: return "timed out";
    case MaintenanceOutcome::Kind::Failed:
      return o.exit ? fmt::format("failed (exit {})", *o.exit) : "failed (ended by a signal, or never started)";
  }
  return "succeeded";
}

std::string slot_text(const pool::SlotOutcome& outcome) {
  if (auto* r = std::get_if<pool::SlotRan>(&outcome)) {
    std::string log = r->log ? ", log: korvel artifact cat " + *r->log : "";
    std::string disk = r->disk ? fmt::format(", worktree {} → {}", pool_answers::size_text(r->disk->before_bytes),
                                             pool_answers::size_text(r->disk->after_bytes))
                               : "";
    return fmt::format("ran: {} in {} ms{}{}", ran_outcome_text(r->outcome), r->duration_ms, log, disk);
  }
  if (auto* n = std::get_if<pool::SlotNotDue>(&outcome)) return "kept: not due, last maintained " + n->last_maintained;
  if (auto* u = std::get_if<pool::SlotHeldBySession>(&outcome))
    return "kept: session " + u->session + " is working in it";
  if (auto* h = std::get_if<pool::SlotUnavailable>(&outcome)) return "kept: " + h->holder;
  return "kept: " + std::get<pool::SlotNotUsable>(outcome).reason;
}

struct Counts {
  std::uint64_t ran = 0, succeeded = 0, failed = 0, timed_out = 0;
};

Counts count(const std::vector<pool::MaintainEntry>& report) {
  Counts c;
  for (const auto& entry : report) {
    auto* slots = std::get_if<pool::SlotsMaintained>(&entry.outcome);
    if (!slots) continue;
    for (const auto& slot : slots->slots) {
      auto* r = std::get_if<pool::SlotRan>(&slot.outcome);
      if (!r) continue;
      ++c.ran;
      switch (r->outcome.kind) {
        case MaintenanceOutcome::Kind::Succeeded: ++c.succeeded; break;
        case MaintenanceOutcome::Kind::Failed: ++c.failed; break;
        case MaintenanceOutcome::Kind::TimedOut: ++c.timed_out; break;
      }
    }
  }
  return c;
}

void write_prose(const std::vector<pool::MaintainEntry>& report, const cli::PoolMaintainArgs& args, const Counts& c) {
  using pool_answers::write_line;
  std::string skipping =
      args.older_than ? ", skipping slots maintained within " + records::fmt_span(*args.older_than) : "";
  write_line(fmt::format("korvel pool maintain: ran {} command(s) — {} succeeded, {} failed, {} timed out — over {} "
                         "identity(ies){}.",
                         c.ran, c.succeeded, c.failed, c.timed_out, report.size(), skipping));
  for (const auto& entry : report) {
    const std::string& id = entry.identity;
    if (std::holds_alternative<pool::NoMaintainCommand>(entry.outcome)) {
      write_line(id + " — no maintain command");
    } else if (auto* u = std::get_if<pool::MaintenanceUnreadable>(&entry.outcome)) {
      write_line(id + " — maintenance unreadable: " + u->reason);
    } else if (std::holds_alternative<pool::NoSlots>(entry.outcome)) {
      write_line(id + " — no slots");
    } else if (auto* claimed = std::get_if<pool::PoolClaimed>(&entry.outcome)) {
      std::string pid = claimed->by_pid ? std::to_string(*claimed->by_pid) : "unknown";
      write_line(fmt::format("{} — claimed: another pool maintain (pid {}) is maintaining it right now", id, pid));
    } else {
      write_line(id + ":");
      for (const auto& slot : std::get<pool::SlotsMaintained>(entry.outcome).slots)
        write_line(fmt::format("  slot {} — {}", slot.number, slot_text(slot.outcome)));
    }
  }
}

// An object with one member holding an object.
template <class Body>
void tagged(records::JsonWriter& w, std::string_view tag, Body body) {
  w.begin_object();
  w.key(tag);
  w.begin_object();
  body();
  w.end_object();
  w.end_object();
}

void write_slot_outcome(records::JsonWriter& w, const pool::SlotOutcome& outcome) {
  if (auto* r = std::get_if<pool::SlotRan>(&outcome)) {
    tagged(w, "ran", [&] {
      w.key("outcome");
      pool::write_maintenance_outcome(r->outcome, w);
      w.key("duration_ms");
      w.uint(r->duration_ms);
      w.key("log");
      if (r->log) w.string(*r->log);
      else w.null();
      w.key("disk");
      if (r->disk) {
        w.begin_object();
        w.key("before_bytes");
        w.uint(r->disk->before_bytes);
        w.key("after_bytes");
        w.uint(r->disk->after_bytes);
        w.end_object();
      } else {
        w.null();
      }
    });
  } else if (auto* n = std::get_if<pool::SlotNotDue>(&outcome)) {
    tagged(w, "not-due", [&] {
      w.key("last_maintained");
      w.string(n->last_maintained);
    });
  } else if (auto* u = std::get_if<pool::SlotHeldBySession>(&outcome)) {
    tagged(w, "in-use", [&] {
      w.key("session");
      w.string(u->session);
    });
  } else if (auto* h = std::get_if<pool::SlotUnavailable>(&outcome)) {
    tagged(w, "unavailable", [&] {
      w.key("holder");
      w.string(h->holder);
    });
  } else {
    tagged(w, "broken", [&] {
      w.key("reason");
      w.string(std::get<pool::SlotNotUsable>(outcome).reason);
    });
  }
}

std::string json_answer(const std::vector<pool::MaintainEntry>& report) {
  records::JsonWriter w;
  w.begin_object();
  w.key("identities");
  w.begin_array();
  for (const auto& entry : report) {
    w.begin_object();
    w.key("identity");
    w.string(entry.identity);
    w.key("outcome");
    if (std::holds_alternative<pool::NoMaintainCommand>(entry.outcome)) {
      w.string("no-maintain-command");
    } else if (std::holds_alternative<pool::NoSlots>(entry.outcome)) {
      w.string("no-slots");
    } else if (auto* u = std::get_if<pool::MaintenanceUnreadable>(&entry.outcome)) {
      tagged(w, "maintenance-unreadable", [&] {
        w.key("reason");
        w.string(u->reason);
      });
    } else if (auto* claimed = std::get_if<pool::PoolClaimed>(&entry.outcome)) {
      tagged(w, "claimed", [&] {
        w.key("by_pid");
        if (claimed->by_pid) w.uint(*claimed->by_pid);
        else w.null();
      });
    } else {
      w.begin_object();
      w.key("slots");
      w.begin_array();
      for (const auto& slot : std::get<pool::SlotsMaintained>(entry.outcome).slots) {
        w.begin_object();
        w.key("number");
        w.uint(slot.number);
        w.key("outcome");
        write_slot_outcome(w, slot.outcome);
        w.end_object();
      }
      w.end_array();
      w.end_object();
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return std::move(w).take();
}

}  // namespace

HandlerResult pool_maintain(const cli::PoolMaintainArgs& args) {
  KORVEL_TRY_ASSIGN(std::vector<pool::MaintainEntry> report, pool::maintain_pool(args));
  const Counts counts = count(report);
  if (args.json) pool_answers::write_json(json_answer(report));
  else write_prose(report, args, counts);
  return ExitByte{counts.ran > counts.succeeded ? std::uint8_t{1} : std::uint8_t{0}};
}

}  // namespace korvel::app
