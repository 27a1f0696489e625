#pragma once
// A host over the gh double: the repository "octo/demo", a home for artifacts, and the
// check-source setting cleared.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/github_host.hpp"
#include "records/json.hpp"
#include "support/fixtures.hpp"
#include "support/gh_double.hpp"
#include "support/scoped_env.hpp"
#include "text/quote.hpp"

namespace korvel::testing {

using Calls = std::vector<std::vector<std::string>>;

inline records::Value json(const std::string& text) {
  auto v = records::parse_json(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : records::Value();
}

class HostWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("KORVEL_HOME", home.path().string());
    env.set("KORVEL_CHECK_SOURCE", std::nullopt);
    gh.set_repo_visibility("octo/demo", "public");
    repo().set("auto_merge_allowed", records::Value(true));
    gh.save();
    auto opened = host::open_host("octo/demo");
    ASSERT_TRUE(opened.ok()) << opened.error().fmt();
    host = std::move(opened).value();
  }
  records::Value& repo() { return gh.hosted("octo/demo"); }
  // Adds a pull request (JSON object with at least "number").
  void add_pull(const std::string& pull) {
    records::Value& pulls = repo().find("pulls") ? *repo().find("pulls") : repo().set("pulls", records::Value::array());
    pulls.push(json(pull));
    gh.save();
  }
  host::ChangeRequest change(const std::string& number = "7", const std::string& base = "main") {
    return host::ChangeRequest{number, *url::parse("https://github.com/octo/demo/pull/" + number), "abc123", base};
  }

  test_support::GhDouble gh;
  test_support::TempDir home{"korvel-home"};
  test_support::ScopedEnv env;
  std::unique_ptr<host::RemoteHost> host;
};

}  // namespace korvel::testing
