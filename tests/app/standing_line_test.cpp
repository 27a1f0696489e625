/*
 * Pins the exact one-line prose that standing_line gives a change request: a table pairs states,
 * draft flags and checks summaries with their text, and one loop fills a ChangeStanding from each
 * row and compares the whole string.
 */
#include "app/standing_line.hpp"

#include <gtest/gtest.h>

namespace korvel::app {
namespace {

TEST(StandingLine, StateDraftAndChecks) {
  std::vector<std::string> eleven;
  // The failed-checks row gets c1 to c11, one more than the line names: the text stops at c10 and
  // ends with "and 1 more".
  for (int i = 1; i <= 11; ++i) eleven.push_back("c" + std::to_string(i));
  struct Case {
    records::StandingState state;
    bool draft;
    records::ChecksSummary checks;
    std::string want;  // after "{url} — "
  };
  // One merge has the landing flag set and the other does not, so " (a landing)" has to follow the
  // flag and not the merged state alone.
  const std::vector<Case> cases = {
      {records::StandingOpen{}, true, records::ChecksPending{{"build", "lint"}},
       "open; base main, head topic at abc, a draft; checks pending (build, lint)"},
      {records::StandingMerged{"main", "m1", true, "2026-01-01T00:00:00Z"}, false, records::ChecksPassed{},
       "merged into main at m1 (a landing); base main, head topic at abc, ready for review; checks passed"},
      {records::StandingMerged{"dev", "m2", false, std::nullopt}, false, records::ChecksPassedWithSkipped{{"docs"}},
       "merged into dev at m2; base main, head topic at abc, ready for review; checks passed with skipped (docs)"},
      {records::StandingClosed{true}, false, records::ChecksNoneRequired{},
       "closed, its base deleted; base main, head topic at abc, ready for review; checks none required"},
      {records::StandingClosed{false}, false, records::ChecksFailed{eleven},
       "closed; base main, head topic at abc, ready for review; checks failed (c1, c2, c3, c4, c5, c6, c7, c8, c9, "
       "c10, and 1 more)"},
  };
  for (const auto& c : cases) {
    records::ChangeStanding s;
    s.url = "https://github.com/o/n/pull/7";
    s.base = "main";
    s.head_branch = "topic";
    s.head = "abc";
    s.draft = c.draft;
    s.state = c.state;
    s.checks = c.checks;
    EXPECT_EQ(standing_line(s), "https://github.com/o/n/pull/7 — " + c.want);
  }
}

}  // namespace
}  // namespace korvel::app
