/*
 * Reads the standing and feedback of many pull requests, asking for a whole batch in one query.
 * All numbers are parsed before the first query, so a bad one costs no request. Each batch's nodes
 * then become one standing and one review apiece, in request order, while the ruleset declarations
 * taken from the first batch serve the later ones too. Feedback that overflows its first page is
 * read again through read_review_pages. A failure at any step ends the read without a partial
 * answer.
 */
#include "host/review/github/batched_read.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "host/review/github/change_number.hpp"
#include "host/review/github/review_read.hpp"

namespace korvel::host::review::github {
namespace {

namespace sg = host::standings::github;

Error invalid(std::string text) { return Error::InvalidInput(std::move(text)); }

const Value* member(const Value& node, std::string_view name) { return node.is_object() ? node.find(name) : nullptr; }

// The first page of one pull request's feedback, taken from the standings answer. Gives false
// when the feedback runs past that page (the review is incomplete).
Result<bool> first_page(const Value& node, RawReview& raw) {
  if (const std::string* url = text_at(node, {"url"})) raw.url = *url;
  const Value* threads = member(node, "reviewThreads");
  if (!threads) return invalid("GitHub answered the review read without its reviewThreads");
  KORVEL_TRY_ASSIGN(const records::Array* thread_nodes, connection_nodes(*threads));
  for (const Value& t : *thread_nodes) {
    const Value* comments = member(t, "comments");
    if (!comments) return invalid("GitHub reported a review thread without its comments");
    KORVEL_TRY_ASSIGN(const PageCursor paging, read_page_info(*comments, PageCursor{}));
    // By now raw may already hold earlier threads. On false it is half filled, and the caller must
    // discard it rather than summarize it.
    if (paging.more) return false;
    KORVEL_TRY_ASSIGN(ReviewThread thread, read_thread(t, *comments));
    raw.threads.push_back(std::move(thread));
  }
  const Value* conversation = member(node, "comments");
  if (!conversation) return invalid("GitHub answered the review read without its comments");
  KORVEL_TRY_ASSIGN(const records::Array* comment_nodes, connection_nodes(*conversation));
  for (const Value& c : *comment_nodes) {
    KORVEL_TRY_ASSIGN(ReviewComment comment, read_comment(c));
    raw.conversation.push_back(std::move(comment));
  }
  KORVEL_TRY_ASSIGN(const Value* reviews, reviews_of(node));
  KORVEL_TRY_ASSIGN(const records::Array* review_nodes, connection_nodes(*reviews));
  for (const Value& r : *review_nodes) {
    KORVEL_TRY_ASSIGN(HostReview review, read_review(r));
    raw.reviews.push_back(std::move(review));
  }
  // These three are checked after their nodes were read, so once every thread has proved complete,
  // a malformed node on this page is an error even when more pages follow.
  for (const Value* connection : {threads, conversation, reviews}) {
    KORVEL_TRY_ASSIGN(const PageCursor paging, read_page_info(*connection, PageCursor{}));
    if (paging.more) return false;
  }
  return true;
}

}  // namespace

Result<ReviewAnswer> read_review(const GhJson& gh, std::string_view slug, std::string_view root_base,
                                 const std::vector<ReviewRequest>& requests) {
  std::vector<std::uint64_t> numbers;
  for (const ReviewRequest& r : requests) {
    KORVEL_TRY_ASSIGN(const std::uint64_t n, parse_change_number(r.number));
    numbers.push_back(n);
  }
  ReviewAnswer answer;
  sg::RepositoryDeclarations declarations;
  for (std::size_t start = 0; start < numbers.size(); start += kReviewBatch) {
    const std::size_t end = std::min(numbers.size(), start + kReviewBatch);
    // 320 requests make the ranges 0 to 150, 150 to 300 and 300 to 320, each end excluded.
    const std::vector<std::uint64_t> batch(numbers.begin() + static_cast<std::ptrdiff_t>(start),
                                           numbers.begin() + static_cast<std::ptrdiff_t>(end));
    const bool first = start == 0;
    KORVEL_TRY_ASSIGN(const sg::QueryAnswer query, sg::query_pull_requests(gh, slug, batch, true, first));
    answer.cost.graphql_points = saturating_add(answer.cost.graphql_points, query.cost);
    if (first) KORVEL_TRY(sg::read_rulesets(query.data, declarations));
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // i counts within the batch and start + i within all requests: in the second batch, i = 2
      // belongs to requests[152].
      const ReviewRequest& request = requests[start + i];
      KORVEL_TRY_ASSIGN(const Value* node, sg::pull_request_node(query.data, i, batch[i], slug));
      KORVEL_TRY_ASSIGN(sg::ChangeStanding standing, sg::read_change_standing(*node, root_base, batch[i], declarations));
      // Completes the standing in place, so it has to come before the move into the answer.
      KORVEL_TRY(sg::read_rest_of_rollup(gh, slug, *node, batch[i], standing, answer.cost));
      answer.standings.push_back(std::move(standing));
      RawReview raw;
      KORVEL_TRY_ASSIGN(const bool complete, first_page(*node, raw));
      if (complete) {
        KORVEL_TRY_ASSIGN(ChangeComments review,
                          summarize(raw, request.marker, fmt::format("pull request {} of {}", batch[i], slug)));
        answer.reviews.push_back(std::move(review));
      } else {
        KORVEL_TRY_ASSIGN(ChangeComments review, read_review_pages(gh, slug, request.number, request.marker));
        // The second read is paid for on top of the batch query, so its points join the total.
        answer.cost.graphql_points = saturating_add(answer.cost.graphql_points, review.cost.graphql_points);
        answer.reviews.push_back(std::move(review));
      }
    }
  }
  return answer;
}

}  // namespace korvel::host::review::github
