#pragma once
// The events and artifact cat commands: print a session's event stream (optionally through a
// filter, optionally following it until the session closes) and print one stored artifact.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "error/error.hpp"

namespace korvel::app {

struct EventsRequest {
  std::string token;
  bool follow = false;
  std::optional<std::string> filter;
};

// Answers whether the session is done (its record closed, or its state cannot be read).
using SessionDone = std::function<bool()>;

// Reads and checks the filter, then prints the stream's records as stored, one per line; with
// follow, polls every 100 milliseconds until a pass that began with the session done.
Result<std::uint8_t> print_events(const EventsRequest& request, const SessionDone& session_done, std::FILE* out);

// Writes the artifact's text exactly as stored; on a terminal, made printable first.
Result<std::uint8_t> print_artifact(const std::string& id, std::FILE* out);

}  // namespace korvel::app
