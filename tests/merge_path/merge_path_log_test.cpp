/*
 * Tests what is kept of a push's output: a numbered log file under the run root, an artifact, and
 * a push event in the stream that refers to both. The fixture's push() wraps text as an accepted
 * or rejected outcome and hands it to preserve_merge_path_log; the tests then read back the
 * directory, the event and stderr. A failed file copy costs only that copy and a warning, while
 * the event is still recorded.
 */
#include "merge_path/merge_path_log.hpp"

#include <gtest/gtest.h>

#include "publish/journal_lines.hpp"
#include "records/json.hpp"
#include "stream/artifact.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace korvel::merge_path {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::records_of_kind;
using test_support::ScopedEnv;
using test_support::TempDir;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before tests look at the
  // first and last.
  std::sort(names.begin(), names.end());
  return names;
}

class MergePathLog : public ::testing::Test {
 protected:
  // Declaration order is setup order: KORVEL_HOME must point at the temporary home before the
  // stream is opened.
  TempDir home;
  TempDir run;
  ScopedEnv env{"KORVEL_HOME", home.path().string()};
  // Puts a known secret in the environment, so a test can check that it does not reach the log.
  ScopedEnv secret{"KORVEL_TEST_TOKEN", "s3cr3t-value-123"};
  stream::EventStream stream = *stream::open("s-push");

  PreservedLog push(const std::string& branch, const std::string& text, bool accepted = true,
                    std::optional<fs::path> root = std::nullopt) {
    git::PushOutcome outcome = accepted ? git::PushOutcome(git::PushAccepted{text})
                                        : git::PushOutcome(git::PushRejected{text, {}, {}});
    // An absent root falls back to run, so this helper cannot express "no run root"; the test for
    // that case calls preserve_merge_path_log directly.
    return preserve_merge_path_log(stream, branch, outcome, root ? root : std::optional<fs::path>(run.path()),
                                   records::Phase::Development, std::string("abc123"));
  }
};

TEST_F(MergePathLog, NumbersLogsPerBranchAndRecordsThePush) {
  auto first = push("feature/x", "To origin\n! [rejected] s3cr3t-value-123\n", false);
  // The slash in the branch name becomes a dash, which keeps the logs in one directory level.
  const fs::path dir = run.path() / "gate-logs" / "feature-x";
  ASSERT_TRUE(first.file.has_value());
  EXPECT_EQ(*first.file, dir / "gate-0001.log");
  EXPECT_EQ(read_file(*first.file).find("s3cr3t-value-123"), std::string::npos) << "the log is redacted";
  ASSERT_TRUE(first.artifact.has_value());
  EXPECT_EQ(push("feature/x", "again").file, dir / "gate-0002.log");

  auto events = records_of_kind(stream.path, "push");
  ASSERT_EQ(events.size(), 2u);
  const auto& p = events[0].payload;
  EXPECT_EQ(p.find("branch")->as_string(), "feature/x");
  EXPECT_EQ(p.find("remote")->as_string(), "origin");
  EXPECT_FALSE(p.find("accepted")->as_bool());
  EXPECT_EQ(p.find("preserved_log")->as_string(), (dir / "gate-0001.log").string());
  EXPECT_EQ(p.find("head")->as_string(), "abc123");
  // Significance follows the outcome: the rejected push is a blocker, the accepted one just
  // progress.
  EXPECT_EQ(events[0].labels.find_extra("significance")->as_string(), "blocker");
  EXPECT_EQ(events[1].labels.find_extra("significance")->as_string(), "progress");
  ASSERT_EQ(events[0].artifacts.size(), 1u);
  EXPECT_EQ(events[0].artifacts[0].id, *first.artifact);
  EXPECT_EQ(events[0].phase, records::Phase::Development);
}

TEST_F(MergePathLog, ContinuesAboveTheHighestLogAndKeepsTen) {
  const fs::path dir = gate_log_dir(run.path(), "main");
  fs::create_directories(dir);
  test_support::write_file(dir / "gate-0007.log", "old");
  test_support::write_file(dir / "notes.txt", "not a log");
  // The next number is the highest one present plus one, not the count of logs or the first gap.
  EXPECT_EQ(push("main", "eighth").file, dir / "gate-0008.log");
  // Ten more pushes write 9 to 18. Keeping ten logs drops 7 and 8, while notes.txt is neither
  // counted nor removed.
  for (int i = 0; i < 10; ++i) push("main", "more");
  auto names = names_in(dir);
  EXPECT_EQ(names.size(), 11u);  // ten logs and the notes
  EXPECT_EQ(names.front(), "gate-0009.log");
  EXPECT_EQ(names[9], "gate-0018.log");
  EXPECT_EQ(names.back(), "notes.txt");
}

TEST_F(MergePathLog, BranchNamesBecomeSafeDirectoryNames) {
  push("has space", "x");
  EXPECT_TRUE(fs::exists(gate_log_dir(run.path(), "has space") / "gate-0001.log"));
  EXPECT_EQ(gate_log_dir(run.path(), "has space").filename().string().size(), 12u);
}

TEST_F(MergePathLog, WithoutARunRootOnlyTheArtifactIsKept) {
  testing::internal::CaptureStderr();
  auto kept = preserve_merge_path_log(stream, "main", git::PushAccepted{"ok"}, std::nullopt, records::Phase::Integrate,
                                      std::nullopt);
  // A missing run root is a normal case, so nothing is printed.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(kept.file.has_value());
  ASSERT_TRUE(kept.artifact.has_value());
  EXPECT_EQ(*stream::read_artifact(*kept.artifact), "ok");
  auto events = records_of_kind(stream.path, "push");
  ASSERT_EQ(events.size(), 1u);
  // Without a file or a head commit, the keys preserved_log and head are left out and not written
  // as null.
  EXPECT_EQ(records::to_compact(events[0].payload),
            R"({"branch":"main","remote":"origin","accepted":true,"output":"ok"})");
}

TEST_F(MergePathLog, AFullDirectoryLosesOnlyTheFileCopy) {
  const fs::path dir = gate_log_dir(run.path(), "main");
  fs::create_directories(dir);
  // Names have four digits, so nothing can follow 9999 and no number can be claimed, though the
  // directory holds a single log.
  test_support::write_file(dir / "gate-9999.log", "last");
  testing::internal::CaptureStderr();
  auto kept = push("main", "one more");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "korvel: warning: the push of main is recorded without what it wrote: invalid input: cannot claim a "
            "preserved merge-path log number under " + dir.string() +
                ": ten thousand attempts is not a branch's history\n");
  EXPECT_FALSE(kept.file.has_value());
  auto events = records_of_kind(stream.path, "push");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.find("preserved_log"), nullptr);
  // The artifact is stored apart from the file, so the push's text survives here.
  EXPECT_EQ(events[0].artifacts.size(), 1u);
}

TEST_F(MergePathLog, AnUncreatableDirectoryIsAWarning) {
  // A plain file at this path makes creating the branch directory below it fail.
  test_support::write_file(run.path() / "gate-logs", "a file where the directory goes");
  testing::internal::CaptureStderr();
  auto kept = push("main", "x");
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string want = "korvel: warning: the push of main is recorded without what it wrote: invalid input: "
                           "cannot create " + (run.path() / "gate-logs" / "main").string() + ": ";
  // Only the beginning is compared, because the rest is the system's own error text.
  EXPECT_EQ(err.rfind(want, 0), 0u) << err;
  EXPECT_FALSE(kept.file.has_value());
  EXPECT_EQ(records_of_kind(stream.path, "push").size(), 1u);
}

}  // namespace
}  // namespace korvel::merge_path
