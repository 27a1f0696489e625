#include "host/standings/github/standings_read.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "host/answer_text.hpp"
#include "host/review/github/change_number.hpp"
#include "text/quote.hpp"

namespace korvel::host::standings::github {
namespace {

using host::review::github::at;
using host::review::github::ascii_upper;
using host::review::github::text_at;

Error invalid(std::string text) { return Error::InvalidInput(std::move(text)); }

constexpr std::string_view kHead =
    "query($owner: String!, $name: String!) { rateLimit { cost } repository(owner: $owner, name: $name) {";
constexpr std::string_view kDeclarations =
    "defaultBranchRef { name } rulesets(first: 25, includeParents: true) { pageInfo { hasNextPage } nodes { target "
    "enforcement conditions { refName { include exclude } } rules(first: 25) { pageInfo { hasNextPage } nodes { type "
    "parameters { ... on RequiredStatusChecksParameters { requiredStatusChecks { context } } } } } } } "
    "branchProtectionRules(first: 100) { pageInfo { hasNextPage } nodes { databaseId pattern "
    "requiredStatusCheckContexts } }";
constexpr std::string_view kFields =
    "url number state isDraft body baseRefName headRefName headRefOid mergedAt mergeCommit { oid } baseRef { name }";
constexpr std::string_view kRollupHead =
    "headRef { target { ... on Commit { statusCheckRollup { contexts(first: 100) { totalCount pageInfo { hasNextPage "
    "endCursor } nodes { __typename ... on CheckRun { "
    "name status conclusion startedAt completedAt detailsUrl isRequired(pullRequestNumber: ";
constexpr std::string_view kRollupMiddle = ") } ... on StatusContext { context state targetUrl createdAt isRequired(pullRequestNumber: ";
constexpr std::string_view kRollupTail = ") } } } } } } }";
// A later page of one pull request's rollup, asked with the cursor the page before ended at; the
// head commit comes back with it so that a page of another commit is never taken for this one.
constexpr std::string_view kRollupPage =
    "query($owner: String!, $name: String!, $number: Int!, $after: String!) { rateLimit { cost } repository(owner: "
    "$owner, name: $name) { pullRequest(number: $number) { headRef { target { ... on Commit { oid statusCheckRollup { "
    "contexts(first: 100, after: $after) { totalCount pageInfo { hasNextPage endCursor } nodes { __typename ... on "
    "CheckRun { name status conclusion startedAt completedAt detailsUrl isRequired(pullRequestNumber: $number) } ... "
    "on StatusContext { context state targetUrl createdAt isRequired(pullRequestNumber: $number) } } } } } } } } } }";
// Past this many later pages the rest is counted as not read rather than asked for.
constexpr std::size_t kRollupPagesAtMost = 50;

struct RollupPaging {
  bool more = false;
  std::string cursor;
  std::optional<std::uint64_t> total;
};

// The paging facts of a rollup's contexts connection; a connection without them has no more.
RollupPaging rollup_paging(const Value* contexts) {
  RollupPaging out;
  if (!contexts || !contexts->is_object()) return out;
  if (const Value* total = contexts->find("totalCount"); total && total->is_uint() && total->as_uint() <= UINT64_MAX)
    out.total = static_cast<std::uint64_t>(total->as_uint());
  const Value* more = at(*contexts, {"pageInfo", "hasNextPage"});
  out.more = more && more->is_bool() && more->as_bool();
  if (const std::string* cursor = text_at(*contexts, {"pageInfo", "endCursor"})) out.cursor = *cursor;
  return out;
}

constexpr std::string_view kReviewSelection =
    "reviewThreads(first: 50) { pageInfo { hasNextPage endCursor } nodes { id isResolved isOutdated path line "
    "comments(first: 50) { pageInfo { hasNextPage endCursor } nodes { ...ThreadComment } } } } comments(first: 100) { "
    "pageInfo { hasNextPage endCursor } nodes { id databaseId author { login } body url createdAt updatedAt "
    "lastEditedAt } } reviews(first: 50) { pageInfo { hasNextPage endCursor } nodes { id databaseId author { login } "
    "state body url createdAt updatedAt lastEditedAt } }";
constexpr std::string_view kThreadCommentFragment =
    "fragment ThreadComment on PullRequestReviewComment { id databaseId author { login } body url createdAt updatedAt "
    "lastEditedAt replyTo { id databaseId } }";

}  // namespace

std::string standings_document(const std::vector<std::uint64_t>& numbers, bool review, bool declarations) {
  std::string doc(kHead);
  if (declarations) {
    doc += ' ';
    doc += kDeclarations;
  }
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    fmt::format_to(std::back_inserter(doc), " c{}: pullRequest(number: {}) {{ {} {}{}{}{}{}", i, numbers[i], kFields,
                   kRollupHead, numbers[i], kRollupMiddle, numbers[i], kRollupTail);
    if (review) {
      doc += ' ';
      doc += kReviewSelection;
    }
    doc += " }";
  }
  doc += " } }";
  if (review) {
    doc += ' ';
    doc += kThreadCommentFragment;
  }
  return doc;
}

