#pragma once
// A whole host for the program, used only through the built binary: a home directory, two
// hosted repositories that git reaches as local bare origins (the public "octo/demo" and the
// private "acme/quillwort", whose name is a private term), a checkout of each, and the gh double
// as their host. The roads register the checkouts themselves.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/json.hpp"
#include "support/fixtures.hpp"
#include "support/gh_double.hpp"
#include "system/work_ledger.hpp"

namespace korvel::system_test {

using test_support::CmdResult;
using test_support::git;
using test_support::write_file;

inline constexpr const char* kPublicSlug = "octo/demo";
inline constexpr const char* kPrivateSlug = "acme/quillwort";
inline constexpr const char* kPrivateTerm = "quillwort";

// Standard output less its last newline.
inline std::string chomp(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

inline records::Value json_of(const CmdResult& r) {
  auto v = records::parse_json(r.out);
  EXPECT_TRUE(v.ok()) << "not JSON: " << r.out << r.err;
  return v.ok() ? *v : records::Value();
}

inline std::string str(const records::Value& v, std::initializer_list<const char*> path) {
  const records::Value* at = &v;
  for (const char* key : path) {
    at = at->is_object() ? at->find(key) : nullptr;
    if (!at) return {};
  }
  return at->is_string() ? at->as_string() : records::to_compact(*at);
}

class SystemWorld {
 public:
  struct Hosted {
    std::string slug;
    fs::path origin;    // the bare repository git reaches
    fs::path checkout;  // the user's own checkout, its origin the GitHub URL
    std::string url() const { return "https://github.com/" + slug + ".git"; }
  };

  SystemWorld() {
    pub = make_hosted(kPublicSlug, "demo");
    priv = make_hosted(kPrivateSlug, "quillwort");
    std::string config;
    for (const Hosted* h : {&pub, &priv})
      config += "[url \"" + h->origin.string() + "\"]\n\tinsteadOf = " + h->url() + "\n";
    write_file(root.path() / "gitconfig", config);

    gh.set("user", records::Value("octocat"));
    gh.set_repo_visibility(kPublicSlug, "public");
    gh.set_repo_visibility(kPrivateSlug, "private");
    gh.hosted(kPublicSlug).set("origin", records::Value(pub.origin.string()));
    gh.hosted(kPrivateSlug).set("origin", records::Value(priv.origin.string()));
    gh.save();

    for (const auto& [k, v] : test_support::hermetic_git_env()) env[k] = v;
    for (const auto& [k, v] : gh.env()) env[k] = v;
    env["KORVEL_HOME"] = home().string();
    env["HOME"] = home().string();
    env["GIT_CONFIG_GLOBAL"] = (root.path() / "gitconfig").string();
    for (const char* unset : {"KORVEL_POOL", "KORVEL_OVERFLOW", "KORVEL_BRANCH_PREFIX", "KORVEL_BOUNDARY_DIAGNOSTICS",
                              "KORVEL_CHECK_SOURCE", "KORVEL_GIT_TIMEOUT", "KORVEL_GIT_HOOK_TIMEOUT"})
      env[unset] = std::nullopt;
    env["KORVEL_LOCK_TIMEOUT_SECONDS"] = "20";
    env["KORVEL_CHECKS_TIMEOUT_SECONDS"] = "5";
    env["KORVEL_CHECKS_POLL_SECONDS"] = "0.1";
    env["KORVEL_DRAFT_CHECKS_GRACE_SECONDS"] = "0.1";
  }

  fs::path home() const { return root.path() / "home"; }

  // Each command is an agent's one-off command line: the process that asked for a session has
  // ended by the next command.
  CmdResult korvel(std::vector<std::string> args, const std::string& input = {}) const {
    args.insert(args.begin(), KORVEL_BINARY);
    return test_support::run_from_a_passing_shell(args, root.path(), env, input);
  }
  // A command that must succeed with nothing on standard error; its standard output.
  std::string answer(const std::vector<std::string>& args) const {
    CmdResult r = korvel(args);
    EXPECT_EQ(r.exit_code, 0) << join(args) << "\n" << r.err;
    EXPECT_EQ(r.err, "") << join(args);
    return r.out;
  }

  // `register` of both checkouts, then `rules apply` of a base file whose rule for the public
  // repository carries `public_settings` (members of a YAML flow mapping).
  void register_and_apply_rules(const std::string& public_settings) {
    // The checkouts' own remotes are rewritten to the bare origins, so the GitHub URL is named.
    for (const Hosted* h : {&pub, &priv}) {
      CmdResult r = korvel({"register", h->checkout.string(), "--origin", h->url()});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, "github.com/" + h->slug + "\n  alias: " + h->checkout.filename().string() +
                           "\n  publication: change-open (from the default)\n  approvals: required (from the default)\n"
                           "  gate: <no-op>\n  merge-path coverage: the host's required checks\n");
      EXPECT_EQ(r.err, "");
    }
    write_file(root.path() / "rules.yml",
               "version: 4\ndefault: {publication: change-open, approvals: required}\nrules:\n"
               "  - {match: {owner: octo, name: demo}, " + public_settings + "}\n");
    EXPECT_EQ(answer({"rules", "apply", "--base", (root.path() / "rules.yml").string()}),
              "installed: the rules composed from 1 file(s) are at " + (home() / "rules.yml").string() + "\n");
  }

  // `session open` on the public checkout; the session answer.
  records::Value open_session(const Hosted& h) const {
    CmdResult r = korvel({"session", "open", h.checkout.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json_of(r);
  }

  // Writes `file` in a worktree and commits everything there; the new tip.
  static std::string commit_in(const fs::path& worktree, const std::string& file, const std::string& text,
                               const std::string& message) {
    write_file(worktree / file, text);
    git(worktree, {"add", "-A"});
    git(worktree, {"commit", "-q", "-m", message});
    return rev(worktree, "HEAD");
  }

  // The commit a name resolves to in `repo`, or "" when it names none.
  static std::string rev(const fs::path& repo, const std::string& name) {
    return first_line(git_quiet(repo, {"rev-parse", "--verify", "-q", name + "^{commit}"}));
  }

  // The session record's state ("open" or "closed").
  std::string session_state(const std::string& token) const {
    auto v = records::parse_json(test_support::read_file(home() / "sessions" / (token + ".json")));
    return v.ok() ? str(*v, {"state"}) : std::string();
  }

  records::Value pull(const Hosted& h, std::uint64_t number) {
    gh.reload();
    return gh.pull(h.slug, number);
  }

  WorkLedger ledger() const { return WorkLedger(root.path(), {{pub.origin}, {priv.origin}}); }

  static std::string join(const std::vector<std::string>& words) {
    std::string s = "korvel";
    for (const auto& w : words) s += " " + w;
    return s;
  }

  test_support::TempDir root{"korvel-system"};
  test_support::GhDouble gh;
  Hosted pub, priv;
  std::map<std::string, std::optional<std::string>> env;

 private:
  Hosted make_hosted(const std::string& slug, const std::string& name) {
    Hosted h;
    h.slug = slug;
    h.origin = root.path() / "origins" / (name + ".git");
    fs::create_directories(h.origin.parent_path());
    git(root.path(), {"init", "-q", "--bare", "-b", "main", h.origin.string()});
    git(root.path(), {"clone", "-q", h.origin.string(), name});
    h.checkout = fs::canonical(root.path() / name);
    write_file(h.checkout / "README.md", "# " + name + "\n");
    git(h.checkout, {"add", "-A"});
    git(h.checkout, {"commit", "-q", "-m", "initial"});
    git(h.checkout, {"push", "-q", "origin", "main"});
    git(h.checkout, {"remote", "set-head", "origin", "main"});
    git(h.checkout, {"remote", "set-url", "origin", h.url()});
    return h;
  }
};

}  // namespace korvel::system_test
