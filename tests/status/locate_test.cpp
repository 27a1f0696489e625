#include "status/locate.hpp"

#include <gtest/gtest.h>

#include "registry/store.hpp"
#include "support/session_world.hpp"
#include "workspace/session_store.hpp"

namespace korvel::status {
namespace {

using test_support::git;
using test_support::kOtherIdentity;
using test_support::kWorldIdentity;
using test_support::SessionWorld;

class LocateTest : public ::testing::Test {
 protected:
  SessionWorld world;
  registry::Registry registry() {
    auto r = registry::load();
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : registry::Registry{};
  }
  registry::ResolvedRepository resolved(const registry::Registry& r) {
    auto found = registry::resolve_repository(r, kWorldIdentity);
    EXPECT_TRUE(found.ok()) << found.error().fmt();
    return *found;
  }
  std::vector<workspace::Record> sessions() {
    auto all = workspace::list_session_records();
    EXPECT_TRUE(all.ok());
    return all.ok() ? *all : std::vector<workspace::Record>{};
  }
};

TEST_F(LocateTest, BranchCopiesAndHolders) {
  git(world.repo.work, {"branch", "feature/x"});
  const auto session = world.lay_out("s-000000000001", "feature/x");
  world.lay_out("s-000000000002", "feature/other");
  // A place that is not a git work tree holds nothing.
  auto gone = world.record("s-000000000003", "feature/x");
  world.store(gone);
  const auto reg = registry();
  auto copies = branch_copies(reg, resolved(reg), "feature/x", sessions());
  ASSERT_TRUE(copies.ok()) << copies.error().fmt();
  ASSERT_EQ(copies->size(), 2u);
  EXPECT_EQ((*copies)[0].holder, CopyHolder::PublicationCheckout);
  EXPECT_FALSE((*copies)[0].session);
  EXPECT_EQ((*copies)[1].holder, CopyHolder::RunClone);
  EXPECT_EQ((*copies)[1].session, session.token);
  EXPECT_EQ(copy_holder_word((*copies)[1].holder), "run-clone");

  EXPECT_EQ(identity_keys_to_search(reg, std::nullopt),
            (std::vector<std::string>{kOtherIdentity, kWorldIdentity}));
  EXPECT_EQ(identity_keys_to_search(reg, std::string(kWorldIdentity)), (std::vector<std::string>{kWorldIdentity}));
  EXPECT_TRUE(identity_keys_to_search(reg, std::string("h/o/none")).empty());
  auto holders = branch_holders(reg, "feature/x", std::nullopt);
  ASSERT_TRUE(holders.ok()) << holders.error().fmt();
  EXPECT_EQ(*holders, (std::vector<WorkCandidate>{{kWorldIdentity, "feature/x"}}));
}

TEST_F(LocateTest, ARegisteredCheckoutThatIsAlsoARunCloneCarriesTheToken) {
  auto r = world.record("s-000000000004", "feature/x");
  r.clone = world.repo.dir.path() / "other";
  world.store(r);
  git(world.repo.dir.path(), {"clone", "-q", world.repo.origin.string(), r.clone.string()});
  git(r.clone, {"branch", "feature/x"});
  const auto reg = registry();
  // The other identity's checkout sits at the session's clone path.
  auto copies = branch_copies(reg, resolved(reg), "feature/x", sessions());
  ASSERT_TRUE(copies.ok());
  ASSERT_EQ(copies->size(), 1u);
  EXPECT_EQ((*copies)[0].holder, CopyHolder::RegisteredCheckout);
  EXPECT_EQ((*copies)[0].session, "s-000000000004");
}

Recorded landed(std::string token, std::string branch, std::string identity, std::string commit) {
  Recorded s;
  s.token = std::move(token);
  s.branch = std::move(branch);
  s.proofs[fold::RepositoryScope{std::move(identity)}].landing = fold::Stamped<fold::RecordedLanding>{
      fold::Stamp{"2026-03-01T10:00:00.000Z"},
      {fold::ObjectId{std::move(commit)}, fold::ObjectId{std::string(40, 'f')}, std::nullopt}};
  return s;
}

TEST_F(LocateTest, CommitsRecordedInStreams) {
  const std::string lower = "abcdef" + std::string(34, '0');
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const std::vector<Recorded> summaries = {
      landed("s-1", "feature/x", "github.com/none/none", std::string(40, '9')),
      landed("s-2", "feature/x", "EXAMPLE.com/acme/tool", lower),
      landed("s-3", "feature/x", kWorldIdentity, upper),
      landed("s-4", "bad name", kWorldIdentity, lower),
      landed("s-5", "feature/y", kOtherIdentity, lower),
  };
  const auto reg = registry();
  auto found = commits_recorded_in_streams(reg, summaries, "ABCD", std::nullopt);
  ASSERT_TRUE(found.ok()) << found.error().fmt();
  EXPECT_EQ(*found, (std::vector<WorkCandidate>{{kWorldIdentity, "feature/x"}, {kOtherIdentity, "feature/y"}}));
  auto named = commits_recorded_in_streams(reg, summaries, lower, std::string(kOtherIdentity));
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(*named, (std::vector<WorkCandidate>{{kOtherIdentity, "feature/y"}}));
  auto none = commits_recorded_in_streams(reg, summaries, lower + "0", std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(LocateTest, UnreadableCopyNote) {
  const auto r = world.record("s-000000000005", "feature/x");
  EXPECT_EQ(unreadable_copy_note(r.clone, "bad object", {r}),
            "the run clone of session s-000000000005 at " + r.clone.string() +
                " could not be read by git (bad object), so nothing it holds is in this answer; every other copy of "
                "this identity's work was still read");
  EXPECT_EQ(unreadable_copy_note("/x/y", "gone", {r}),
            "the copy at /x/y could not be read by git (gone), so nothing it holds is in this answer; every other "
            "copy of this identity's work was still read");
}

}  // namespace
}  // namespace korvel::status
