#include "status/reference_resolve.hpp"

#include <gtest/gtest.h>

#include "registry/store.hpp"
#include "support/session_world.hpp"

namespace korvel::status {
namespace {

using test_support::git;
using test_support::kOtherIdentity;
using test_support::kWorldIdentity;
using test_support::SessionWorld;

constexpr const char* kUrl = "https://example.com/acme/tool/pull/5";

class ResolveTest : public ::testing::Test {
 protected:
  SessionWorld world;
  std::vector<Recorded> streams;
  std::vector<std::string> notes;

  Result<WorkReference> resolve(const std::string& text, std::optional<std::string> repository = std::nullopt) {
    auto reg = registry::load();
    EXPECT_TRUE(reg.ok());
    return resolve_reference(*reg, text, streams, repository, notes);
  }
  void opened_in(std::string token, std::optional<std::string> branch, ChangeKey key) {
    Recorded s;
    s.token = std::move(token);
    s.branch = std::move(branch);
    s.proofs[key].opened = fold::Stamped<fold::Opened>{fold::Stamp{"2026-03-01T10:00:00.000Z"}, {kUrl, {}, {}}};
    streams.push_back(std::move(s));
  }
  std::string refusal(const Result<WorkReference>& r) {
    EXPECT_FALSE(r.ok());
    return r.ok() ? std::string() : r.error().fmt();
  }
};

TEST_F(ResolveTest, ChangeRequestUrls) {
  git(world.repo.work, {"branch", "feature/x"});
  EXPECT_EQ(refusal(resolve(kUrl)),
            std::string("invalid input: no change request at ") + kUrl +
                " was opened through `korvel` on this host, so nothing here records which branch it carries. Ask "
                "about the branch by name instead");

  opened_in("s-1", std::nullopt, fold::LabelledScope{kWorldIdentity});
  EXPECT_EQ(refusal(resolve(kUrl)),
            std::string("invalid input: the event stream for \"s-1\" records the change request at ") + kUrl +
                " and names no branch, so nothing here can tell which work it carries. `korvel events s-1` is what it "
                "does hold");

  streams.clear();
  opened_in("s-1", "gone/branch", fold::LabelledScope{"EXAMPLE.com/acme/tool"});
  auto direct = resolve(kUrl);
  ASSERT_TRUE(direct.ok()) << direct.error().fmt();
  EXPECT_EQ(*direct, (WorkReference{{kWorldIdentity, "gone/branch"}, ReferenceKind::ChangeUrl}));
  EXPECT_EQ(refusal(resolve(kUrl, std::string(kOtherIdentity))),
            std::string("invalid input: \"") + kUrl + "\" names work in repository \"" + kWorldIdentity +
                "\", not in \"" + kOtherIdentity + "\"; ask about it without naming a repository, or name the one it "
                "belongs to");

  // A run stream always goes through the holders of its branch.
  streams.clear();
  opened_in("publish-branch-gone-branch", "gone/branch", fold::LabelledScope{kWorldIdentity});
  EXPECT_EQ(refusal(resolve(kUrl)),
            std::string("invalid input: the change request at ") + kUrl +
                " carries branch gone/branch, which no checkout or run clone of any registered identity holds, so "
                "nothing here can say which work it was. `korvel recoverable` lists the preserved branches");
  streams.clear();
  opened_in("publish-branch-feature-x", "feature/x", fold::RepositoryScope{"example.com/acme/tool"});
  auto held = resolve(kUrl);
  ASSERT_TRUE(held.ok()) << held.error().fmt();
  EXPECT_EQ(held->work, (WorkCandidate{kWorldIdentity, "feature/x"}));

  // Capital letters in the scheme are not read as an address at all.
  EXPECT_NE(refusal(resolve("HTTPS://example.com/acme/tool/pull/5")).find("names no work this host knows:"),
            std::string::npos);
}

TEST_F(ResolveTest, SessionTokens) {
  world.store(world.record("s-000000000001", "feature/s"));
  auto found = resolve("s-000000000001");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, (WorkReference{{kWorldIdentity, "feature/s"}, ReferenceKind::SessionToken}));
  EXPECT_NE(refusal(resolve("s-000000000001", std::string(kOtherIdentity))).find("names work in repository"),
            std::string::npos);
  EXPECT_EQ(refusal(resolve("s-00000000000f")),
            "invalid input: \"s-00000000000f\" names no work this host knows: it is not a change request `korvel` "
            "opened, a session token it printed, a branch any checkout or run clone of a registered identity holds, "
            "or a commit one of those branches carries. `korvel repos` lists the identities and `korvel "
            "recoverable` lists the preserved branches");
}

TEST_F(ResolveTest, BranchesAndTheirAmbiguity) {
  const auto other = world.repo.dir.path() / "other";
  git(world.repo.dir.path(), {"clone", "-q", world.repo.origin.string(), other.string()});
  git(other, {"branch", "shared"});
  git(world.repo.work, {"branch", "shared"});
  git(world.repo.work, {"branch", "mine"});
  auto mine = resolve("mine");
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(*mine, (WorkReference{{kWorldIdentity, "mine"}, ReferenceKind::Branch}));
  EXPECT_EQ(refusal(resolve("shared")),
            std::string("invalid input: \"shared\" is an ambiguous branch: 2 pieces of work answer to it — shared in "
                        "identity \"") +
                kOtherIdentity + "\"; shared in identity \"" + kWorldIdentity +
                "\". Ask about one of them by a reference only it has: a session token, or the URL of its change "
                "request");
  auto narrowed = resolve("shared", std::string(kOtherIdentity));
  ASSERT_TRUE(narrowed.ok());
  EXPECT_EQ(narrowed->work.identity, kOtherIdentity);
  EXPECT_EQ(refusal(resolve("mine", std::string(kOtherIdentity))),
            std::string("invalid input: \"mine\" names no work this host knows in repository \"") + kOtherIdentity +
                "\": it is not a change request `korvel` opened there, a session token it printed for it, a branch "
                "any checkout or run clone of that identity holds, or a commit one of those branches carries. `korvel "
                "recoverable` lists the preserved branches");
}

TEST_F(ResolveTest, Commits) {
  git(world.repo.work, {"checkout", "-q", "-b", "feature/c"});
  const std::string commit = world.repo.commit("c.txt", "c\n", "work");
  git(world.repo.work, {"checkout", "-q", "main"});
  // Six digits are never a commit; seven are.
  EXPECT_NE(refusal(resolve(commit.substr(0, 6))).find("names no work this host knows"), std::string::npos);
  auto found = resolve(commit.substr(0, 7));
  ASSERT_TRUE(found.ok()) << found.error().fmt();
  EXPECT_EQ(*found, (WorkReference{{kWorldIdentity, "feature/c"}, ReferenceKind::Commit}));
  // A commit that only the origin's default branch carries names nothing.
  const std::string base = git(world.repo.work, {"rev-parse", "main"}).substr(0, 40);
  git(world.repo.work, {"branch", "-D", "feature/c"});
  EXPECT_NE(refusal(resolve(base)).find("names no work this host knows"), std::string::npos);
  EXPECT_TRUE(notes.empty());
}

}  // namespace
}  // namespace korvel::status
