// The retirement context and the census of an identity, over real repositories in a scratch home.

#include <gtest/gtest.h>

#include <functional>
#include <span>

#include "git/refs.hpp"
#include "git/remote.hpp"
#include "locks/locks.hpp"
#include "registry/store.hpp"
#include "retire/judge.hpp"
#include "retire/retire_world.hpp"
#include "support/scoped_env.hpp"
#include "workspace/session_store.hpp"

namespace korvel::retire::testing {
namespace {

using test_support::kWorldIdentity;

// ---- context --------------------------------------------------------------------------------

TEST(RetirementContext, AnEmptyHomeGivesAnEmptyContext) {
  test_support::TempDir home("korvel-home");
  test_support::ScopedEnv env("KORVEL_HOME", home.path().string());
  auto c = open_context();
  ASSERT_TRUE(c.ok()) << c.error().fmt();
  EXPECT_TRUE(c->registry.identities.empty());
  EXPECT_TRUE(c->session_records.empty());
  EXPECT_TRUE(c->streams.empty());
  EXPECT_FALSE(c->streams_unlisted);
  EXPECT_EQ(c->trailer_keys, trailers::TrailerKeys::defaults());
}

TEST(RetirementContext, TakesTheRulesPrefixAndHandedRecordsAndFlagsUnlistableStreams) {
  test_support::TempDir home("korvel-home");
  test_support::ScopedEnv env("KORVEL_HOME", home.path().string());
  write_file(home.path() / "rules.yml",
             "version: 4\ntrailer_prefix: Acme-\nrules: []\ndefault:\n  publication: change-open\n  approvals: "
             "required\n");
  // Neither a sessions directory nor a streams directory that can be listed.
  write_file(home.path() / "sessions", "not a directory");
  write_file(home.path() / "streams", "not a directory");
  EXPECT_FALSE(open_context().ok());

  workspace::Record handed;
  handed.token = "s-000000000001";
  auto c = open_context(std::vector<workspace::Record>{handed});
  ASSERT_TRUE(c.ok()) << c.error().fmt();
  ASSERT_EQ(c->session_records.size(), 1u);
  EXPECT_EQ(c->session_records[0].token, "s-000000000001");
  EXPECT_EQ(c->trailer_keys, trailers::TrailerKeys::from_prefix("Acme-"));
  EXPECT_TRUE(c->streams.empty());
  EXPECT_TRUE(c->streams_unlisted);
}

TEST(RetirementContext, ABadRegistryOrRulesFileFailsIt) {
  test_support::TempDir home("korvel-home");
  test_support::ScopedEnv env("KORVEL_HOME", home.path().string());
  write_file(home.path() / "rules.yml", "version: [\n");
  EXPECT_FALSE(open_context(std::vector<workspace::Record>{}).ok());
  write_file(home.path() / "rules.yml", "version: 4\nrules: []\n");
  write_file(home.path() / "registry.json", "not json");
  EXPECT_FALSE(open_context(std::vector<workspace::Record>{}).ok());
}

// ---- census ---------------------------------------------------------------------------------

class CensusTest : public RetireWorld {};

TEST_F(CensusTest, PlacesComeInCensusOrder) {
  // Another registered checkout of the identity, and the census checkout registered again with
  // other separators, which is not listed twice.
  fs::path second = world.repo.dir.path() / "second";
  git(world.repo.dir.path(), {"clone", "-q", world.repo.origin.string(), second.string()});
  ASSERT_TRUE(registry::update([&](registry::Registry& r) -> Result<void> {
                r.checkouts["tool2"] = registry::Checkout{second.string(), kWorldIdentity};
                r.checkouts["tool3"] = registry::Checkout{world.repo.work.string() + "//", kWorldIdentity};
                return {};
              }).ok());
  for (const char* name : {"10", "2", "+3", "0", "-1", "x", "007"}) fs::create_directories(family() / "pool" / name);
  fs::path run_a = make_run("a-run");
  fs::create_directories(family() / "runs" / "b-empty" / "clone");
  fs::create_directories(family() / "runs" / "c-missing");
  fs::create_directories(family() / "runs" / "d-file");
  write_file(family() / "runs" / "d-file" / "clone", "a file");
  // Session clones: one already a slot place, one closed elsewhere, one of another identity.
  auto in_slot = world.record("s-000000000001", "feature", 2);
  in_slot.clone = family() / "pool" / "2" / "clone";
  world.store(in_slot);
  auto closed = world.record("s-000000000002", "feature");
  closed.run_root = world.home.path() / "elsewhere";
  closed.clone = closed.run_root / "clone";
  closed.state = workspace::SessionState::Closed;
  fs::create_directories(closed.clone);
  write_file(closed.clone / "f", "x");
  world.store(closed);
  auto other = world.record("s-000000000003", "feature", std::nullopt, test_support::kOtherIdentity);
  fs::create_directories(other.clone);
  write_file(other.clone / "f", "x");
  world.store(other);

  auto c = census();
  ASSERT_TRUE(c.ok()) << c.error().fmt();
  std::vector<std::pair<HolderKind, fs::path>> got;
  for (const auto& p : c->places) got.emplace_back(p.kind, p.path);
  const fs::path pool = family() / "pool";
  std::vector<std::pair<HolderKind, fs::path>> want{
      {HolderKind::Checkout, world.repo.work},       {HolderKind::Checkout, second},
      {HolderKind::Slot, pool / "2" / "clone"},      {HolderKind::Slot, pool / "+3" / "clone"},
      {HolderKind::Slot, pool / "007" / "clone"},    {HolderKind::Slot, pool / "10" / "clone"},
      {HolderKind::RunClone, run_a / "clone"},       {HolderKind::RunClone, family() / "runs" / "d-file" / "clone"},
      {HolderKind::RunClone, closed.clone},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(c->places[2].slot_dir, pool / "2");
  EXPECT_FALSE(c->places[6].slot_dir);
  EXPECT_EQ(c->place_branches.size(), c->places.size());
  EXPECT_TRUE(c->problems.empty());
  EXPECT_EQ(c->objects_dir, world.repo.work / ".git" / "objects");
}

TEST_F(CensusTest, AFilterKeepsOnlyThePlacesItNamesAndLeavesTheBaseAlone) {
  make_slot("1");
  auto none = census(CensusReach::None, std::vector<fs::path>{world.home.path() / "nowhere"});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->places.empty());
  EXPECT_EQ(none->base, "main");
  EXPECT_EQ(none->base_tip, world.repo.head());
  auto some = census(CensusReach::None, std::vector<fs::path>{family() / "pool" / "1" / "clone/"});
  ASSERT_TRUE(some.ok());
  ASSERT_EQ(some->places.size(), 1u);
  EXPECT_EQ(some->places[0].kind, HolderKind::Slot);
}

TEST_F(CensusTest, BaseTipAtEachReach) {
  // Reach none reads the remote-tracking branch; asking the origin needs no remote-tracking branch.
  auto none = census(CensusReach::None);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->base_tip, world.repo.head());
  EXPECT_EQ(none->origin_listing.kind, OriginListing::Kind::NotAsked);
  EXPECT_FALSE(none->failure);
  EXPECT_EQ(none->origin_url, world.repo.origin.string());

