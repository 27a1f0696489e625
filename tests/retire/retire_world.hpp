#pragma once
// A home with one registered identity (a checkout with a local bare origin) for the retirement
// tests: the retirement context read from it, a census taken over it, and helpers that lay out
// pool slots and run clones the way the session verbs leave them.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pool/slot_record.hpp"
#include "retire/census.hpp"
#include "retire/retirement_context.hpp"
#include "support/fixtures.hpp"
#include "support/session_world.hpp"

namespace korvel::retire::testing {

namespace fs = std::filesystem;
using test_support::git;
using test_support::write_file;

using test_support::trimmed;

class RetireWorld : public ::testing::Test {
 protected:
  test_support::SessionWorld world;
  // Every context loaded stays alive: a census borrows from the one it was taken from.
  std::deque<RetirementContext> contexts;
  RetirementContext* context = nullptr;

  fs::path family() const { return *workspace::run_root_family_dir(test_support::kWorldIdentity); }
  fs::path checkout() const { return world.repo.work; }

  const RetirementContext& load() {
    auto c = open_context();
    EXPECT_TRUE(c.ok()) << c.error().fmt();
    contexts.push_back(c.ok() ? std::move(*c) : RetirementContext{});
    context = &contexts.back();
    return *context;
  }

  Result<Census> census(CensusReach reach = CensusReach::None,
                        const std::optional<std::vector<fs::path>>& filter = std::nullopt) {
    load();
    CensusInputs inputs{context->registry, context->session_records, context->streams, context->trailer_keys};
    return take_census(inputs, test_support::kWorldIdentity, reach, filter);
  }

  // A branch `name` in the checkout at a new commit; returns the commit.
  std::string branch_in_checkout(const std::string& name, const std::string& file = "work.txt") {
    git(checkout(), {"checkout", "-q", "-b", name});
    std::string tip = world.repo.commit(file, name + "\n", "work on " + name);
    git(checkout(), {"checkout", "-q", "main"});
    return tip;
  }

  // `branch` (already on the origin) landed as a host squashes it: a new commit on the origin's
  // main with the branch's tree, so the branch's own tip stays outside the base. Returns it.
  std::string squash_onto_main(const std::string& branch, const fs::path& from = {}) {
    const fs::path repo = from.empty() ? checkout() : from;
    git(repo, {"fetch", "-q", "origin"});
    std::string landed = trimmed(git(repo, {"commit-tree", "origin/" + branch + "^{tree}", "-p", "origin/main", "-m",
                                            branch + " (#1)"}));
    git(repo, {"push", "-q", "origin", landed + ":refs/heads/main"});
    git(repo, {"fetch", "-q", "origin"});
    return landed;
  }

  // A pool slot as a session leaves it: a clone of the origin and a worktree of it on `branch`
  // (detached at origin/main when empty).
  fs::path make_slot(const std::string& name, const std::string& branch = "") {
    fs::path slot = family() / "pool" / name;
    fs::create_directories(slot);
    git(slot, {"clone", "-q", world.repo.origin.string(), (slot / "clone").string()});
    if (branch.empty())
      git(slot / "clone", {"worktree", "add", "-q", "--detach", (slot / "worktree").string(), "origin/main"});
    else
      git(slot / "clone", {"worktree", "add", "-q", "-b", branch, (slot / "worktree").string(), "origin/main"});
    auto n = static_cast<std::uint32_t>(std::stoul(name));
    EXPECT_TRUE(pool::write_slot_record(slot, pool::new_slot_record(n, test_support::kWorldIdentity, checkout())).ok());
    return slot;
  }

  // A run root with a clone of the origin; returns the run root.
  fs::path make_run(const std::string& name) {
    fs::path run = family() / "runs" / name;
    fs::create_directories(run);
    git(run, {"clone", "-q", world.repo.origin.string(), (run / "clone").string()});
    return run;
  }
};

}  // namespace korvel::retire::testing
