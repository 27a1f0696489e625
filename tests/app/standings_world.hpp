#pragma once
// The command world of "github.com/octo/demo" (with the private gizmo beside it), the gh double
// holding the bare origin as the host's branches, and pull requests set up per test.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/json.hpp"
#include "support/command_world.hpp"

namespace korvel::test_support {

class StandingsWorld : public CommandWorld {
 protected:
  static constexpr const char* kOrigin = "https://github.com/octo/demo.git";
  static constexpr const char* kIdentity = "github.com/octo/demo";

  void SetUp() override {
    build_world({.slug = "octo/demo", .alias = "demo", .private_repository = true, .hosted_origin = true,
                 .user = "octocat"});
  }

  // A branch off main with one commit, pushed to the origin; its tip.
  std::string pushed_branch(const std::string& name, const std::string& file, const std::string& text) {
    git(work, {"checkout", "-q", "-b", name, "main"});
    write_file(work / file, text);
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", "feat: " + file});
    // Straight to the bare repository: the origin's address is only rewritten for korvel's git.
    git(work, {"push", "-q", bare.string(), name});
    git(work, {"checkout", "-q", "main"});
    return rev(work, name);
  }

  // Adds a pull request; `fields` overrides the defaults (open, ready, head "topic" into "main").
  void add_pull(std::uint64_t number, const std::map<std::string, records::Value>& fields = {}) {
    records::Value p = records::Value::object();
    p.set("number", records::Value(static_cast<unsigned long long>(number)));
    p.set("head", records::Value("topic"));
    p.set("base", records::Value("main"));
    p.set("title", records::Value("t"));
    p.set("body", records::Value("b"));
    p.set("draft", records::Value(false));
    p.set("state", records::Value("OPEN"));
    p.set("head_oid", records::Value("abc" + std::to_string(number)));
    for (const auto& [k, v] : fields) p.set(k, v);
    records::Value& pulls = gh.hosted("octo/demo");
    records::Value list = pulls.find("pulls") ? *pulls.find("pulls") : records::Value::array();
    list.push(std::move(p));
    pulls.set("pulls", std::move(list));
    gh.save();
  }

  std::string url(std::uint64_t number) const {
    return "https://github.com/octo/demo/pull/" + std::to_string(number);
  }

  // Every event of a stream, parsed; none when the stream does not exist.
  std::vector<records::Value> events(const std::string& stream) const {
    std::vector<records::Value> out;
    const auto file = home.path() / "streams" / (stream + ".ndjson");
    if (!std::filesystem::exists(file)) return out;
    const std::string text = read_file(file);
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      auto v = records::parse_json(text.substr(at, nl - at));
      EXPECT_TRUE(v.ok());
      if (v.ok()) out.push_back(*v);
      at = nl + 1;
    }
    return out;
  }

  // The gh calls that could change something on the host.
  std::vector<std::vector<std::string>> host_writes() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : gh.calls())
      for (const auto& w : call)
        if (w == "PATCH" || w == "POST") {
          out.push_back(call);
          break;
        }
    return out;
  }
};

}  // namespace korvel::test_support
