#pragma once
// A registered checkout of a GitHub repository whose origin address git reaches as a local bare
// repository (through a url.insteadOf in the home's git configuration), the gh double as the
// host, and the environment the built program runs in. Commands run through the binary.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/fixtures.hpp"
#include "support/gh_double.hpp"
#include "support/scoped_env.hpp"
#include "workspace/session_record.hpp"

namespace korvel::test_support {

struct WorldOptions {
  std::string slug = "o/n";  // the identity is "github.com/{slug}"
  std::string alias = "n";
  // Also registers the private "github.com/acme/gizmo" (alias "gizmo"), whose name is a private term.
  bool private_repository = false;
  // The double keeps the repository's branches in the bare origin, and its pull list starts empty.
  bool hosted_origin = false;
  std::optional<std::string> user{};  // the double's login
};

// The world itself, for a test that lays out one world after another.
struct HostedWorld {
  // Lays the world out; KORVEL_HOME stays set in this process for the world's life.
  void build_world(const WorldOptions& options = {});

  // Check waits short enough for a test: a five-second limit, polled each second, a one-second
  // grace for a draft's checks.
  void quick_checks();

  // The public o/n with its hosted origin, octocat signed in, and the private acme/gizmo checkout
  // (dir/gizmo) declaring the term "café": the world the boundary's tests publish in.
  void build_boundary_world();

  CmdResult korvel(std::vector<std::string> args) const;
  // The first `korvel ...` command a text prints between back quotes; empty when it prints none.
  static std::string printed_command(const std::string& text);
  // Runs a printed command line as a person pastes it into a shell, with the built program as
  // `korvel`, in `cwd` (the home when empty).
  CmdResult run_as_printed(const std::string& command_line, const std::filesystem::path& cwd = {}) const;
  // A session laid out as the program lays one out: a clone of the origin under runs/{token} of the
  // home (its origin the hosted address), `branch` in a worktree beside it cut from origin/main.
  // The record is returned, not stored.
  workspace::Record session_clone(const std::string& token, const std::string& branch, const std::string& base);
  // session_clone on main whose worktree carries one commit of its own ("{branch}.txt"), stored
  // as open and owned by this process.
  workspace::Record stored_session(const std::string& token, const std::string& branch);
  // The home's rules file with `policy` (a YAML flow mapping) as the default and no rules.
  void write_rules(const std::string& policy) const;
  // The commit a name points at in repo, or "" when it names none.
  static std::string rev(const std::filesystem::path& repo, const std::string& name);

  // Starts the built program with `args` in a process group of its own, and waits (generously)
  // until `reached` answers true or the program ends; kill_and_wait() on the child then ends it
  // with everything it started.
  platform::Child started_until(std::vector<std::string> args, const std::function<bool()>& reached) const;
  // started_until the host has been asked `asked` (a call beginning with it, with `prefix`), which
  // the double holds unanswered once.
  platform::Child started_until_asked(std::vector<std::string> args, const std::vector<std::string>& asked,
                                      bool prefix = false);
  // A git first on PATH that, the first time its arguments (" $* ") match the shell pattern
  // `pattern` and that git has gone through, leaves the file `reached` and hangs while the process
  // that ran it lives, so that the command can be killed just after that git.
  void git_hangs_after(const std::string& pattern, const std::filesystem::path& reached);
  // The number the host gives the next pull request opened.
  std::string next_pull_number();
  // The pull requests the host holds whose head is `branch`.
  int pulls_of(const std::string& branch);
  // The one pull request the host holds whose head is `branch` (null when it holds none).
  records::Value pull_of(const std::string& branch);
  // The subjects of the commits the origin's main gained since `before`, oldest first.
  std::vector<std::string> landed_since(const std::string& before) const;

  TempDir home{"korvel-home"};
  TempDir dir{"korvel-world"};
  GhDouble gh;
  std::filesystem::path bare, work;
  std::string origin_url;  // "https://github.com/{slug}.git"
  std::string identity;    // "github.com/{slug}"
  std::string alias;
  std::map<std::string, std::optional<std::string>> env;
  ScopedEnv scoped;
};

// One world for the life of a test.
class CommandWorld : public ::testing::Test, public HostedWorld {};

}  // namespace korvel::test_support