  git(checkout(), {"update-ref", "-d", "refs/remotes/origin/main"});
  auto stale = census(CensusReach::None);
  ASSERT_TRUE(stale.ok());
  EXPECT_FALSE(stale->base_tip);
  ASSERT_TRUE(stale->failure);
  EXPECT_EQ(stale->failure->operation, "census");
  EXPECT_EQ(stale->failure->subject, world.repo.work.string());
  EXPECT_EQ(stale->failure->error, "where the origin has main could not be read");

  // The origin moved on with a commit the checkout does not have: asking fetches it.
  fs::path other = world.repo.dir.path() / "pusher";
  git(world.repo.dir.path(), {"clone", "-q", world.repo.origin.string(), other.string()});
  write_file(other / "new.txt", "new\n");
  git(other, {"add", "-A"});
  git(other, {"commit", "-q", "-m", "moved on"});
  git(other, {"push", "-q", "origin", "main"});
  const std::string moved = trimmed(git(other, {"rev-parse", "HEAD"}));
  auto ask = census(CensusReach::Ask);
  ASSERT_TRUE(ask.ok());
  EXPECT_EQ(ask->origin_listing.kind, OriginListing::Kind::Listed);
  EXPECT_EQ(ask->origin_listing.heads.at("main"), moved);
  EXPECT_EQ(ask->base_tip, moved);
  EXPECT_FALSE(ask->failure);
  // Nothing but FETCH_HEAD moved: the remote-tracking branch is still gone.
  EXPECT_FALSE(git::resolve_commit(checkout(), "refs/remotes/origin/main"));

