#pragma once
// Bringing the registered checkout the command runs in level with its origin: a fetch, then a
// fast-forward of the branch it already has checked out; every other situation is refused.

#include <optional>
#include <string>

#include "error/error.hpp"

namespace korvel::sync {

struct SyncOutcome {
  std::string identity;
  std::string branch;
  std::string checkout;
  std::string before;
  std::string after;
  // The origin's commit of the branch as fetched; the branch may be ahead of it.
  std::string origin;
  friend bool operator==(const SyncOutcome&, const SyncOutcome&) = default;
};

Result<SyncOutcome> sync_checkout(const std::optional<std::string>& branch);

}  // namespace korvel::sync
