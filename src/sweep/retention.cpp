#include "sweep/retention.hpp"

#include "text/quote.hpp"
#include "text/text.hpp"

namespace korvel::sweep {

std::string branch_list_text(const std::vector<std::string>& branches) {
  std::string out;
  for (const auto& b : branches) {
    if (!out.empty()) out += ", ";
    out += text::quoted(b);
  }
  return out;
}

std::string retention_reason_text(const RetentionReason& reason) {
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
  const auto& p = std::get<ProcessesInside>(reason);
  return text::join_with_count(p.processes) +
         " it left running are working inside it still, after being asked to stop and then ended, and unlinking "
         "files a process holds open frees none of them \u2014 so nothing under it was removed";
}

}  // namespace korvel::sweep
