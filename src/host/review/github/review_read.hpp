#pragma once
// All the review feedback of one pull request, read page by page from GitHub's GraphQL API
// until GitHub says nothing more follows, then filtered by an optional read marker.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "host/review/github/gh_api.hpp"
#include "host/review/github/read_marker.hpp"

namespace korvel::host::review::github {

// The one document every request of the paged read sends.
extern const std::string_view kReviewDocument;

struct PageCursor {
  std::optional<std::string> after;  // the end cursor of the last page read
  bool more = true;
  friend bool operator==(const PageCursor&, const PageCursor&) = default;
};

// Reads a connection's "pageInfo". `sent` is the cursor as the request carried it: a page that
// says more follow and hands back the very cursor it was asked from would be asked for again
// and again, so it is refused.
Result<PageCursor> read_page_info(const Value& connection, const PageCursor& sent);

// Appends "-f" and "{variable}={cursor}" when there is a cursor.
void append_cursor(std::vector<std::string>& words, std::string_view variable, const std::optional<std::string>& cursor);

// The whole review of pull request `number_text` of `slug`, and what changed since `marker`.
Result<ChangeComments> read_review_pages(const GhJson& gh, std::string_view slug, std::string_view number_text,
                                         const std::optional<std::string>& marker);

}  // namespace korvel::host::review::github