  auto fetch = census(CensusReach::Fetch);
  ASSERT_TRUE(fetch.ok());
  EXPECT_EQ(fetch->base_tip, moved);
  EXPECT_EQ(git::resolve_commit(checkout(), "refs/remotes/origin/main"), moved);
}

TEST_F(CensusTest, AnUnreachableOriginIsRecordedNotFailed) {
  git(checkout(), {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
  git(checkout(), {"remote", "set-url", "origin", (world.home.path() / "no-such-origin.git").string()});
  auto ask = census(CensusReach::Ask);
  ASSERT_TRUE(ask.ok()) << ask.error().fmt();
  EXPECT_EQ(ask->base, "main");
  EXPECT_EQ(ask->origin_listing.kind, OriginListing::Kind::Unreadable);
  EXPECT_EQ(ask->origin_listing.reason, "it could not be asked which branches it has");
  EXPECT_FALSE(ask->base_tip);
  ASSERT_TRUE(ask->failure);
  EXPECT_EQ(ask->failure->error, "listing the origin's branches: it could not be asked which branches it has");

  auto fetch = census(CensusReach::Fetch);
  ASSERT_TRUE(fetch.ok());
  ASSERT_TRUE(fetch->failure);
  EXPECT_TRUE(fetch->failure->error.starts_with("fetching the origin: ")) << fetch->failure->error;
}

TEST_F(CensusTest, AFetchThatCannotHaveItsLockLeavesNoBaseTip) {
  test_support::ScopedEnv timeout("KORVEL_LOCK_TIMEOUT_SECONDS", "0.2");
  auto held = locks::acquire_at(checkout() / ".git" / "korvel-fetch.lock");
  ASSERT_TRUE(held.ok()) << held.error().fmt();
  auto fetch = census(CensusReach::Fetch);
  ASSERT_TRUE(fetch.ok());
  EXPECT_EQ(fetch->origin_listing.kind, OriginListing::Kind::Listed);
  EXPECT_FALSE(fetch->base_tip);
  ASSERT_TRUE(fetch->failure);
  EXPECT_TRUE(fetch->failure->error.starts_with("fetching the origin: ")) << fetch->failure->error;
}

TEST_F(CensusTest, AnOriginWhoseHeadCannotBeReadStillGivesPlaces) {
  // No origin/HEAD, an origin that cannot be asked, and two remote-tracking branches to choose from.
  git(checkout(), {"update-ref", "refs/remotes/origin/other", "HEAD"});
  git(checkout(), {"remote", "set-url", "origin", (world.home.path() / "gone.git").string()});
  make_slot("1");
  auto c = census(CensusReach::Ask);
  ASSERT_TRUE(c.ok()) << c.error().fmt();
  EXPECT_FALSE(c->base);
  EXPECT_FALSE(c->base_tip);
  EXPECT_EQ(c->origin_listing.kind, OriginListing::Kind::Unreadable);
  ASSERT_TRUE(c->failure);
  EXPECT_TRUE(c->failure->error.starts_with("which branch the origin's HEAD names: ")) << c->failure->error;
  EXPECT_EQ(c->places.size(), 2u);
  EXPECT_EQ(branch_holder_of(*c, HolderRef::at(1)),
            (BranchHolder{HolderKind::Slot, (family() / "pool" / "1" / "clone").string()}));
}

TEST_F(CensusTest, WithoutAnOriginTheOriginHolderHasNoLocation) {
  git(checkout(), {"remote", "remove", "origin"});
  auto c = census(CensusReach::Ask);
  ASSERT_TRUE(c.ok()) << c.error().fmt();
  EXPECT_FALSE(c->origin_url);
  EXPECT_EQ(c->origin_listing.kind, OriginListing::Kind::NotAsked);
  EXPECT_FALSE(c->base_tip);
  EXPECT_EQ(branch_holder_of(*c, HolderRef::origin()), (BranchHolder{HolderKind::Origin, ""}));
}

TEST_F(CensusTest, TheOriginUrlIsShownWithoutItsPassword) {
  // Known locally, so that nothing asks the address below.
  git(checkout(), {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
  git(checkout(), {"remote", "set-url", "origin", "https://user:secret@example.com/acme/tool.git"});
  auto c = census(CensusReach::None);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->origin_url);
  EXPECT_EQ(c->origin_url->find("secret"), std::string::npos) << *c->origin_url;
}

TEST_F(CensusTest, UnknownIdentityIsTheResolversError) {
  load();
  CensusInputs inputs{context->registry, context->session_records, context->streams, context->trailer_keys};
  auto c = take_census(inputs, "example.com/acme/nothing", CensusReach::None);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message().find("is not a registered repository"), std::string::npos) << c.error().fmt();
}

TEST(ListSubdirectories, MissingIsEmptyUnreadableIsAProblemLinksFollowed) {
  test_support::TempDir dir;
  std::vector<UnknownCause> problems;
  EXPECT_TRUE(list_subdirectories(dir / "missing", problems).empty());
  EXPECT_TRUE(problems.empty());
  write_file(dir / "file", "x");
  EXPECT_TRUE(list_subdirectories(dir / "file", problems).empty());
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].operation, "census");
  EXPECT_EQ(problems[0].subject, (dir / "file").string());

  fs::create_directories(dir / "top" / "b");
  fs::create_directories(dir / "top" / "a");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "top" / "c-link");
  fs::create_directory_symlink(dir / "gone", dir / "top" / "d-dangling");
  write_file(dir / "top" / "e-file", "x");
  problems.clear();
  auto subs = list_subdirectories(dir / "top", problems);
  std::vector<std::string> names;
  for (const auto& s : subs) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c-link"}));
  EXPECT_TRUE(problems.empty());
  EXPECT_TRUE(is_empty_directory(dir / "top" / "a"));
  EXPECT_FALSE(is_empty_directory(dir / "top"));
  EXPECT_FALSE(is_empty_directory(dir / "file"));
  EXPECT_FALSE(is_empty_directory(dir / "missing"));
}

}  // namespace
}  // namespace korvel::retire::testing

