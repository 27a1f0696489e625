#include "workspace/run_clone_upkeep.hpp"

#include <gtest/gtest.h>

#include "git/refs.hpp"
#include "places_world.hpp"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;
using places_test::Host;
using places_test::Registered;
using test_support::git;
using test_support::RepoFixture;
using test_support::TempDir;
using test_support::write_file;

TEST(FetchForSession, FetchesRecordsAndPins) {
  Registered w;
  // Origin moves on; the fetch brings it in and the event names the checkout.
  git(w.second, {"checkout", "-q", "-b", "news"});
  write_file(w.second / "n.txt", "n");
  git(w.second, {"add", "n.txt"});
  git(w.second, {"commit", "-q", "-m", "news"});
  git(w.second, {"push", "-q", "origin", "news"});
  auto stream = stream::open("s-fetch");
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE(fetch_for_session(w.work(), *stream).ok());
  EXPECT_TRUE(git::ref_exists(w.work(), "refs/remotes/origin/news"));
  std::string journal = test_support::read_file(w.host.home.path() / "streams" / "s-fetch.ndjson");
  EXPECT_NE(journal.find("\"kind\":\"fetch\""), std::string::npos) << journal;
  EXPECT_NE(journal.find("\"payload\":{\"remote\":\"origin\",\"checkout\":\"" + w.work().string() + "\"}"),
            std::string::npos)
      << journal;
  EXPECT_EQ(git(w.work(), {"config", "gc.auto"}), "0\n");
  EXPECT_EQ(git(w.work(), {"config", "gc.pruneExpire"}), "never\n");

  // Without an origin nothing is fetched or recorded, and retention is still pinned.
  RepoFixture lone(false);
  auto quiet = stream::open("s-quiet");
  ASSERT_TRUE(quiet.ok());
  ASSERT_TRUE(fetch_for_session(lone.work, *quiet).ok());
  EXPECT_FALSE(fs::exists(w.host.home.path() / "streams" / "s-quiet.ndjson"));
  EXPECT_EQ(git(lone.work, {"config", "gc.pruneExpire"}), "never\n");

  // A fetch that fails is the step's failure.
  git(w.work(), {"remote", "set-url", "origin", (w.extra / "gone.git").string()});
  EXPECT_FALSE(fetch_for_session(w.work(), *stream).ok());
}

TEST(UnreadableRunClone, OnlyWithAFailureAndARecordedMerge) {
  Host host;
  RepoFixture repo(false);
  auto record = places_test::session("s-clone", "local/x", repo.dir.path());
  record.clone = repo.work;
  auto merged = [](const Record& r) -> std::optional<std::string> {
    return r.token == "s-clone" ? std::optional<std::string>("abc123") : std::nullopt;
  };
  EXPECT_FALSE(unreadable_run_clone(record, merged).has_value());

  // Damage the object store: the commit HEAD names is gone.
  std::string head = repo.head();
  fs::remove(repo.work / ".git" / "objects" / head.substr(0, 2) / head.substr(2));
  auto found = unreadable_run_clone(record, merged);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->merge_commit, "abc123");
  EXPECT_FALSE(found->failure.empty());
  // No merge on record: nothing, also with the stand-in.
  EXPECT_FALSE(unreadable_run_clone(record, [](const Record&) { return std::optional<std::string>(); }).has_value());
  EXPECT_FALSE(unreadable_run_clone(record).has_value());
  // A clone that is gone cannot be run in: its failure counts too.
  record.clone = repo.dir.path() / "missing";
  EXPECT_TRUE(unreadable_run_clone(record, merged).has_value());
}

}  // namespace
}  // namespace korvel::workspace
