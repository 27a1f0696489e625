/*
 * Builds the GraphQL answers a review read gets, from nothing more than a list of threads and a
 * few counts. A test fills in the PagedPr fields, then answer() looks at the flags among the
 * call's variables, adds the connections they ask for, and lets page() cut the wanted window out
 * of generated items. Nothing is recorded between calls: progress lives in the cursors the reader
 * sends back.
 */
#pragma once
// A pull request's review feedback served page by page the way GitHub pages it, for the
// review-read tests: threads 50 at a time, 50 comments of a thread at a time, 100
// conversation comments and 50 reviews a page. Cursors are the count of items already served.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "records/json.hpp"
#include "support/github_graphql.hpp"

namespace korvel::host::review::github::test {

using records::Value;

struct PagedThread {
  std::string id;
  int comments = 1;
};

struct PagedPr {
  std::string url = "https://github.com/octo/demo/pull/7";
  std::vector<PagedThread> threads;
  int conversation = 0;
  int reviews = 0;
  std::uint64_t cost = 1;

  // The id goes into the JSON text unescaped, so it must hold no quote or backslash. Doubled
  // braces are fmt's escape for a literal brace.
  static Value comment(const std::string& id) {
    return testing::parse_json_or_fail(fmt::format(
        R"({{"id":"{}","databaseId":1,"author":{{"login":"ann"}},"body":"b","url":"https://github.com/octo/demo/pull/7#{}",)"
        R"("createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z","lastEditedAt":null,"replyTo":null}})",
        id, id));
  }

  // An absent cursor means the first page. One that is present must start with a number, since
  // std::stoul throws otherwise.
  static std::size_t start_of(const std::map<std::string, std::string>& vars, const char* name) {
    const auto it = vars.find(name);
    return it == vars.end() ? 0 : std::stoul(it->second);
  }

  template <class Item>
  static Value page(std::size_t start, std::size_t total, std::size_t size, Item item) {
    Value nodes = Value::array();
    // With 120 items and size 50, start 100 gives end 120: 20 nodes, no next page and cursor 120.
    // A start at or past the total gives no nodes and a null cursor.
    const std::size_t end = std::min(total, start + size);
    for (std::size_t k = start; k < end; ++k) nodes.push(item(k));
    Value info = Value::object();
    info.set("hasNextPage", end < total);
    info.set("endCursor", end > start ? Value(std::to_string(end)) : Value());
    Value c = Value::object();
    c.set("pageInfo", info);
    c.set("nodes", nodes);
    return c;
  }

  Value thread_comments(const PagedThread& t, std::size_t start) const {
    return page(start, static_cast<std::size_t>(t.comments), 50,
                [&](std::size_t k) { return comment(fmt::format("{}-c{}", t.id, k)); });
  }

  // All four flags must be present, because at() throws on a missing key.
  Value answer(const testing::GraphqlCall& call) const {
    const auto& v = call.vars;
    Value pr = Value::object();
    pr.set("url", url);
    if (v.at("threads") == "true") {
      pr.set("reviewThreads", page(start_of(v, "threadsAfter"), threads.size(), 50, [&](std::size_t k) {
        Value t = Value::object();
        t.set("id", threads[k].id);
        t.set("isResolved", false);
        t.set("isOutdated", false);
        t.set("path", "a.cpp");
        t.set("line", 3);
        // The listing holds at most the first 50 comments of a thread. A thread of 51 reports a
        // next page with cursor 50, and its last comment comes from the inThread branch below.
        t.set("comments", thread_comments(threads[k], 0));
        return t;
      }));
    }
    if (v.at("conversation") == "true") {
      pr.set("comments", page(start_of(v, "conversationAfter"), static_cast<std::size_t>(conversation), 100,
                              [&](std::size_t k) { return comment(fmt::format("IC-{}", k)); }));
    }
    if (v.at("reviews") == "true") {
      pr.set("reviews", page(start_of(v, "reviewsAfter"), static_cast<std::size_t>(reviews), 50, [&](std::size_t k) {
        Value r = comment(fmt::format("PRR-{}", k));
        r.set("state", "APPROVED");
        return r;
      }));
    }
    Value data = Value::object();
    Value rate = Value::object();
    rate.set("cost", cost);
    data.set("rateLimit", rate);
    Value repo = Value::object();
    repo.set("pullRequest", pr);
    data.set("repository", repo);
    if (v.at("inThread") == "true") {
      for (const auto& t : threads) {
        // An id that matches no thread leaves the thread member out of data.
        if (t.id != v.at("thread")) continue;
        Value node = Value::object();
        node.set("id", t.id);
        node.set("comments", thread_comments(t, start_of(v, "threadCommentsAfter")));
        data.set("thread", node);
      }
    }
    Value answer = Value::object();
    answer.set("data", data);
    return answer;
  }

  // The same answer as a pull request node of a standings answer with the review selection.
  Value first_page_node() const {
    testing::GraphqlCall call;
    call.vars = {{"threads", "true"}, {"conversation", "true"}, {"reviews", "true"}, {"inThread", "false"}};
    Value a = answer(call);
    return *a.find("data")->find("repository")->find("pullRequest");
  }
};

}  // namespace korvel::host::review::github::test
