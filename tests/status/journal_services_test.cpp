// The sessions code and the recoverable report answered from the journal, through the program.
#include <gtest/gtest.h>

#include "app/handler_context.hpp"
#include "status/stream_lines.hpp"
#include "support/fixtures.hpp"
#include "support/session_world.hpp"

namespace korvel::status {
namespace {

using test_support::git;
using test_support::kWorldIdentity;
using test_support::SessionWorld;
using testing::Line;

namespace fs = std::filesystem;

// Closing needs proof that the session's work has landed. With the clone's objects gone git cannot
// give it, so the first close is refused, and the second succeeds only because a merge was
// recorded in between.
TEST(JournalServices, ASessionWhoseCloneIsUnreadableClosesFromItsRecordedMerge) {
  SessionWorld world;
  auto r = world.lay_out("s-000000000001", "korvel/one");
  const fs::path objects = r.clone / ".git" / "objects";
  fs::remove_all(objects);
  // The empty directories are put back so that git still takes the clone for a repository but
  // finds none of its commits.
  fs::create_directories(objects / "pack");
  fs::create_directories(objects / "info");

  auto refused = world.korvel({"session", "close", r.token});
  EXPECT_NE(refused.exit_code, 0) << refused.out;
  // The refused close must leave the session open, or the second close would not start from the
  // same state.
  EXPECT_EQ(world.read(r.token).state, workspace::SessionState::Open);

  // The merge of the session's change request, recorded in its own stream.
  const std::string merge(40, 'c');
  // The session's stream already has lines, so the merge is added after them and the whole text is
  // written back.
  std::string text = test_support::read_file(world.home / "streams" / (r.token + ".ndjson"));
  text += Line{r.token, "change-merged",
               R"({"sha":")" + merge + R"(","url":"https://example.com/acme/tool/pull/5"})",
               "2026-03-01T10:00:00.000Z", kWorldIdentity}
              .text() +
          "\n";
  test_support::write_file(world.home / "streams" / (r.token + ".ndjson"), text);
  auto closed = world.korvel({"session", "close", r.token});
  ASSERT_EQ(closed.exit_code, 0) << closed.err;
  EXPECT_NE(closed.err.find("this session's work is recorded as landed at " + merge), std::string::npos)
      << closed.err;
  EXPECT_EQ(world.read(r.token).state, workspace::SessionState::Closed);
  // Closing on the strength of the journal does not delete the clone that could not be read.
  EXPECT_TRUE(fs::exists(r.clone));
}

TEST(JournalServices, RecoverableShowsABranchPreservedOnTheOrigin) {
  SessionWorld world;
  git(world.repo.work, {"checkout", "-q", "-b", "feature"});
  const std::string tip = world.repo.commit("f.txt", "f\n", "feat: feature");
  git(world.repo.work, {"checkout", "-q", "main"});
  auto before = world.korvel({"recoverable", "--json"});
  ASSERT_EQ(before.exit_code, 0) << before.err;
  EXPECT_EQ(before.out.find("\"on_origin\""), std::string::npos) << before.out;

  // The test never pushes the branch. The on_origin entry that appears below can therefore come
  // only from this journal line, whose remote and commit it repeats.
  testing::write_stream(world.home / "streams", "preserve-feature",
                        {Line{"preserve-feature", "branch-preserved",
                              R"({"outcome":"pushed","branch":"feature","remote":"origin","commit":")" + tip + R"("})",
                              "2026-03-01T10:00:00.000Z", kWorldIdentity}});
  auto after = world.korvel({"recoverable", "--json"});
  ASSERT_EQ(after.exit_code, 0) << after.err;
  EXPECT_NE(after.out.find("\"on_origin\":{\"remote\":\"origin\",\"commit\":\"" + tip + "\"}"), std::string::npos)
      << after.out;
}

TEST(JournalServices, SessionStateOfARetiredBranchDoesNotReadItsBase) {
  SessionWorld world;
  auto r = world.record("s-000000000002", "feature/gone");
  // A base that does not exist makes any reading of it fail. The first session_state call shows
  // that failure, so the later success proves that the base was no longer needed.
  r.base = "no-such-base";
  r.clone = world.repo.work;
  world.store(r);
  app::ProgramOperations ops;
  EXPECT_FALSE(ops.session_state(r.token).ok());

  // Made-up hashes: the retirement must be believed as recorded, as git could not confirm either
  // commit.
  const std::string tip(40, 'a'), base(40, 'b');
  testing::write_stream(
      // Named neither after the session nor the branch's runs: found through its labels and payload.
      world.home / "streams", "branch-feature-gone",
      {Line{"branch-feature-gone", "branch-retired",
            R"({"identity":")" + std::string(kWorldIdentity) + R"(","branch":"feature/gone","tip":")" + tip +
                R"(","class":"retirable","reason":null,"proof":{"kind":"content-identical","base_commit":")" + base +
                R"("},"superseded_by":null,"differing_paths":[],"mode":"retire","trigger":"verb","deleted":[],)"
                R"("failed":[],"slots_returned":[],"run_roots_removed":[],"sessions_closed":[]})",
            "2026-03-01T10:00:00.000Z", kWorldIdentity}});
  // The ops object was created before the stream was written, so the journal is read at the time
  // of the call and not once at construction.
  auto view = ops.session_state(r.token);
  ASSERT_TRUE(view.ok()) << view.error().fmt();
  EXPECT_FALSE(view->carries_incomplete_step);
}

}  // namespace
}  // namespace korvel::status
