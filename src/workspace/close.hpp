#pragma once
// Closing a session: keep its work, give back the place it worked in, record session-closed in
// its stream and store its record closed. Refused while another process removes or resets the
// run root, and (through the settlement) while its clone holds work found nowhere else.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "records/json.hpp"
#include "stream/stream.hpp"
#include "workspace/session_record.hpp"

namespace korvel::workspace {

// A clone git cannot read while the session's work is on record as landed.
struct LandedUnreadableClone {
  std::string landed_commit;
  std::string failure;
};

// The two steps close hands to the places code; tests put their own in.
struct CloseSteps {
  // Keeps the work, carries the branch and gives the place back, adding its members to the payload.
  std::function<Result<void>(const Record&, stream::EventStream&, records::Value& payload)> settle;
  // Asked only after the settlement failed.
  std::function<std::optional<LandedUnreadableClone>(const Record&)> unreadable_clone;
};

const CloseSteps& program_close_steps();

// The closed record as stored.
Result<Record> close_session(std::string_view token, const CloseSteps& steps);

// "run:" and the run root as text: the lock that keeps removers and resetters of a run root away.
std::string run_lock_name(const std::filesystem::path& run_root);
// "publish:" and the token: held, exclusively, by the one process that publishes a session.
std::string publication_lock_name(std::string_view token);

}  // namespace korvel::workspace
