#include "host/review/github/review_read.hpp"

#include <deque>
#include <utility>

#include <fmt/format.h>

#include "host/answer_text.hpp"
#include "host/review/github/change_number.hpp"

namespace korvel::host::review::github {

const std::string_view kReviewDocument =
    "query($owner: String!, $name: String!, $number: Int!, $threads: Boolean!, $threadsAfter: String, $conversation: "
    "Boolean!, $conversationAfter: String, $reviews: Boolean!, $reviewsAfter: String, $inThread: Boolean!, $thread: ID!, "
    "$threadCommentsAfter: String) { rateLimit { cost } repository(owner: $owner, name: $name) { pullRequest(number: "
    "$number) { url reviewThreads(first: 50, after: $threadsAfter) @include(if: $threads) { pageInfo { hasNextPage "
    "endCursor } nodes { id isResolved isOutdated path line comments(first: 50) { pageInfo { hasNextPage endCursor } "
    "nodes { ...ThreadComment } } } } comments(first: 100, after: $conversationAfter) @include(if: $conversation) { "
    "pageInfo { hasNextPage endCursor } nodes { id databaseId author { login } body url createdAt updatedAt "
    "lastEditedAt } } reviews(first: 50, after: $reviewsAfter) @include(if: $reviews) { pageInfo { hasNextPage "
    "endCursor } nodes { id databaseId author { login } state body url createdAt updatedAt lastEditedAt } } } } thread: "
    "node(id: $thread) @include(if: $inThread) { ... on PullRequestReviewThread { id comments(first: 50, after: "
    "$threadCommentsAfter) { pageInfo { hasNextPage endCursor } nodes { ...ThreadComment } } } } } fragment "
    "ThreadComment on PullRequestReviewComment { id databaseId author { login } body url createdAt updatedAt "
    "lastEditedAt replyTo { id databaseId } }";

namespace {

Error invalid(std::string text) { return Error::InvalidInput(std::move(text)); }

const char* flag(bool b) { return b ? "true" : "false"; }

// A thread whose comments need another page: its index among the collected threads and the
// cursor to ask from.
struct WaitingThread {
  std::size_t index = 0;
  std::optional<std::string> after;
};

struct PagedRead {
  const GhJson& gh;
  Slug slug;
  std::uint64_t number = 0;
  PageCursor threads, conversation, reviews;
  RawReview raw;
  std::deque<WaitingThread> queue;
  std::optional<WaitingThread> current;

  Result<const Value*> connection(const Value* pull_request, std::string_view member) const {
    const Value* c = pull_request && pull_request->is_object() ? pull_request->find(member) : nullptr;
    if (!c) return invalid(fmt::format("GitHub answered the review read without its {}", member));
    return c;
  }

  std::vector<std::string> request_words(bool ask_threads, bool ask_conversation, bool ask_reviews) const {
    std::vector<std::string> words = {
        "-f", "owner=" + slug.owner, "-f", "name=" + slug.name, "-F", fmt::format("number={}", number),
        "-F", fmt::format("threads={}", flag(ask_threads)), "-F", fmt::format("conversation={}", flag(ask_conversation)),
        "-F", fmt::format("reviews={}", flag(ask_reviews)), "-F", fmt::format("inThread={}", flag(current.has_value())),
        "-f", "thread=" + (current ? raw.threads[current->index].id : std::string("none")),
    };
    if (ask_threads) append_cursor(words, "threadsAfter", threads.after);
    if (ask_conversation) append_cursor(words, "conversationAfter", conversation.after);
    if (ask_reviews) append_cursor(words, "reviewsAfter", reviews.after);
    if (current) append_cursor(words, "threadCommentsAfter", current->after);
    return words;
  }

