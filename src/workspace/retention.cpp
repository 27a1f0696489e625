#include "workspace/retention.hpp"

#include "gate_run/duration_words.hpp"
#include "text/quote.hpp"
#include "text/text.hpp"

namespace korvel::workspace {

std::string branch_list_text(const std::vector<std::string>& branches) {
  std::string out;
  for (const auto& b : branches) {
    if (!out.empty()) out += ", ";
    out += text::quoted(b);
  }
  return out;
}

std::string retention_reason_text(const RetentionReason& reason) {
  if (const auto* u = std::get_if<Unproven>(&reason)) {
    std::string clause;
    switch (*u) {
      case Unproven::NotADirectory:
        clause = "it is not a directory, and every run root is one";
        break;
      case Unproven::ForeignName:
        clause = "its name is not one this program composes for a run root";
        break;
      case Unproven::NoRunClone:
        clause = "it holds no run clone this program would have cut";
        break;
      case Unproven::NoLender:
        clause = "the repository under it borrows no lender's objects, whereas every run clone this program cuts is "
                 "a shared clone that does";
        break;
    }
    return "its owner cannot be proven: " + clause;
  }
  if (std::holds_alternative<NoGateVerdict>(reason))
    return "its gate has recorded no verdict under gate-logs, so nothing here can say the publication finished";
  if (const auto* a = std::get_if<InsideAgeFloor>(&reason))
    return "it was written " + gate_run::duration_words(a->age_seconds) + " ago, inside the " +
           gate_run::duration_words(a->floor_seconds) + " the age floor leaves alone";
  if (const auto* r = std::get_if<RecentUnpublished>(&reason))
    return "its clone holds work no origin has on " + branch_list_text(r->branches) + ", and it is one of the " +
           std::to_string(kRecentUnpublishedKept) + " most recently written workspaces of this family that do";
  if (std::holds_alternative<LeaseHeld>(reason))
    return "a live session holds its occupancy lease; nothing was removed and nothing was terminated";
  if (std::holds_alternative<NotWritable>(reason))
    return "this host cannot show it may remove it: something it holds, or the directory it sits in, did not answer "
           "that this user may write into it \u2014 so removing it belongs to whoever can, and nothing under it was "
           "touched";
  if (std::holds_alternative<CloneUnreadable>(reason))
    return "nothing here could ask its clone which of its branches the origin already has, and a workspace that may "
           "hold the only copy of somebody's work is kept";
  if (const auto* r = std::get_if<OnlyCopy>(&reason))
    return "its clone holds work on " + branch_list_text(r->branches) + " that no origin has and that " +
           r->checkout.string() +
           ", the checkout the branch was read out of, does not carry \u2014 so it may be the only copy, and nothing "
           "under it was removed";
  if (const auto* h = std::get_if<HoldsWork>(&reason))
    return h->what + " \u2014 so it may be the only copy, and nothing under it was removed";
  const auto& p = std::get<ProcessesInside>(reason);
  return text::join_with_count(p.processes) +
         " it left running are working inside it still, after being asked to stop and then ended, and unlinking "
         "files a process holds open frees none of them \u2014 so nothing under it was removed";
}

}  // namespace korvel::workspace
