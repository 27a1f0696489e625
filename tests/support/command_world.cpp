#include "support/command_world.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>

#include "records/json.hpp"
#include "registry/store.hpp"
#include "workspace/liveness.hpp"
#include "workspace/session_store.hpp"

namespace korvel::test_support {

namespace fs = std::filesystem;

void HostedWorld::build_world(const WorldOptions& options) {
  origin_url = "https://github.com/" + options.slug + ".git";
  identity = "github.com/" + options.slug;
  alias = options.alias;
  bare = dir.path() / "origin.git";
  git(dir.path(), {"init", "-q", "--bare", "-b", "main", bare.string()});
  git(dir.path(), {"clone", "-q", bare.string(), "work"});
  work = fs::canonical(dir.path() / "work");
  write_file(work / "README", "hello\n");
  git(work, {"add", "-A"});
  git(work, {"commit", "-q", "-m", "initial"});
  git(work, {"push", "-q", "origin", "main"});
  git(work, {"remote", "set-head", "origin", "main"});
  git(work, {"remote", "set-url", "origin", origin_url});
  write_file(home.path() / "gitconfig", "[url \"" + bare.string() + "\"]\n\tinsteadOf = " + origin_url + "\n");

  fs::path gizmo = dir.path() / "gizmo";
  if (options.private_repository) {
    fs::create_directories(gizmo);
    git(gizmo, {"init", "-q", "-b", "main"});
    write_file(gizmo / "README", "private\n");
    git(gizmo, {"add", "-A"});
    git(gizmo, {"commit", "-q", "-m", "init"});
  }

  scoped.set("KORVEL_HOME", home.path().string());
  ASSERT_TRUE(registry::update([&](registry::Registry& r) -> Result<void> {
                r.identities[identity] = registry::Identity{origin_url, "<no-op>"};
                r.identities[identity].visibility = registry::Visibility::Public;
                r.checkouts[options.alias] = registry::Checkout{work.string(), identity};
                if (options.private_repository) {
                  r.identities["github.com/acme/gizmo"] =
                      registry::Identity{"https://github.com/acme/gizmo.git", "<no-op>"};
                  r.identities["github.com/acme/gizmo"].visibility = registry::Visibility::Private;
                  r.checkouts["gizmo"] = registry::Checkout{fs::canonical(gizmo).string(), "github.com/acme/gizmo"};
                }
                return ok();
              }).ok());
  if (options.user) gh.set("user", records::Value(*options.user));
  gh.set_repo_visibility(options.slug, "public");
  if (options.hosted_origin) {
    gh.hosted(options.slug).set("origin", records::Value(bare.string()));
    gh.hosted(options.slug).set("pulls", records::Value::array());
    gh.save();
  }

  for (const auto& [k, v] : hermetic_git_env()) env[k] = v;
  for (const auto& [k, v] : gh.env()) env[k] = v;
  env["KORVEL_HOME"] = home.path().string();
  env["GIT_CONFIG_GLOBAL"] = (home.path() / "gitconfig").string();
  env["KORVEL_BOUNDARY_DIAGNOSTICS"] = std::nullopt;
  env["KORVEL_CHECK_SOURCE"] = std::nullopt;
  env["KORVEL_LOCK_TIMEOUT_SECONDS"] = "20";
}

workspace::Record HostedWorld::session_clone(const std::string& token, const std::string& branch,
                                              const std::string& base) {
  workspace::Record record;
  record.token = token;
  record.identity = identity;
  record.alias = alias;
  record.branch = branch;
  record.base = base;
  record.run_root = home.path() / "runs" / token;
  record.clone = record.run_root / "clone";
  record.worktree = record.run_root / "worktree";
  record.execution_checkout = work;
  record.publication_checkout = work;
  record.owner_pid = static_cast<std::uint32_t>(::getpid());
  fs::create_directories(record.run_root);
  git(record.run_root, {"clone", "-q", bare.string(), "clone"});
  git(record.clone, {"remote", "set-url", "origin", origin_url});
  git(record.clone, {"worktree", "add", "-q", "-b", branch, record.worktree.string(), "origin/main"});
  return record;
}

workspace::Record HostedWorld::stored_session(const std::string& token, const std::string& branch) {
  workspace::Record record = session_clone(token, branch, "main");
  write_file(record.worktree / (branch + ".txt"), branch + "\n");
  git(record.worktree, {"add", "-A"});
  git(record.worktree, {"commit", "-q", "-m", "feat: " + branch});
  record.owner_started = workspace::process_start_time(record.owner_pid);
  EXPECT_TRUE(workspace::store_session_record(record).ok());
  return record;
}

void HostedWorld::write_rules(const std::string& policy) const {
  write_file(home.path() / "rules.yml", "version: 4\ndefault: " + policy + "\nrules: []\n");
}

void HostedWorld::quick_checks() {
  env["KORVEL_CHECKS_TIMEOUT_SECONDS"] = "5";
  env["KORVEL_CHECKS_POLL_SECONDS"] = "1";
  env["KORVEL_DRAFT_CHECKS_GRACE_SECONDS"] = "1";
}

void HostedWorld::build_boundary_world() {
  build_world({.private_repository = true, .hosted_origin = true, .user = "octocat"});
  quick_checks();
  const fs::path gizmo = dir.path() / "gizmo";
  write_file(gizmo / "private-terms.toml", "schema_version = 1\nterms = [\"café\"]\n");
  git(gizmo, {"add", "-A"});
  git(gizmo, {"commit", "-q", "-m", "declare terms"});
}

CmdResult HostedWorld::korvel(std::vector<std::string> args) const {
  args.insert(args.begin(), KORVEL_BINARY);
  return run(args, {}, env);
}

std::string HostedWorld::printed_command(const std::string& text) {
  const auto open = text.find("`korvel ");
  if (open == std::string::npos) return {};
  const auto close = text.find('`', open + 1);
  if (close == std::string::npos) return {};
  return text.substr(open + 1, close - open - 1);
}

CmdResult HostedWorld::run_as_printed(const std::string& command_line, const fs::path& cwd) const {
  auto all = env;
  const char* path = std::getenv("PATH");
  all["PATH"] = fs::path(KORVEL_BINARY).parent_path().string() + ":" + (path ? path : "/usr/bin:/bin");
  return run({"sh", "-c", command_line}, cwd.empty() ? home.path() : cwd, all);
}

std::string HostedWorld::rev(const fs::path& repo, const std::string& name) { return rev_of(repo, name); }

platform::Child HostedWorld::started_until(std::vector<std::string> args,
                                           const std::function<bool()>& reached) const {
  args.insert(args.begin(), KORVEL_BINARY);
  platform::ProcessSpec spec;
  spec.argv = args;
  spec.env_overrides = env;
  spec.own_process_group = true;
  auto child = platform::spawn(spec);
  EXPECT_TRUE(child.ok()) << child.error().fmt();
  if (!child.ok()) return platform::Child();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool got = false;
  while (!got && std::chrono::steady_clock::now() < until && !child->wait_for(std::chrono::milliseconds(20)))
    got = reached();
  EXPECT_TRUE(got) << "the command never reached the point the test stops it at";
  return std::move(*child);
}

platform::Child HostedWorld::started_until_asked(std::vector<std::string> args, const std::vector<std::string>& asked,
                                                 bool prefix) {
  gh.script(asked, 0, "", "", 120, prefix);
  gh.reload();
  gh.state().find("script")->as_array().back().set("times", records::Value(1));
  gh.save();
  // Only calls made after this one started count.
  const std::size_t earlier = gh.calls().size();
  return started_until(std::move(args), [&] {
    const auto calls = gh.calls();
    for (std::size_t i = earlier; i < calls.size(); ++i)
      if (calls[i] == asked ||
          (prefix && calls[i].size() >= asked.size() && std::equal(asked.begin(), asked.end(), calls[i].begin())))
        return true;
    return false;
  });
}

void HostedWorld::git_hangs_after(const std::string& pattern, const fs::path& reached) {
  const std::string git_path = real_git();
  // Once only, and the wait ends with the process that ran git.
  const std::string mark = "'" + reached.string() + "'";
  git_first_on_path(dir.path() / "bin",
                    "#!/bin/sh\nif [ ! -e " + mark + " ]; then\n  case \" $* \" in\n    " + pattern + ")\n      '" +
                        git_path + "' \"$@\" || exit $?\n      touch " + mark +
                        "\n      n=0\n      while kill -0 $PPID 2>/dev/null && [ $n -lt 1200 ]; do sleep 0.1; "
                        "n=$((n+1)); done\n      exit 0 ;;\n  esac\nfi\nexec '" + git_path + "' \"$@\"\n",
                    env);
}

std::string HostedWorld::next_pull_number() {
  gh.reload();
  long long next = 1;
  records::Value& repo = gh.hosted("o/n");
  auto number = [](const records::Value& v) { return std::stoll(records::to_compact(v)); };
  for (const records::Value& pull : repo.find("pulls")->as_array())
    next = std::max(next, number(*pull.find("number")) + 1);
  if (const records::Value* n = repo.find("next_number")) next = std::max(next, number(*n));
  return std::to_string(next);
}

namespace {

bool headed_by(const records::Value& pull, const std::string& branch) {
  const records::Value* head = pull.find("head");
  return head && head->is_string() && head->as_string() == branch;
}

}  // namespace

int HostedWorld::pulls_of(const std::string& branch) {
  gh.reload();
  int n = 0;
  for (const records::Value& pull : gh.hosted("o/n").find("pulls")->as_array())
    if (headed_by(pull, branch)) ++n;
  return n;
}

records::Value HostedWorld::pull_of(const std::string& branch) {
  gh.reload();
  for (const records::Value& pull : gh.hosted("o/n").find("pulls")->as_array())
    if (headed_by(pull, branch)) return pull;
  return records::Value();
}

std::vector<std::string> HostedWorld::landed_since(const std::string& before) const {
  std::istringstream lines(git(bare, {"log", "--reverse", "--format=%s", before + "..refs/heads/main"}));
  std::vector<std::string> out;
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

}  // namespace korvel::test_support
