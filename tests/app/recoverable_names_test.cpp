// `recoverable` through the built program over branches whose names, messages or paths a
// reader of text would get wrong: a branch sharing a tag's name, bytes that are not UTF-8, and
// a name that looks like an option.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/fixtures.hpp"
#include "support/session_world.hpp"

namespace korvel {
namespace {

using test_support::git;
using test_support::SessionWorld;

test_support::CmdResult recoverable(const SessionWorld& world, const std::vector<std::string>& args) {
  std::vector<std::string> argv{KORVEL_BINARY, "recoverable"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = test_support::hermetic_git_env();
  env["KORVEL_HOME"] = world.home.path().string();
  return test_support::run(argv, world.repo.work, env);
}

// One commit on a new branch `name` off main, made with `message`; the checkout goes back to main.
void branch_with(const SessionWorld& world, const std::string& name, const std::string& file,
                 const std::string& content, const std::string& message) {
  // The checkout must be on main, since scratch starts from HEAD. The real name is given later
  // through update-ref, because `git checkout -b` refuses a name such as -dash while update-ref
  // takes the full refs/heads/-dash.
  git(world.repo.work, {"checkout", "-q", "-b", "scratch"});
  test_support::write_file(world.repo.work / file, content);
  git(world.repo.work, {"add", "-A"});
  git(world.repo.work, {"commit", "-q", "-m", message});
  git(world.repo.work, {"update-ref", "refs/heads/" + name, "HEAD"});
  git(world.repo.work, {"checkout", "-q", "main"});
  // Works only once main is checked out again, and needs -D because scratch is not merged; the
  // commit stays reachable through the new ref.
  git(world.repo.work, {"branch", "-q", "-D", "scratch"});
}

TEST(RecoverableNames, EveryBranchIsListedByItsOwnNameWithAResumeThatNamesIt) {
  struct Row {
    std::string name;
    std::function<void(SessionWorld&)> lay_out;
    // Each must appear in the prose output. A leading newline ties the name to the start of its
    // line, so `heads/rel` would not pass for `rel`.
    std::vector<std::string> fragments;
  } rows[] = {
      {"a branch that shares a tag's name",
       [](SessionWorld& w) {
         branch_with(w, "rel", "rel.txt", "rel\n", "feat: rel");
         // The tag sits on main, one commit behind the branch, and git resolves a bare `rel` to
         // the tag first, where there is no work to list.
         git(w.repo.work, {"tag", "rel", "main"});
       },
       {"\nrel  [example.com/acme/tool]  complete\n", "    Resume: korvel publish-branch rel --repo "}},
      {"a branch name with a byte that is not UTF-8",
       [](SessionWorld& w) { branch_with(w, "caf\xE9", "cafe.txt", "cafe\n", "feat: cafe"); },
       {"\ncaf\\xE9  [example.com/acme/tool]  complete\n", "    Resume: korvel publish-branch $'caf\\xE9' --repo "}},
      {"an incomplete step whose message holds a byte that is not UTF-8",
       [](SessionWorld& w) {
         // An encoding git cannot convert from: git log prints the message's bytes as they are.
         branch_with(w, "wip", "wip.txt", "wip\n", "feat: wip");
         // The commit branch_with made only lends its tree; substr(0, 40) keeps the id and drops
         // the newline after it.
         const std::string tree = git(w.repo.work, {"rev-parse", "refs/heads/wip^{tree}"}).substr(0, 40);
         const std::string parent = git(w.repo.work, {"rev-parse", "main"}).substr(0, 40);
         const auto file = w.home.path() / "commit.txt";
         test_support::write_file(file, "tree " + tree + "\nparent " + parent +
                                            "\nauthor a <a@b> 1700000000 +0000\ncommitter a <a@b> 1700000000 +0000\n"
                                            "encoding bogus-8\n\nchore: preserve work on wip (incomplete step)\n\n"
                                            "not\xE9 here\n\nKorvel-Status: incomplete\n");
         const std::string commit = git(w.repo.work, {"hash-object", "-w", "-t", "commit", file.string()}).substr(0, 40);
         // The branch now names the handwritten commit, whose message marks the step incomplete,
         // hence `korvel recover` in the expected line and not publish-branch.
         git(w.repo.work, {"update-ref", "refs/heads/wip", commit});
       },
       {"\nwip  [example.com/acme/tool]  incomplete step (provenance marker)\n", "    Resume: korvel recover wip --repo "}},
      {"a branch that removes lines from a path that is not UTF-8",
       [](SessionWorld& w) {
         w.repo.commit("f\xE9.txt", "one\ntwo\nthree\n", "feat: lines");
         // The three lines must be on origin's main before the branch forks. Emptying the file
         // then counts as 0 added, 3 removed; without the push the comparison would start from a
         // commit that lacks the file, and nothing would be removed.
         git(w.repo.work, {"push", "-q", "origin", "main"});
         branch_with(w, "strip", "f\xE9.txt", "", "refactor: strip");
       },
       {"\nstrip  [example.com/acme/tool]  complete  — net-negative: 0 added, 3 removed\n"}},
      {"a net-negative branch that shares a tag's name, read by a command that runs as printed",
       [](SessionWorld& w) {
         w.repo.commit("lines.txt", "one\ntwo\n", "feat: lines");
         git(w.repo.work, {"push", "-q", "origin", "main"});
         branch_with(w, "cut", "lines.txt", "", "refactor: cut");
         // With this tag a bare `cut` in the printed diff would mean main and show no change, so
         // the command has to spell out refs/heads/cut.
         git(w.repo.work, {"tag", "cut", "main"});
       },
       {"\ncut  [example.com/acme/tool]  complete  — net-negative: 0 added, 2 removed\n",
        " diff origin/main...refs/heads/cut --stat`"}},
      {"a branch whose name begins with a dash",
       [](SessionWorld& w) { branch_with(w, "-dash", "dash.txt", "dash\n", "feat: dash"); },
       {"\n-dash  [example.com/acme/tool]  complete\n", "    Resume: korvel publish-branch -dash --repo "}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new world for each row, since the layouts commit to main, push and tag, and would
    // otherwise show up in one another's listings.
    SessionWorld world;
    row.lay_out(world);
    auto r = recoverable(world, {"--repo", world.repo.work.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const auto& f : row.fragments) EXPECT_NE(r.out.find(f), std::string::npos) << f << "\n" << r.out;
    auto all = recoverable(world, {"--all", "--json"});
    ASSERT_EQ(all.exit_code, 0) << all.err;
    // Matched only up to the program name, as the verb after it differs by row: recover for wip,
    // publish-branch for rel.
    EXPECT_NE(all.out.find("\"recover_command\":[\"korvel\","), std::string::npos) << all.out;
  }
}

}  // namespace
}  // namespace korvel
