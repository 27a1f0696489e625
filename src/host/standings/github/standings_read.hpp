#pragma once
// Where change requests stand, read through GitHub's GraphQL API in batches: each pull request
// under an alias with its status-check rollup, the repository's rulesets and protection rules
// once, in the first query, and what every query cost.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "host/review/github/gh_api.hpp"
#include "host/review/github/read_marker.hpp"
#include "host/standings/github/declarations.hpp"
#include "host/standings/github/rollup.hpp"
#include "records/json.hpp"
#include "url/url.hpp"

namespace korvel::host::standings::github {

using host::review::github::GhJson;
using host::review::github::ReadCost;

struct StandingOpen {
  friend bool operator==(const StandingOpen&, const StandingOpen&) = default;
};
struct StandingClosed {
  bool base_deleted = false;
  friend bool operator==(const StandingClosed&, const StandingClosed&) = default;
};
struct StandingMerged {
  std::string into;
  std::string commit;
  bool landing = false;  // merged into the call's root base
  std::optional<std::string> merged_at;
  friend bool operator==(const StandingMerged&, const StandingMerged&) = default;
};
using StandingState = std::variant<StandingOpen, StandingClosed, StandingMerged>;

// Where one pull request stands. The checks verdict is judged from `checks` against
// `required` by the publishing rules.
struct ChangeStanding {
  url::Url url;
  std::string body;
  std::string base;
  std::string head_branch;
  std::string head;  // never empty
  bool draft = false;
  StandingState state;
  std::vector<HostCheck> checks;
  RequiredChecks required;
  // Checks the rollup holds beyond those in `checks`, when its pages could not all be read: a
  // verdict over an incomplete rollup is never a pass.
  std::uint64_t unread = 0;
  friend bool operator==(const ChangeStanding&, const ChangeStanding&) = default;
};

struct StandingsAnswer {
  std::vector<ChangeStanding> standings;
  ReadCost cost;
};

inline constexpr std::size_t kStandingsBatch = 50;

// The query document for these pull requests (aliases c0, c1, … in this query), with the
// first page of review feedback when `review` and the repository's declarations when
// `declarations`.
std::string standings_document(const std::vector<std::uint64_t>& numbers, bool review, bool declarations);

struct QueryAnswer {
  Value data;
  std::uint32_t cost = 0;
};
// Runs the query for at most one batch and gives its "data" and what GitHub charged.
Result<QueryAnswer> query_pull_requests(const GhJson& gh, std::string_view slug, const std::vector<std::uint64_t>& numbers,
                                        bool review, bool declarations);
// The node at "/repository/c{position}", or "GitHub holds no pull request {number} in {slug}".
Result<const Value*> pull_request_node(const Value& data, std::size_t position, std::uint64_t number, std::string_view slug);
// The text at a key, or "GitHub answered about pull request {number} without its {key}".
Result<std::string> pull_request_text(const Value& node, std::uint64_t number, std::string_view key);
Result<ChangeStanding> read_change_standing(const Value& node, std::string_view root_base, std::uint64_t number,
                                            RepositoryDeclarations& declarations);

// The document asking for one later page of a pull request's rollup contexts.
std::string rollup_page_document();
// Reads the rollup pages after the first one the node holds, appending their checks to the
// standing; a read that stops short (the head moved, the cursor does not advance, too many
// pages) leaves the count it did not read in `unread`. Adds what the queries cost.
Result<void> read_rest_of_rollup(const GhJson& gh, std::string_view slug, const Value& node, std::uint64_t number,
                                 ChangeStanding& standing, ReadCost& cost);

// The standing of each change request (pull request numbers as text), in the order given.
Result<StandingsAnswer> read_standings(const GhJson& gh, std::string_view slug, std::string_view root_base,
                                       const std::vector<std::string>& change_requests);

}  // namespace korvel::host::standings::github
