#pragma once
// Values every host read shares, apart from the interface so that the review and standings
// reads can use them without the whole interface.

#include <cstdint>
#include <optional>
#include <string>

#include "url/url.hpp"

namespace korvel::host {

// GraphQL points and REST requests a host read spent; both stop at 4294967295.
struct ReadCost {
  std::uint32_t graphql_points = 0;
  std::uint32_t rest_requests = 0;
  // Adds with saturation.
  ReadCost& operator+=(const ReadCost& other);
  friend bool operator==(const ReadCost&, const ReadCost&) = default;
};

// One check, whichever source reported it; status and conclusion are lower case.
struct HostCheck {
  std::string name;
  std::string status;
  std::optional<std::string> conclusion;
  std::optional<std::string> commit;
  std::optional<url::Url> details_url;
  std::optional<std::string> started_at;    // as the host wrote it
  std::optional<std::string> completed_at;
  bool required = false;
  friend bool operator==(const HostCheck&, const HostCheck&) = default;
};

}  // namespace korvel::host
