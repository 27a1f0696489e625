/*
 * Pins how the git layer reads and writes commit text: the kind and rank of a subject, the
 * trailers in a message, and the message for a preserved incomplete step. Two ranking functions
 * run over one table, so they cannot drift apart. A TrailerKeys prefix selects the lines that
 * trailer_values reads and incomplete_step_message writes, while incomplete_status_trailer takes
 * any well-formed prefix and returns it.
 */
#include "git/commit_kinds.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "git/scans.hpp"

namespace korvel::git {
namespace {

struct KindCase {
  const char* subject;
  CommitKind kind;
};

// An exclamation mark before the first colon wins whatever the type, so "a!b: x" is Breaking,
// while "fix: a! b" stays Fix because its mark comes later. Types match exactly: "Feat", "feature"
// and "feat :" give None. A scope need not be closed.
TEST(ConventionalCommitKind, Table) {
  const KindCase cases[] = {
      {"feat(api)!: drop the old form", CommitKind::Breaking},
      {"wip!: x", CommitKind::Breaking},
      {"feat!: x", CommitKind::Breaking},
      {"a!b: x", CommitKind::Breaking},
      {"feat: x", CommitKind::Feat},
      {"feat(scope: x", CommitKind::Feat},
      {"fix(parser): x", CommitKind::Fix},
      {"perf: x", CommitKind::Perf},
      {"refactor: x", CommitKind::Refactor},
      {"docs(readme): x", CommitKind::Minor},
      {"ci: x", CommitKind::Minor},
      {"build: x", CommitKind::Minor},
      {"style: x", CommitKind::Minor},
      {"test: x", CommitKind::Minor},
      {"Feat: x", CommitKind::None},
      {"feat : x", CommitKind::None},
      {"feat", CommitKind::None},
      {"chore: x", CommitKind::None},
      {"revert: x", CommitKind::None},
      {": x", CommitKind::None},
      {"", CommitKind::None},
      {"feature: x", CommitKind::None},
      {"fe: x", CommitKind::None},
      {" feat: x", CommitKind::None},
      {"fix: a! b", CommitKind::Fix},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conventional_commit_kind(c.subject), c.kind) << c.subject;
    // The git layer's describing-subject choice ranks by the same rule.
    EXPECT_EQ(conventional_rank(c.subject), rank(c.kind)) << c.subject;
  }
}

TEST(ConventionalCommitKind, RanksOrderCandidatesStably) {
  std::vector<std::string> subjects = {"docs: a", "perf: b", "chore: c", "refactor: d", "docs: e", "feat!: f"};
  // Only the rank is compared, so the stable sort keeps equal ranks in input order: "docs: a"
  // stays ahead of "docs: e".
  std::stable_sort(subjects.begin(), subjects.end(), [](const auto& a, const auto& b) {
    return rank(conventional_commit_kind(a)) > rank(conventional_commit_kind(b));
  });
  EXPECT_EQ(subjects, (std::vector<std::string>{"feat!: f", "perf: b", "refactor: d", "docs: a", "docs: e", "chore: c"}));
  EXPECT_EQ(commit_kind_name(CommitKind::Breaking), "breaking");
  EXPECT_EQ(commit_kind_name(CommitKind::Minor), "minor");
  EXPECT_EQ(commit_kind_name(CommitKind::None), "none");
}

TEST(TrailerValues, RecoveredIncompleteLinesInCommitAndLineOrder) {
  auto keys = trailers::TrailerKeys::defaults();
  std::vector<LoggedCommit> commits = {
      {"c1", "subject\n\n   Korvel-Recovered-Incomplete: abc\nKorvel-Recovered-Incomplete:\n"},
      {"c2", "other\n\nkorvel-Recovered-Incomplete: lower\nKorvel-Change-Base: main"},
      {"c3", "third\n\n\tKorvel-Recovered-Incomplete:   def  \r\nKorvel-Recovered-Incomplete: ghi"},
  };
  // Leading blanks, trailing spaces and the carriage return are trimmed. An empty value still
  // counts as an entry, and the lowercase key in c2 does not match.
  EXPECT_EQ(trailer_values(commits, keys), (std::vector<std::string>{"abc", "", "def", "ghi"}));
  EXPECT_TRUE(trailer_values({{"c", "no trailer here"}}, keys).empty());
  EXPECT_TRUE(trailer_values({}, keys).empty());
  auto other = trailers::TrailerKeys::from_prefix("Acme-");
  EXPECT_EQ(trailer_values({{"c", "x\n\nAcme-Recovered-Incomplete: 1\nKorvel-Recovered-Incomplete: 2"}}, other),
            (std::vector<std::string>{"1"}));
}

// The prefix is whatever precedes "Status" and needs no closing hyphen, as "x1" shows, but it may
// not be empty, start with a hyphen or contain an underscore. The value may be padded, yet must be
// exactly "incomplete".
TEST(IncompleteStatusTrailer, Table) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Korvel-Status: incomplete", "Korvel-"},
      {"Korvel-Status:   incomplete  ", "Korvel-"},
      {"  Acme-Status: incomplete", "Acme-"},
      {"x1Status: incomplete", "x1"},
      {"Korvel-Status: Incomplete", std::nullopt},
      {"Korvel-Status : incomplete", std::nullopt},
      {"Status: incomplete", std::nullopt},
      {"-x-Status: incomplete", std::nullopt},
      {"Korvel_Status: incomplete", std::nullopt},
      {"Korvel-Status: incomplete step", std::nullopt},
      {"Korvel-Status incomplete", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, prefix] : cases) EXPECT_EQ(incomplete_status_trailer(line), prefix) << line;
}

TEST(IncompleteStepMessage, ExactTexts) {
  auto keys = trailers::TrailerKeys::defaults();
  EXPECT_EQ(incomplete_step_message("work on feature/x", keys, std::nullopt),
            "chore: preserve work on feature/x (incomplete step)\n\nPreserved by korvel after the session did not "
            "complete.\n\nKorvel-Status: incomplete");
  // A base adds a second trailer after the status line; without one, as above, that line is left
  // out entirely. Neither text ends in a newline.
  EXPECT_EQ(incomplete_step_message("work on feature/x", trailers::TrailerKeys::from_prefix("Acme-"), "feature/a"),
            "chore: preserve work on feature/x (incomplete step)\n\nPreserved by korvel after the session did not "
            "complete.\n\nAcme-Status: incomplete\nAcme-Change-Base: feature/a");
}

}  // namespace
}  // namespace korvel::git
