/*
 * Reads the event streams afresh on each call and searches their summaries, discarding the strings
 * that reading gathers in dropped.
 */
#include "standings/stream_head_records.hpp"

#include <vector>

#include "status/streams.hpp"

namespace korvel::standings {

Result<std::optional<std::string>> read_head_records(std::string_view url) {
  std::vector<std::string> dropped;
  KORVEL_TRY_ASSIGN(auto listing, status::read_event_streams(dropped));
  return publish::read_head_records(url, listing.summaries);
}

}  // namespace korvel::standings
