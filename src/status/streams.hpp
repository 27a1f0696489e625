#pragma once
// Every journal stream of the home directory, folded into its summary, in stream-name order.

#include <string>
#include <vector>

#include "error/error.hpp"
#include "status/summary.hpp"

namespace korvel::status {

struct StreamListing {
  std::vector<Recorded> summaries;  // ascending byte order of stream name
  bool incomplete = false;          // the directory, or an entry of it, could not be read
};

// Fails only when the home directory cannot be found; everything else becomes a warning.
Result<StreamListing> read_event_streams(std::vector<std::string>& warnings);

}  // namespace korvel::status
