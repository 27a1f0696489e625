#pragma once
// A registered checkout of "github.com/octo/demo" whose origin address git reaches as a local
// bare repository, the gh double holding the same bare repository as the host's branches, and
// pull requests set up per test. Commands run through the built program.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/json.hpp"
#include "registry/store.hpp"
#include "support/fixtures.hpp"
#include "support/gh_double.hpp"
#include "support/scoped_env.hpp"

namespace korvel::test_support {

class StandingsWorld : public ::testing::Test {
 protected:
  static constexpr const char* kOrigin = "https://github.com/octo/demo.git";
  static constexpr const char* kIdentity = "github.com/octo/demo";

  void SetUp() override {
    namespace fs = std::filesystem;
    bare = dir.path() / "origin.git";
    git(dir.path(), {"init", "-q", "--bare", "-b", "main", bare.string()});
    git(dir.path(), {"clone", "-q", bare.string(), "work"});
    work = fs::canonical(dir.path() / "work");
    write_file(work / "README", "hello\n");
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", "initial"});
    git(work, {"push", "-q", "origin", "main"});
    git(work, {"remote", "set-head", "origin", "main"});
    git(work, {"remote", "set-url", "origin", kOrigin});
    write_file(home.path() / "gitconfig", "[url \"" + bare.string() + "\"]\n\tinsteadOf = " + kOrigin + "\n");

    fs::path gizmo = dir.path() / "gizmo";
    fs::create_directories(gizmo);
    git(gizmo, {"init", "-q", "-b", "main"});
    write_file(gizmo / "README", "private\n");
    git(gizmo, {"add", "-A"});
    git(gizmo, {"commit", "-q", "-m", "init"});

    ScopedEnv home_env("KORVEL_HOME", home.path().string());
    ASSERT_TRUE(registry::update([&](registry::Registry& r) -> Result<void> {
                  r.identities[kIdentity] = registry::Identity{kOrigin, "<no-op>"};
                  r.identities[kIdentity].visibility = registry::Visibility::Public;
                  r.checkouts["demo"] = registry::Checkout{work.string(), kIdentity};
                  r.identities["github.com/acme/gizmo"] =
                      registry::Identity{"https://github.com/acme/gizmo.git", "<no-op>"};
                  r.identities["github.com/acme/gizmo"].visibility = registry::Visibility::Private;
                  r.checkouts["gizmo"] = registry::Checkout{fs::canonical(gizmo).string(), "github.com/acme/gizmo"};
                  return ok();
                }).ok());
    gh.set("user", records::Value("octocat"));
    gh.set_repo_visibility("octo/demo", "public");
    gh.hosted("octo/demo").set("origin", records::Value(bare.string()));
    gh.hosted("octo/demo").set("pulls", records::Value::array());
    gh.save();

    for (const auto& [k, v] : hermetic_git_env()) env[k] = v;
    for (const auto& [k, v] : gh.env()) env[k] = v;
    env["KORVEL_HOME"] = home.path().string();
    env["GIT_CONFIG_GLOBAL"] = (home.path() / "gitconfig").string();
    env["KORVEL_BOUNDARY_DIAGNOSTICS"] = std::nullopt;
    env["KORVEL_LOCK_TIMEOUT_SECONDS"] = "20";
  }

  CmdResult korvel(std::vector<std::string> args) const {
    args.insert(args.begin(), KORVEL_BINARY);
    return run(args, {}, env);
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

  static std::string rev(const std::filesystem::path& repo, const std::string& name) {
    auto r = git_result(repo, {"rev-parse", "--verify", "-q", name});
    std::string s = r.exit_code == 0 ? r.out : std::string();
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  TempDir home{"korvel-home"};
  TempDir dir{"korvel-standings"};
  GhDouble gh;
  std::filesystem::path bare, work;
  std::map<std::string, std::optional<std::string>> env;
};

}  // namespace korvel::test_support