namespace korvel::retire::testing {
namespace {

// The census as a judgement reads it is made once for the branches of a pass, and made again
// whenever the census reads differently, so no judgement reads a stale one.
TEST(JudgeCensusView, IsKeptWhileTheCensusReadsTheSameAndRemadeWhenItChanges) {
  std::vector<workspace::Record> records(3);
  records[0].token = "s-one";
  std::vector<status::Recorded> streams(2);
  Census census;
  census.repository.identity = "github.com/o/n";
  census.repository.checkout = "/w";
  census.base = "main";
  census.base_tip = std::string(40, 'a');
  census.session_records = records;
  census.streams = streams;

  auto first = judge_census_view(census);
  auto again = judge_census_view(census);
  EXPECT_EQ(first.get(), again.get());
  EXPECT_EQ(first->session_records.size(), 3u);
  EXPECT_EQ(first->session_records[0].token, "s-one");
  EXPECT_EQ(first->streams.size(), 2u);

  struct Row {
    const char* what;
    std::function<void(Census&)> change;
  };
  std::vector<workspace::Record> more(4);
  const std::vector<Row> rows = {
      {"the base moved", [](Census& c) { c.base_tip = std::string(40, 'b'); }},
      {"the journals are no longer read whole", [](Census& c) { c.streams_unlisted = true; }},
      {"another use floor", [](Census& c) { c.use_floor = std::chrono::seconds(1); }},
      {"other session records", [&](Census& c) { c.session_records = more; }},
      {"fewer journals", [&](Census& c) { c.streams = std::span<const status::Recorded>(streams).first(1); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Census changed = census;
    auto before = judge_census_view(changed);
    row.change(changed);
    auto after = judge_census_view(changed);
    EXPECT_NE(before.get(), after.get());
    EXPECT_EQ(after->session_records.size(), changed.session_records.size());
    EXPECT_EQ(after->streams.size(), changed.streams.size());
    EXPECT_EQ(after->base_tip, changed.base_tip);
    EXPECT_EQ(after->streams_unlisted, changed.streams_unlisted);
    // The view a judgement still holds stays whole.
    EXPECT_EQ(before->identity, "github.com/o/n");
  }
}

}  // namespace
}  // namespace korvel::retire::testing
