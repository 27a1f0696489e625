#pragma once
// A host for session tests through the built program: a scratch KORVEL_HOME, a checkout with a
// local bare origin registered in it, and the hermetic git environment.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/json.hpp"
#include "support/fixtures.hpp"

namespace korvel::test_support {

class SessionHost {
 public:
  SessionHost() {
    for (const auto& [k, v] : hermetic_git_env()) env[k] = v;
    env["KORVEL_HOME"] = home.path().string();
    env["HOME"] = home.path().string();
    env["KORVEL_GH"] = "/bin/false";  // nothing here may reach a remote host
    env["KORVEL_POOL"] = std::nullopt;
    env["KORVEL_OVERFLOW"] = std::nullopt;
    env["KORVEL_BRANCH_PREFIX"] = std::nullopt;
    env["KORVEL_LOCK_TIMEOUT_SECONDS"] = "20";
    work = std::filesystem::canonical(repo.work);
    auto r = korvel({"register", work.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }

  CmdResult korvel(std::vector<std::string> args) const {
    args.insert(args.begin(), KORVEL_BINARY);
    return run(args, {}, env);
  }

  // `session open --repo work` with more options; the parsed answer, failing the test on an error.
  records::Value open(std::vector<std::string> options = {}) const {
    std::vector<std::string> args{"session", "open", work.string()};
    args.insert(args.end(), options.begin(), options.end());
    CmdResult r = korvel(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto v = records::parse_json(r.out);
    EXPECT_TRUE(v.ok()) << r.out;
    return v.ok() ? *v : records::Value();
  }

  std::filesystem::path record_path(const std::string& token) const {
    return home.path() / "sessions" / (token + ".json");
  }
  records::Value record(const std::string& token) const {
    auto v = records::parse_json(read_file(record_path(token)));
    EXPECT_TRUE(v.ok()) << token;
    return v.ok() ? *v : records::Value();
  }
  // Every event of the session's stream, parsed.
  std::vector<records::Value> events(const std::string& token) const {
    std::vector<records::Value> out;
    std::string text = read_file(home.path() / "streams" / (token + ".ndjson"));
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

  std::string git_out(const std::filesystem::path& dir, const std::vector<std::string>& args) const {
    return test_support::git_line(dir, args);
  }

  // `topic` on the origin with one file, landed on its main by a squash as a host lands it; the
  // checkout keeps no copy of the branch.
  void land_topic_by_squash(const std::string& file, const std::string& content) const {
    git(work, {"switch", "-q", "-c", "topic"});
    write_file(work / file, content);
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", "feat: topic"});
    git(work, {"push", "-q", "origin", "topic"});
    git(work, {"switch", "-q", "main"});
    git(work, {"merge", "-q", "--squash", "topic"});
    git(work, {"commit", "-q", "-m", "feat: topic (#1)"});
    git(work, {"push", "-q", "origin", "main"});
    git(work, {"branch", "-q", "-D", "topic"});
  }

  TempDir home{"korvel-home"};
  RepoFixture repo;
  std::filesystem::path work;
  std::map<std::string, std::optional<std::string>> env;
};

inline std::string str(const records::Value& v, const char* key) {
  const records::Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

}  // namespace korvel::test_support