Result<QueryAnswer> query_pull_requests(const GhJson& gh, std::string_view slug, const std::vector<std::uint64_t>& numbers,
                                        bool review, bool declarations) {
  KORVEL_TRY_ASSIGN(const host::review::github::Slug parts, host::review::github::split_slug(slug));
  KORVEL_TRY_ASSIGN(Value answer, host::review::github::run_graphql(gh, standings_document(numbers, review, declarations),
                                                              {"-f", "owner=" + parts.owner, "-f", "name=" + parts.name}));
  Value* data = answer.is_object() ? answer.find("data") : nullptr;
  if (!data) {
    return invalid(fmt::format("GitHub answered the standings read with no data: {}", host::compact_answer(answer)));
  }
  const std::optional<std::uint32_t> cost = host::review::github::cost_of(at(*data, {"rateLimit", "cost"}));
  if (!cost) return invalid("GitHub answered the standings read without what it charged for it");
  return QueryAnswer{std::move(*data), *cost};
}

Result<const Value*> pull_request_node(const Value& data, std::size_t position, std::uint64_t number, std::string_view slug) {
  const Value* node = at(data, {"repository", fmt::format("c{}", position)});
  if (!node || node->is_null()) return invalid(fmt::format("GitHub holds no pull request {} in {}", number, slug));
  return node;
}

Result<std::string> pull_request_text(const Value& node, std::uint64_t number, std::string_view key) {
  const std::string* t = text_at(node, {key});
  if (!t) return invalid(fmt::format("GitHub answered about pull request {} without its {}", number, key));
  return *t;
}

Result<ChangeStanding> read_change_standing(const Value& node, std::string_view root_base, std::uint64_t number,
                                            RepositoryDeclarations& declarations) {
  KORVEL_TRY_ASSIGN(const std::string url_text, pull_request_text(node, number, "url"));
  url::ParseResult parsed = url::parse(url_text);
  if (!parsed) {
    return invalid(fmt::format("GitHub answered pull request {}'s URL as {}, which is not one: {}", number,
                               text::quoted(url_text), parsed.reason()));
  }
  KORVEL_TRY_ASSIGN(std::string base, pull_request_text(node, number, "baseRefName"));
  KORVEL_TRY_ASSIGN(std::string head, pull_request_text(node, number, "headRefOid"));
  if (head.empty()) {
    return invalid(fmt::format("GitHub answered about pull request {} without the commit its head is at", number));
  }
  const Value* draft = node.find("isDraft");
  if (!draft || !draft->is_bool()) {
    return invalid(fmt::format("GitHub answered about pull request {} without saying whether it is a draft", number));
  }
  const Value* base_ref = node.find("baseRef");
  const bool base_gone = !base_ref || base_ref->is_null();

  KORVEL_TRY_ASSIGN(const std::string state_text, pull_request_text(node, number, "state"));
  const std::string state = ascii_upper(state_text);
  StandingState standing_state;
  if (state == "OPEN") {
    standing_state = StandingOpen{};
  } else if (state == "CLOSED") {
    standing_state = StandingClosed{base_gone};
  } else if (state == "MERGED") {
    const std::string* commit = text_at(node, {"mergeCommit", "oid"});
    if (!commit || commit->empty()) {
      return invalid(fmt::format("GitHub reports pull request {} merged without naming the commit it merged as", number));
    }
    standing_state = StandingMerged{base, *commit, base == root_base, moment_field(node, "mergedAt")};
  } else {
    return invalid(fmt::format("GitHub reports pull request {} as {}, which is none of OPEN, MERGED or CLOSED", number,
                               text::quoted(state)));
  }

  RequiredChecks required =
      base_gone ? RequiredChecks::unreadable(fmt::format(
                      "{} is gone from the origin, so what a merge into it requires cannot be read", text::quoted(base)))
                : required_checks_for_base(declarations, base);
  KORVEL_TRY_ASSIGN(std::vector<HostCheck> checks, rollup_checks(node, number, head));
  KORVEL_TRY_ASSIGN(std::string body, pull_request_text(node, number, "body"));
  KORVEL_TRY_ASSIGN(std::string head_branch, pull_request_text(node, number, "headRefName"));
  return ChangeStanding{std::move(parsed).value(), std::move(body), std::move(base), std::move(head_branch),
                        std::move(head), draft->as_bool(), std::move(standing_state), std::move(checks),
                        std::move(required)};
}

