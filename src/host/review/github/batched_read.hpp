#pragma once
// Standings and review feedback of several change requests together: up to 150 pull requests
// per query, each with its first page of feedback; only a pull request whose feedback
// overflows that page is read again page by page.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "host/review/github/gh_api.hpp"
#include "host/review/github/read_marker.hpp"
#include "host/standings/github/standings_read.hpp"

namespace korvel::host::review::github {

inline constexpr std::size_t kReviewBatch = 150;

// One change request asked about: its pull request number as text and an optional read marker.
struct ReviewRequest {
  std::string number;
  std::optional<std::string> marker;
};

struct ReviewAnswer {
  std::vector<host::standings::github::ChangeStanding> standings;  // one per request, in order
  std::vector<ChangeComments> reviews;                        // one per request, in order
  ReadCost cost;
};

Result<ReviewAnswer> read_review(const GhJson& gh, std::string_view slug, std::string_view root_base,
                                 const std::vector<ReviewRequest>& requests);

}  // namespace korvel::host::review::github
