#include "publish/landing_turn.hpp"

#include <system_error>

#include "git/refs.hpp"

namespace korvel::publish {

LandingTurn::LandingTurn(std::string key, merge_queue::QueueTicket ticket, std::filesystem::path checkout)
    : key_(std::move(key)), ticket_(std::move(ticket)), checkout_(std::move(checkout)) {
  // A status of a whole tree is mostly the file system's time: it runs beside the look at the
  // session's own work. Where no thread can be had, it is asked when its answer is wanted.
  try {
    dirty_ = std::async(std::launch::async, [at = checkout_] { return git::is_dirty_outside_submodules(at); });
  } catch (const std::system_error&) {
  }
}

LandingTurn::~LandingTurn() {
  if (dirty_.valid()) dirty_.wait();
}

Result<bool> LandingTurn::checkout_dirty() {
  if (!dirty_.valid()) return git::is_dirty_outside_submodules(checkout_);
  return dirty_.get();
}

Result<std::optional<LandingTurn>> take_landing_turn(const std::filesystem::path& publication_checkout,
                                                     const std::function<bool()>& cancelled) {
  auto common = git::git_common_dir(publication_checkout);
  if (!common.ok()) return std::optional<LandingTurn>();
  std::string key = "git:" + common->string();
  KORVEL_TRY_ASSIGN(merge_queue::QueueTicket ticket, merge_queue::with_ticket(key, cancelled));
  return std::optional<LandingTurn>(std::in_place, std::move(key), std::move(ticket), publication_checkout);
}

}  // namespace korvel::publish
