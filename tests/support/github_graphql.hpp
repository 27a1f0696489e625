#pragma once
// A stand-in for `gh api graphql` in unit tests: it records each call's words and the query
// document read from the file the call names, and answers through a test's responder.

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host/review/github/gh_api.hpp"
#include "records/json.hpp"

namespace korvel::testing {

struct GraphqlCall {
  std::vector<std::string> words;         // the query file's word reads "query=@FILE"
  std::string document;                   // what the query file held during the call
  std::map<std::string, std::string> vars;  // every "-f"/"-F" word after the query, split at "="
};

inline records::Value parse_json_or_fail(std::string_view text) {
  auto v = records::parse_json(text);
  EXPECT_TRUE(v.ok()) << text.substr(0, 300);
  return v.ok() ? *v : records::Value();
}

// The "cN: pullRequest(number: M)" aliases of a standings document, in order.
inline std::vector<std::pair<std::size_t, std::uint64_t>> aliases_of(const std::string& document) {
  std::vector<std::pair<std::size_t, std::uint64_t>> out;
  static const std::regex alias(R"(c(\d+): pullRequest\(number: (\d+)\))");
  for (auto it = std::sregex_iterator(document.begin(), document.end(), alias); it != std::sregex_iterator(); ++it) {
    out.emplace_back(std::stoul((*it)[1]), std::stoull((*it)[2]));
  }
  return out;
}

inline std::string read_test_data(const std::string& relative) {
  std::ifstream in(std::string(KORVEL_TEST_DATA_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in.good()) << relative;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class ScriptedGraphql {
 public:
  using Responder = std::function<Result<records::Value>(const GraphqlCall&)>;
  explicit ScriptedGraphql(Responder responder) : responder_(std::move(responder)) {}

  std::vector<GraphqlCall> calls;

  host::review::github::GhJson fn() {
    return [this](const std::vector<std::string>& words) -> Result<records::Value> {
      GraphqlCall call;
      call.words = words;
      for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        const std::string& w = words[i + 1];
        if (words[i] == "-F" && w.rfind("query=@", 0) == 0) {
          std::ifstream in(w.substr(7), std::ios::binary);
          EXPECT_TRUE(in.good()) << "the query file is readable during the call";
          std::ostringstream s;
          s << in.rdbuf();
          call.document = s.str();
          call.words[i + 1] = "query=@FILE";
          ++i;
        } else if (words[i] == "-f" || words[i] == "-F") {
          const auto eq = w.find('=');
          call.vars[w.substr(0, eq)] = eq == std::string::npos ? "" : w.substr(eq + 1);
          ++i;
        }
      }
      calls.push_back(call);
      return responder_(calls.back());
    };
  }

 private:
  Responder responder_;
};

}  // namespace korvel::testing