  Result<void> one_request() {
    const bool ask_threads = threads.more, ask_conversation = conversation.more, ask_reviews = reviews.more;
    KORVEL_TRY_ASSIGN(const Value answer,
                      run_graphql(gh, kReviewDocument, request_words(ask_threads, ask_conversation, ask_reviews)));
    const Value* data = answer.is_object() ? answer.find("data") : nullptr;
    if (!data) return invalid(fmt::format("GitHub answered the review read with no data: {}", host::compact_answer(answer)));
    const std::optional<std::uint32_t> cost = cost_of(at(*data, {"rateLimit", "cost"}));
    if (!cost) return invalid("GitHub answered a page of the review read without what it charged for it");
    raw.graphql_points = saturating_add(raw.graphql_points, *cost);
    const Value* pull_request = at(*data, {"repository", "pullRequest"});
    if (!pull_request) {
      return invalid(fmt::format("GitHub holds no pull request {} in {}/{}", number, slug.owner, slug.name));
    }
    if (const std::string* url = text_at(*pull_request, {"url"})) raw.url = *url;

    if (ask_threads) {
      KORVEL_TRY_ASSIGN(const Value* c, connection(pull_request, "reviewThreads"));
      KORVEL_TRY_ASSIGN(const records::Array* nodes, connection_nodes(*c));
      for (const Value& node : *nodes) {
        const Value* comments = node.is_object() ? node.find("comments") : nullptr;
        if (!comments) return invalid("GitHub reported a review thread without its comments");
        KORVEL_TRY_ASSIGN(ReviewThread thread, read_thread(node, *comments));
        KORVEL_TRY_ASSIGN(const PageCursor paging, read_page_info(*comments, PageCursor{}));
        raw.threads.push_back(std::move(thread));
        if (paging.more) queue.push_back({raw.threads.size() - 1, paging.after});
      }
      KORVEL_TRY_ASSIGN(threads, read_page_info(*c, threads));
    }
    if (ask_conversation) {
      KORVEL_TRY_ASSIGN(const Value* c, connection(pull_request, "comments"));
      KORVEL_TRY_ASSIGN(const records::Array* nodes, connection_nodes(*c));
      for (const Value& node : *nodes) {
        KORVEL_TRY_ASSIGN(ReviewComment comment, read_comment(node));
        raw.conversation.push_back(std::move(comment));
      }
      KORVEL_TRY_ASSIGN(conversation, read_page_info(*c, conversation));
    }
    if (ask_reviews) {
      KORVEL_TRY_ASSIGN(const Value* c, connection(pull_request, "reviews"));
      KORVEL_TRY_ASSIGN(const records::Array* nodes, connection_nodes(*c));
      for (const Value& node : *nodes) {
        KORVEL_TRY_ASSIGN(HostReview review, read_review(node));
        raw.reviews.push_back(std::move(review));
      }
      KORVEL_TRY_ASSIGN(reviews, read_page_info(*c, reviews));
    }
    if (current) {
      const Value* comments = at(*data, {"thread", "comments"});
      if (!comments) return invalid("GitHub answered a thread's next page without it");
      KORVEL_TRY_ASSIGN(const records::Array* nodes, connection_nodes(*comments));
      for (const Value& node : *nodes) {
        KORVEL_TRY_ASSIGN(ReviewComment comment, read_comment(node));
        raw.threads[current->index].comments.push_back(std::move(comment));
      }
      KORVEL_TRY_ASSIGN(const PageCursor paging, read_page_info(*comments, PageCursor{current->after, true}));
      if (paging.more) queue.push_front({current->index, paging.after});
    }
    return ok();
  }
};

}  // namespace

Result<PageCursor> read_page_info(const Value& connection, const PageCursor& sent) {
  const Value* more = at(connection, {"pageInfo", "hasNextPage"});
  if (!more || !more->is_bool()) return invalid("GitHub answered a page of the review read without saying whether another follows");
  PageCursor next;
  next.more = more->as_bool();
  if (const std::string* end = text_at(connection, {"pageInfo", "endCursor"})) next.after = *end;
  if (next.more && !next.after) {
    return invalid("GitHub said another page of the review read follows without saying where it starts");
  }
  if (next.more && sent.after && next.after == sent.after) {
    return invalid("GitHub said another page of the review read follows and pointed back at the page just read");
  }
  return next;
}

void append_cursor(std::vector<std::string>& words, std::string_view variable, const std::optional<std::string>& cursor) {
  if (!cursor) return;
  words.push_back("-f");
  words.push_back(fmt::format("{}={}", variable, *cursor));
}

Result<ChangeComments> read_review_pages(const GhJson& gh, std::string_view slug, std::string_view number_text,
                                         const std::optional<std::string>& marker) {
  KORVEL_TRY_ASSIGN(Slug parts, split_slug(slug));
  KORVEL_TRY_ASSIGN(const std::uint64_t number, parse_change_number(number_text));
  PagedRead read{gh, std::move(parts), number, {}, {}, {}, {}, {}, {}};
  while (read.threads.more || read.conversation.more || read.reviews.more || read.current) {
    KORVEL_TRY(read.one_request());
    read.current.reset();
    if (!read.queue.empty()) {
      read.current = read.queue.front();
      read.queue.pop_front();
    }
  }
  return summarize(read.raw, marker, fmt::format("pull request {} of {}", number, slug));
}

}  // namespace korvel::host::review::github
