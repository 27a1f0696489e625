#pragma once
// A publication as the drive sees it: a local bare origin, the work clone that holds the
// branch (in a worktree of its own), and a publication checkout on main that is only ever
// fast-forwarded; a request filled for them, with the boundary stage answered here.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "publish/journal_lines.hpp"
#include "publish/request.hpp"
#include "stream/stream.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace korvel::test_support {

class PublicationWorld {
 public:
  PublicationWorld() {
    for (const auto& [k, v] : hermetic_git_env()) env_.set(k, v);
    env_.set("KORVEL_HOME", (dir.path() / "home").string());
    env_.set("KORVEL_LOCK_TIMEOUT_SECONDS", "10");
    origin = dir.path() / "origin.git";
    git(dir.path(), {"init", "-q", "--bare", "-b", "main", origin.string()});
    git(dir.path(), {"clone", "-q", origin.string(), "seed"});
    seed = dir.path() / "seed";
    commit_in(seed, "README.md", "hello\n", "initial");
    git(seed, {"push", "-q", "origin", "main"});
    run_root = dir.path() / "run";
    std::filesystem::create_directories(run_root);
    git(run_root, {"clone", "-q", origin.string(), "clone"});
    clone = run_root / "clone";
    worktree = run_root / "worktree";
    git(clone, {"worktree", "add", "-q", "-b", "feature", worktree.string(), "origin/main"});
    git(dir.path(), {"clone", "-q", origin.string(), "publication"});
    publication = dir.path() / "publication";
    stream = *stream::open("s-world");

    request.identity = "example.com/acme/tool";
    request.mode = records::MergePolicy::LocalDirect;
    request.checkouts.work = clone;
    request.checkouts.worktree = worktree;
    request.checkouts.execution = publication;
    request.checkouts.publication = publication;
    request.run_root = run_root;
    request.branch = "feature";
    request.change_base = publish::ChangeBase::named("main");
    request.stages.boundary = [this](const publish::PublicationRequest&, const std::string& base_ref,
                                     const std::optional<std::string>& title) -> Result<void> {
      boundary_calls.push_back(base_ref + " | " + title.value_or(""));
      return ok();
    };
    request.stages.landing_boundary = [this](const publish::PublicationRequest&, const std::filesystem::path&,
                                             const std::string& commit, const std::string& base_ref) -> Result<void> {
      landing_checks.push_back(commit + " | " + base_ref);
      return ok();
    };
  }

  static std::string commit_in(const std::filesystem::path& repo, const std::string& file, const std::string& content,
                               const std::string& message) {
    write_file(repo / file, content);
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", message});
    return rev(repo, "HEAD");
  }
  std::string feature(const std::string& file, const std::string& content, const std::string& message) {
    return commit_in(worktree, file, content, message);
  }
  // Moves origin's main on by one commit from the seed clone.
  std::string advance_origin(const std::string& file) {
    git(seed, {"pull", "-q", "--ff-only", "origin", "main"});
    const std::string c = commit_in(seed, file, "base\n", "chore: " + file);
    git(seed, {"push", "-q", "origin", "main"});
    return c;
  }
  static std::string rev(const std::filesystem::path& repo, const std::string& name) {
    return test_support::rev_of(repo, name);
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : journal_records(stream.path)) out.push_back(e.kind);
    return out;
  }

  TempDir dir{"korvel-publication"};
  std::filesystem::path origin, seed, run_root, clone, worktree, publication;
  stream::EventStream stream;
  publish::PublicationRequest request;
  std::vector<std::string> boundary_calls;
  std::vector<std::string> landing_checks;  // "{commit} | {base reference}"

 private:
  ScopedEnv env_;
};

}  // namespace korvel::test_support
