#include "sweep/sweep_prose.hpp"

#include <gtest/gtest.h>

#include "retire/retire_report.hpp"

namespace korvel::sweep {
namespace {

TEST(SizeText, Units) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  const std::vector<Case> cases = {{0, "0 bytes"},          {999, "999 bytes"},      {1000, "1.0 kB"},
                                   {1500000, "1.5 MB"},     {999999999, "1000.0 MB"}, {2500000000, "2.5 GB"}};
  for (const auto& c : cases) EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;
}

TEST(AgeFloorText, EachDisposition) {
  EXPECT_EQ(age_floor_text(Forgotten{}, true), "would be forgotten");
  EXPECT_EQ(age_floor_text(Forgotten{}, false), "forgotten");
  EXPECT_EQ(age_floor_text(KeptYoung{120, 86400}, false),
            "kept: it was written 2 minute(s) ago, inside the 24 hour(s) the age floor leaves alone");
  EXPECT_EQ(age_floor_text(NotRemovable{"Permission denied"}, false),
            "kept: this host would not remove it: Permission denied");
}

TEST(RenderReport, EmptyRehearsal) {
  SweepReport r;
  r.root = "/h/workspaces";
  r.dry_run = true;
  r.min_age = cli::MinAge{86400, 0};
  r.examined.push_back({std::nullopt, "/h/workspaces/publications", {}, "publications"});
  r.examined.push_back({2, "/h/workspaces/recoveries", {"bad entry"}, "recoveries"});
  EXPECT_EQ(render_report(r),
            "korvel sweep: would reclaim 0 workspace(s), 0 bytes, keeping anything written inside the last 24 hour(s).\n"
            "Nothing was removed: this was a rehearsal.\n"
            "Families examined:\n"
            "  publications \u2014 nothing has cut a run root at /h/workspaces/publications yet\n"
            "  recoveries \u2014 2 run root(s) in /h/workspaces/recoveries\n"
            "    \u2026and one entry of it this sweep could not examine: bad entry\n"
            "Families not examined:\n  none\n"
            "Reclaimed:\n  none\n"
            "Retained:\n  none\n"
            "Session records with nothing left behind them:\n  none\n"
            "Finished branches:\n  not examined\n"
            "This answers for the publication and recovery workspaces korvel owns under /h/workspaces, for the session "
            "records beside them, for the finished branches of the registered identities, and for nothing else on this "
            "host.");
}

TEST(RenderReport, Entries) {
  SweepReport r;
  r.root = "/w";
  r.not_examined.push_back({"/w/x", "not a family this verb cuts run roots under", "whoever put it there", "stray"});
  r.reclaimed.push_back({{}, "/w/publications/a-b-c-d", 1500});
  r.retained.push_back({"/w/publications/zz", workspace::LeaseHeld{}});
  r.session_records.push_back({"/s/t.json", "tok", "work/x", Forgotten{}});
  r.finished_branches = retire::FinishedBranchesReport{};
  std::string text = render_report(r);
  EXPECT_NE(text.find("korvel sweep: reclaimed 1 workspace(s), 1.5 kB, keeping anything written inside the last 0 "
                      "second(s).\nFamilies examined:\nFamilies not examined:\n"
                      "  /w/x \u2014 not a family this verb cuts run roots under\n    stray, reached by whoever put it "
                      "there\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Reclaimed:\n  /w/publications/a-b-c-d \u2014 1.5 kB\n"), std::string::npos);
  EXPECT_NE(text.find("Retained:\n  /w/publications/zz \u2014 a live session holds its occupancy lease;"),
            std::string::npos);
  EXPECT_NE(text.find("  /s/t.json \u2014 the session tok on work/x, forgotten\n"), std::string::npos);
  EXPECT_NE(text.find("Finished branches:\n  none\n"), std::string::npos);

  // One summary line per examined branch, in the pass's order.
  retire::RetirementReport kept;
  kept.verdict.branch = "feature/a";
  retire::RetirementReport retired = kept;
  retired.verdict.branch = "feature/b";
  retired.outcome = retire::RetirementOutcome::Retired;
  r.finished_branches->examined = {kept, retired};
  text = render_report(r);
  EXPECT_NE(text.find("Finished branches:\n  " + retire::summary_line(kept) + "\n  " + retire::summary_line(retired) +
                      "\nThis answers"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace korvel::sweep
