/*
 * Checks how choose_branch_copy picks the one checkout whose branch contains the other copies, and
 * the wording of refusals when no copy does or none exists. TwoCopies builds a checkout and a
 * clone one commit ahead of it; the tests then add registry entries, a session record, tags or a
 * diverging commit and choose again. The last test checks error texts alone, without a repository.
 */
#include "branch_locate/branch_locate.hpp"

#include <gtest/gtest.h>

#include "../git/git_env.hpp"
#include "../workspace/places_world.hpp"
#include "support/fixtures.hpp"

namespace korvel::branch_locate {
namespace {

using test_support::git;
using test_support::RepoFixture;
using test_support::TempDir;
using test_support::write_file;

// Builds the resolved repository by hand, without a registry lookup. The identity must equal the
// one used in the registry entries and session record, since copies are gathered by identity.
registry::ResolvedRepository resolved_at(const std::filesystem::path& checkout) {
  registry::ResolvedRepository r;
  r.identity = "local/x";
  r.alias = checkout.filename().string();
  r.checkout = checkout.string();
  return r;
}

// The checkout with "feature" one commit past main, and a clone of it whose "feature" goes one further.
struct TwoCopies {
  TwoCopies() {
    git(repo.work, {"push", "-q", "origin", "main"});
    git(repo.work, {"checkout", "-q", "-b", "feature"});
    repo.commit("a.txt", "a");
    git(repo.work, {"checkout", "-q", "main"});
    test_support::git(t.path(), {"clone", "-q", repo.work.string(), "copy"});
    // The clone starts on main, so this checkout creates its local feature from origin/feature, at
    // the a.txt commit. The b.txt commit then puts it one ahead.
    git(copy, {"checkout", "-q", "feature"});
    write_file(copy / "b.txt", "b");
    git(copy, {"add", "b.txt"});
    git(copy, {"commit", "-q", "-m", "more"});
  }
  workspace::places_test::Host host;
  RepoFixture repo;
  TempDir t;
  // Initialised from t, so it has to be declared after it.
  std::filesystem::path copy = t / "copy";
};

TEST(ChooseBranchCopy, TheCopyThatCarriesTheRest) {
  TwoCopies w;
  auto& repo = w.repo;
  auto& t = w.t;
  const auto& copy = w.copy;
  // The places: the resolved checkout, a second registered checkout, and a session's clone that is gone.
  registry::Registry reg;
  reg.checkouts["copy"] = {copy.string(), "local/x"};
  // Belongs to another identity, so its path must be missing from the list in the "nope" refusal
  // below.
  reg.checkouts["elsewhere"] = {(t / "elsewhere").string(), "other/y"};
  auto gone = workspace::places_test::session("s-gone", "local/x", t / "run");
  // The clone directory does not exist. It must not stop the choice, yet the refusal still lists
  // its path among the places searched.
  gone.clone = t / "missing";
  ASSERT_TRUE(workspace::store_session_record(gone).ok());
  auto chosen = choose_branch_copy(reg, resolved_at(repo.work), "feature", "main", "land it");
  ASSERT_TRUE(chosen.ok()) << chosen.error().fmt();
  EXPECT_EQ(*chosen, copy);
  auto none = choose_branch_copy(reg, resolved_at(repo.work), "nope", "main", "land it");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "branch \"nope\" is in none of the checkouts of identity \"local/x\": " + repo.work.string() + ", " +
                copy.string() + ", " + (t / "missing").string() +
                ". `korvel recoverable` lists every preserved branch and the checkout it is in");
  // Diverged copies whose objects are not shared: refused with the fetch command.
  write_file(repo.work / "c.txt", "c");
  // c.txt is still untracked here, so it survives the switch from main and is committed on
  // feature. That copy now has c.txt where the clone has b.txt.
  git(repo.work, {"checkout", "-q", "feature"});
  git(repo.work, {"add", "c.txt"});
  git(repo.work, {"commit", "-q", "-m", "other work"});
  auto refused = choose_branch_copy(reg, resolved_at(repo.work), "feature", "main", "land it");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("no copy of it carries the rest"), std::string::npos);
  EXPECT_NE(refused.error().message().find("as two separate commits do"), std::string::npos);
}

TEST(ChooseBranchCopy, ATagOfTheBranchsNameDoesNotStandInForTheBranch) {
  TwoCopies w;
  auto& repo = w.repo;
  const auto& copy = w.copy;
  // A tag named like the branch, at the base: measured by that name, both copies look already in the base.
  git(repo.work, {"tag", "feature", "main"});
  git(copy, {"tag", "feature", "origin/main"});
  registry::Registry reg;
  reg.checkouts["copy"] = {copy.string(), "local/x"};
  auto chosen = choose_branch_copy(reg, resolved_at(repo.work), "feature", "main", "land it");
  ASSERT_TRUE(chosen.ok()) << chosen.error().fmt();
  EXPECT_EQ(*chosen, copy);
}

TEST(Refusals, Texts) {
  auto keys = trailers::TrailerKeys::defaults();
  // The last argument goes with the command in the hint: true here expects publish-branch, and
  // false below expects recover.
  auto e = stack_base_trailer_error("b", "x y", keys, "/repo", true);
  EXPECT_NE(e.message().find("then land it with `korvel publish-branch b --repo /repo`"), std::string::npos);
  auto m = stack_base_missing_error("b", "base", "/repo", keys, false);
  EXPECT_NE(m.message().find("`korvel recover b --repo /repo`"), std::string::npos);
  auto r = run_root_occupied_error("/run");
  EXPECT_NE(r.message().find("hold a run root this" + std::string(18, ' ') + "command just cut"), std::string::npos);
}

}  // namespace
}  // namespace korvel::branch_locate
