#pragma once
// Real repositories for judging branches: a bare origin, a registered checkout that fetches it,
// a lander clone that lands work on the origin's main the ways a host does (merge commit,
// squash, rebase, -s ours), and run clones with linked worktrees. The census and copies are
// read back from the repositories as the census would read them.

#include <filesystem>
#include <string>
#include <vector>

#include "retire/judge.hpp"
#include "support/fixtures.hpp"

namespace korvel::test_support {

namespace fs = std::filesystem;

struct BranchWorld {
  TempDir dir{"korvel-judge"};
  fs::path origin = dir.path() / "origin.git";
  fs::path checkout = dir.path() / "checkout";
  fs::path lander = dir.path() / "lander";
  std::vector<retire::JudgePlace> places;

  BranchWorld() {
    git(dir.path(), {"init", "-q", "--bare", "-b", "main", origin.string()});
    git(dir.path(), {"clone", "-q", origin.string(), checkout.string()});
    git(checkout, {"checkout", "-q", "-b", "main"});
    commit(checkout, "README.md", "hello\n", "initial");
    git(checkout, {"push", "-q", "-u", "origin", "main"});
    git(dir.path(), {"clone", "-q", origin.string(), lander.string()});
    places.push_back({checkout, records::HolderKind::Checkout});
  }

  std::string rev(const fs::path& repo, const std::string& what) { return trimmed(git(repo, {"rev-parse", what})); }

  std::string commit(const fs::path& wt, const std::string& file, const std::string& content,
                     const std::string& message = "change") {
    write_file(wt / file, content);
    git(wt, {"add", "-A"});
    git(wt, {"commit", "-q", "-m", message});
    return rev(wt, "HEAD");
  }

  // A branch cut from main in the checkout with one commit per file, pushed; the checkout goes
  // back to main.
  std::string work_on(const std::string& branch, const std::vector<std::string>& files, bool push = true) {
    git(checkout, {"checkout", "-q", "-b", branch, "main"});
    for (const auto& f : files) commit(checkout, f, "work in " + f + "\n", "add " + f);
    if (push) git(checkout, {"push", "-q", "origin", branch});
    git(checkout, {"checkout", "-q", "main"});
    return rev(checkout, branch);
  }

  // The lander lands the branch on the origin's main with these merge arguments (or a squash
  // when `squash`), then pushes; the checkout fetches.
  void land(const std::string& branch, const std::vector<std::string>& merge_args, const std::string& message,
            bool squash = false) {
    git(lander, {"fetch", "-q", "origin"});
    git(lander, {"checkout", "-q", "-B", "main", "origin/main"});
    if (squash) {
      git(lander, {"merge", "-q", "--squash", "origin/" + branch});
      git(lander, {"commit", "-q", "-m", message});
    } else {
      std::vector<std::string> args = {"merge", "-q"};
      args.insert(args.end(), merge_args.begin(), merge_args.end());
      args.insert(args.end(), {"-m", message, "origin/" + branch});
      git(lander, args);
    }
    git(lander, {"push", "-q", "origin", "main"});
    fetch();
  }

  // A commit on the origin's main made by the lander.
  std::string land_commit(const std::string& file, const std::string& content, const std::string& message) {
    git(lander, {"fetch", "-q", "origin"});
    git(lander, {"checkout", "-q", "-B", "main", "origin/main"});
    std::string id = commit(lander, file, content, message);
    git(lander, {"push", "-q", "origin", "main"});
    fetch();
    return id;
  }

  void fetch() { git(checkout, {"fetch", "-q", "--prune", "origin"}); }

  // A run clone (no checkout) of the origin with a linked worktree on the branch.
  fs::path run_clone(const std::string& name, const std::string& branch) {
    const fs::path root = dir.path() / "runs" / name;
    fs::create_directories(root);
    git(root, {"clone", "-q", "--no-checkout", origin.string(), (root / "clone").string()});
    git(root / "clone", {"worktree", "add", "-q", (root / "wt").string(), "-b", branch, "origin/" + branch});
    places.push_back({root / "clone", records::HolderKind::RunClone});
    return root;
  }

  retire::JudgeCensus census() {
    retire::JudgeCensus c;
    c.identity = "github.com/o/n";
    c.checkout = checkout;
    c.objects_dir = checkout / ".git" / "objects";
    c.origin_url = origin.string();
    c.places = places;
    c.base = "main";
    c.base_tip = rev(checkout, "refs/remotes/origin/main");
    return c;
  }

  // Every place's local branch, then the origin's, as the copy reader lists them.
  retire::JudgeCopies copies(const std::string& branch) {
    retire::JudgeCopies out;
    for (std::size_t k = 0; k < places.size(); ++k) {
      auto r = git_result(places[k].path, {"rev-parse", "--verify", "-q", "refs/heads/" + branch});
      if (r.exit_code == 0) out.copies.push_back({k, trimmed(r.out)});
    }
    auto o = git_result(origin, {"rev-parse", "--verify", "-q", "refs/heads/" + branch});
    if (o.exit_code == 0) out.copies.push_back({std::nullopt, trimmed(o.out)});
    return out;
  }

  retire::JudgedBranch judge(const std::string& branch, retire::JudgeOptions options = {}) {
    options.discard_worktree_state = true;
    auto c = census();
    return retire::judge_branch(c, branch, copies(branch), options);
  }

  // Everything git can tell about what the repositories hold: every ref and every worktree's
  // HEAD and status, which judging must leave as it found them.
  std::string snapshot() {
    std::string out;
    std::vector<fs::path> repos = {origin, checkout};
    for (const auto& p : places)
      if (p.path != checkout) repos.push_back(p.path);
    for (const auto& r : repos) {
      out += git(r, {"for-each-ref", "--format=%(refname) %(objectname)"});
      auto wts = git_result(r, {"worktree", "list", "--porcelain"});
      out += wts.out;
    }
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      if (entry.is_directory() && entry.path().filename() == "wt")
        out += git_result(entry.path(), {"status", "--porcelain"}).out;
    }
    out += git_result(checkout, {"status", "--porcelain"}).out;
    return out;
  }
};

}  // namespace korvel::test_support