std::string rollup_page_document() { return std::string(kRollupPage); }

Result<void> read_rest_of_rollup(const GhJson& gh, std::string_view slug, const Value& node, std::uint64_t number,
                                 ChangeStanding& standing, ReadCost& cost) {
  RollupPaging paging = rollup_paging(at(node, {"headRef", "target", "statusCheckRollup", "contexts"}));
  auto stop_short = [&] {
    const std::uint64_t read = standing.checks.size();
    standing.unread = paging.total && *paging.total > read ? *paging.total - read : 1;
    return ok();
  };
  if (!paging.more) return ok();
  KORVEL_TRY_ASSIGN(const host::review::github::Slug parts, host::review::github::split_slug(slug));
  for (std::size_t pages = 0; paging.more; ++pages) {
    if (pages == kRollupPagesAtMost || paging.cursor.empty()) return stop_short();
    KORVEL_TRY_ASSIGN(Value answer, host::review::github::run_graphql(
                                        gh, kRollupPage,
                                        {"-f", "owner=" + parts.owner, "-f", "name=" + parts.name, "-F",
                                         fmt::format("number={}", number), "-f", "after=" + paging.cursor}));
    Value* data = answer.is_object() ? answer.find("data") : nullptr;
    if (!data) {
      return invalid(fmt::format("GitHub answered the check rollup read of pull request {} with no data: {}", number,
                                 host::compact_answer(answer)));
    }
    const std::optional<std::uint32_t> charged = host::review::github::cost_of(at(*data, {"rateLimit", "cost"}));
    if (!charged) return invalid("GitHub answered the check rollup read without what it charged for it");
    cost.graphql_points = host::review::github::saturating_add(cost.graphql_points, *charged);
    const Value* pull = at(*data, {"repository", "pullRequest"});
    if (!pull || pull->is_null()) return invalid(fmt::format("GitHub holds no pull request {} in {}", number, slug));
    // A head pushed since the first page has a rollup of its own: the rest of this one is gone.
    const std::string* oid = text_at(*pull, {"headRef", "target", "oid"});
    if (!oid || *oid != standing.head) return stop_short();
    KORVEL_TRY_ASSIGN(std::vector<HostCheck> more, rollup_checks(*pull, number, standing.head));
    const RollupPaging next = rollup_paging(at(*pull, {"headRef", "target", "statusCheckRollup", "contexts"}));
    for (HostCheck& check : more) standing.checks.push_back(std::move(check));
    if (next.total) paging.total = next.total;
    if (next.more && (more.empty() || next.cursor == paging.cursor)) {
      paging.more = true;
      return stop_short();
    }
    paging.more = next.more;
    paging.cursor = next.cursor;
  }
  return ok();
}

Result<StandingsAnswer> read_standings(const GhJson& gh, std::string_view slug, std::string_view root_base,
                                       const std::vector<std::string>& change_requests) {
  std::vector<std::uint64_t> numbers;
  for (const std::string& text : change_requests) {
    KORVEL_TRY_ASSIGN(const std::uint64_t n, host::review::github::parse_change_number(text));
    numbers.push_back(n);
  }
  StandingsAnswer answer;
  RepositoryDeclarations declarations;
  for (std::size_t start = 0; start < numbers.size(); start += kStandingsBatch) {
    const std::vector<std::uint64_t> batch(numbers.begin() + static_cast<std::ptrdiff_t>(start),
                                           numbers.begin() + static_cast<std::ptrdiff_t>(std::min(numbers.size(), start + kStandingsBatch)));
    const bool first = start == 0;
    KORVEL_TRY_ASSIGN(const QueryAnswer query, query_pull_requests(gh, slug, batch, false, first));
    answer.cost.graphql_points = host::review::github::saturating_add(answer.cost.graphql_points, query.cost);
    if (first) KORVEL_TRY(read_rulesets(query.data, declarations));
    for (std::size_t i = 0; i < batch.size(); ++i) {
      KORVEL_TRY_ASSIGN(const Value* node, pull_request_node(query.data, i, batch[i], slug));
      KORVEL_TRY_ASSIGN(ChangeStanding standing, read_change_standing(*node, root_base, batch[i], declarations));
      KORVEL_TRY(read_rest_of_rollup(gh, slug, *node, batch[i], standing, answer.cost));
      answer.standings.push_back(std::move(standing));
    }
  }
  return answer;
}

}  // namespace korvel::host::standings::github
