#include "sweep/retention.hpp"

#include "text/quote.hpp"
#include "text/text.hpp"

namespace korvel::sweep {

namespace {
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

std::string branch_list_text(const std::vector<std::string>& branches) {
  std::string out;
  for (const auto& b : branches) {
    if (!out.empty()) out += ", ";
    out += text::quoted(b);
  }
  return out;
}

std::string retention_reason_text(const RetentionReason& reason) {
  return std::visit(
      Overloaded{
          [](const LeaseHeld&) -> std::string {
            return "a live session holds its occupancy lease; nothing was removed and nothing was terminated";
          },
          [](const NotWritable&) -> std::string {
            return "this host cannot show it may remove it: something it holds, or the directory it sits in, did not "
                   "answer that this user may write into it \u2014 so removing it belongs to whoever can, and nothing "
                   "under it was touched";
          },
          [](const CloneUnreadable&) -> std::string {
            return "nothing here could ask its clone which of its branches the origin already has, and a workspace "
                   "that may hold the only copy of somebody's work is kept";
          },
          [](const OnlyCopy& r) -> std::string {
            return "its clone holds work on " + branch_list_text(r.branches) + " that no origin has and that " +
                   r.checkout.string() +
                   ", the checkout the branch was read out of, does not carry \u2014 so it may be the only copy, and "
                   "nothing under it was removed";
          },
          [](const ProcessesInside& r) -> std::string {
            return text::join_with_count(r.processes) +
                   " it left running are working inside it still, after being asked to stop and then ended, and "
                   "unlinking files a process holds open frees none of them \u2014 so nothing under it was removed";
          },
      },
      reason);
}

}  // namespace korvel::sweep
