#pragma once
// A session over a real repository: the execution checkout with a bare origin, a run clone of
// the origin with its worktree on the session branch, and the home directory in a scratch place.

#include <filesystem>
#include <string>

#include "../git/git_env.hpp"
#include "stream/stream.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"
#include "workspace/session_record.hpp"

namespace korvel::vcs_test {

namespace fs = std::filesystem;
using test_support::git;
using test_support::git_result;
using test_support::read_file;
using test_support::write_file;

struct SessionFixture {
  test_support::TempDir home{"korvel-home"};
  test_support::ScopedEnv env;
  test_support::RepoFixture repo;
  fs::path clone;
  workspace::Record record;

  explicit SessionFixture(const std::string& branch = "feature/x") {
    git_test::hermetic_process_env();
    env.set("KORVEL_HOME", home.path().string());
    clone = repo.dir.path() / "clone";
    git(repo.dir.path(), {"clone", "-q", repo.origin.string(), clone.string()});
    git(clone, {"checkout", "-q", "-b", branch});
    record.token = "s-0123456789ab";
    record.identity = "local/work";
    record.branch = branch;
    record.base = "main";
    record.worktree = clone;
    record.clone = clone;
    record.run_root = repo.dir.path();
    record.execution_checkout = repo.work;
    record.publication_checkout = repo.work;
  }

  std::string commit_in_clone(const std::string& file, const std::string& content, const std::string& message) {
    write_file(clone / file, content);
    git(clone, {"add", "-A"});
    git(clone, {"commit", "-q", "-m", message});
    return rev(clone, "HEAD");
  }

  static std::string rev(const fs::path& dir, const std::string& revision) {
    return test_support::rev_of(dir, revision);
  }

  std::string journal() const {
    auto p = home.path() / "streams" / (record.token + ".ndjson");
    return fs::exists(p) ? read_file(p) : std::string();
  }
};

}  // namespace korvel::vcs_test
