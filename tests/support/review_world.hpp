#pragma once
// A change request with review feedback on the gh double: pull request 7 of the public
// repository "octo/demo", the login "octocat", and a registered private repository whose name
// ("gizmo") is a private term. Comments are GraphQL nodes as GitHub writes them.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "records/json.hpp"
#include "registry/store.hpp"
#include "support/fixtures.hpp"
#include "support/gh_double.hpp"
#include "support/github_ids.hpp"
#include "support/scoped_env.hpp"

namespace korvel::test_support {

inline std::string review_comment(const std::string& prefix, std::uint64_t id, const std::string& author,
                                  const std::string& body, const std::string& reply_to = "null") {
  std::string quoted_body;
  records::append_json_string(quoted_body, body);
  return R"({"id":")" + comment_node_id(prefix, id) + R"(","databaseId":)" + std::to_string(id) +
         R"(,"author":{"login":")" + author + R"("},"body":)" + quoted_body +
         R"(,"url":"https://github.com/octo/demo/pull/7#c)" + std::to_string(id) +
         R"(","createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z","lastEditedAt":null,"replyTo":)" +
         reply_to + "}";
}

// The replyTo member of a comment answering the thread comment with that database id.
inline std::string reply_to_node(std::uint64_t id) { return R"({"id":")" + comment_node_id("PRRC", id) + R"("})"; }

inline std::string review_thread(const std::string& id, const std::vector<std::string>& comments) {
  std::string list;
  for (const auto& c : comments) list += (list.empty() ? "" : ",") + c;
  return R"({"id":")" + id + R"(","isResolved":false,"isOutdated":false,"path":"src/a.cpp","line":3,"comments":[)" +
         list + "]}";
}

class ReviewWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("KORVEL_HOME", home.path().string());
    env.set("KORVEL_LOCK_TIMEOUT_SECONDS", "5");
    env.set("KORVEL_BOUNDARY_DIAGNOSTICS", std::nullopt);
    gh.set("user", records::Value("octocat"));
    gh.set_repo_visibility("octo/demo", "public");
    // The private repository's terms come from its checkout.
    const std::filesystem::path gizmo = home.path() / "gizmo";
    std::filesystem::create_directories(gizmo);
    git(gizmo, {"init", "-q", "-b", "main"});
    write_file(gizmo / "README", "gizmo\n");
    git(gizmo, {"add", "-A"});
    git(gizmo, {"commit", "-q", "-m", "init"});
    ASSERT_TRUE(registry::update([&](registry::Registry& r) -> Result<void> {
                  registry::Identity id;
                  id.origin = "https://github.com/acme/gizmo.git";
                  id.gate = "<no-op>";
                  id.visibility = registry::Visibility::Private;
                  r.identities["github.com/acme/gizmo"] = id;
                  r.checkouts["gizmo"] = registry::Checkout{std::filesystem::canonical(gizmo).string(), "github.com/acme/gizmo"};
                  return ok();
                }).ok());
    gh.save();
  }

  // Pull request 7 with these review threads and conversation comments (JSON node texts).
  void pull_with(const std::vector<std::string>& threads, const std::vector<std::string>& conversation = {}) {
    auto join = [](const std::vector<std::string>& v) {
      std::string s;
      for (const auto& e : v) s += (s.empty() ? "" : ",") + e;
      return s;
    };
    auto pull = records::parse_json(R"({"number":7,"head":"topic","base":"main","title":"t","body":"b","state":"OPEN",)"
                                    R"("head_oid":"abc7","threads":[)" +
                                    join(threads) + R"(],"comments":[)" + join(conversation) + "]}");
    ASSERT_TRUE(pull.ok());
    records::Value pulls = records::Value::array();
    pulls.push(*pull);
    gh.hosted("octo/demo").set("pulls", std::move(pulls));
    gh.save();
  }

  // The calls that posted something.
  std::vector<std::vector<std::string>> posts() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : gh.calls())
      for (const auto& w : call)
        if (w == "POST") {
          out.push_back(call);
          break;
        }
    return out;
  }

  GhDouble gh;
  TempDir home{"korvel-home"};
  ScopedEnv env;
  const std::string url = "https://github.com/octo/demo/pull/7";
};

}  // namespace korvel::test_support
