#include "status/prose.hpp"

#include <gtest/gtest.h>

namespace korvel::status {
namespace {

StatusReport bare_report() {
  StatusReport r;
  r.identity = ReportIdentity{"github.com/acme/tool", "/work/tool", records::Approvals::None};
  r.branch.name = "feature/x";
  r.branch.base = "main";
  r.publication.state = PublicationState::Unpublished;
  r.publication.merge_policy = records::MergePolicy::ChangeOpen;
  r.checks.because = "identity github.com/acme/tool is not reachable";
  r.next = records::NextStep{std::nullopt, "nothing to say"};
  return r;
}

TEST(StatusProse, AReportWithNothingOptional) {
  EXPECT_EQ(write_status_prose(bare_report()),
            "work: feature/x [github.com/acme/tool]\n"
            "identity:\n  key: github.com/acme/tool\n  publication checkout: /work/tool\n  approvals: none\n"
            "session: none recorded for this branch\n"
            "branch:\n  name: feature/x\n  base: main\n"
            "  ahead: unknown — nothing on this host holds the branch\n"
            "  provenance: unknown — nothing on this host holds the branch\n"
            "  on origin: not preserved\n"
            "  held by: nothing this identity keeps work in\n"
            "publication:\n  state: unpublished\n  landed: unknown\n  decided by: content comparison\n"
            "  change request: none recorded\n  merge policy: change-open\n"
            "checks: unavailable — identity github.com/acme/tool is not reachable\n"
            "merge path: no verdict recorded for this work\n"
            "next:\n  nothing advances this work\n  because: nothing to say\n");
}

TEST(StatusProse, AReportWithEveryPart) {
  StatusReport r = bare_report();
  r.session = SessionEntry{"s-0123456789ab", records::SessionState::Closed, records::Liveness::Live, "main",
                           "/runs/s/clone", "/runs/s/worktree"};
  r.branch.change_base = "develop";
  r.branch.ahead = 2;
  r.branch.provenance = Provenance::IncompleteAttested;
  r.branch.on_origin = records::OnOrigin{"origin", "abc123"};
  r.branch.stack_base = std::vector<records::ParentHead>{{"a", "h1"}, {"b", "h2"}};
  r.branch.holders = {BranchCopy{"/work/tool", std::nullopt, CopyHolder::PublicationCheckout},
                      BranchCopy{"/work/tool2", std::nullopt, CopyHolder::RegisteredCheckout},
                      BranchCopy{"/runs/s/clone", "s-0123456789ab", CopyHolder::RunClone},
                      BranchCopy{"/runs/t/clone", std::nullopt, CopyHolder::RunClone}};
  RecordedRetirement retired;
  retired.klass = records::RetirementClass::Retirable;
  retired.proof = records::MergedChangeRequest{"https://github.com/acme/tool/pull/7", "h9"};
  retired.trigger = records::RetirementTrigger::SessionClose;
  retired.mode = records::RetirementMode::Automatic;
  retired.at = "2026-03-01T10:00:00.000Z";
  retired.tip = "t1";
  r.retired = retired;
  r.publication.state = PublicationState::LandedInPart;
  r.publication.landed.state = records::LandingState::InPart;
  r.publication.landed.evidence = records::LandingEvidence{records::EvidenceTier::ChangeRequest, "m1", {}, {}};
  r.publication.landed.unlanded = 3;
  r.publication.change_url = "https://github.com/acme/tool/pull/7";
  r.publication.held_as_draft = false;
  r.publication.draft = fold::DraftState{fold::Asked{fold::Held{"waiting for the design review"}}};
  r.publication.described = fold::DescribedReport{fold::Stamp{"2026-03-01T09:00:00.000Z"}, fold::ArtifactId{"a1"},
                                                  std::string("say \"hi\"")};
  r.publication.merge_policy = records::MergePolicy::ChangeAuto;
  r.checks.available = true;
  r.checks.checks = {CheckEntry{"ci", "COMPLETED", "SUCCESS", Tristate::Yes, publish::CheckOutcome::Passed},
                     CheckEntry{"lint", "QUEUED", std::nullopt, Tristate::No, publish::CheckOutcome::Pending}};
  r.checks.sources = {host::CheckSourceKind::StatusChecks, host::CheckSourceKind::BranchRules};
  r.merge_path = records::MergePathReport{records::MergePathVerdict::Unrecorded, "/logs/1.log", "s-0123456789ab"};
  r.next = records::NextStep{"korvel publish-branch feature/x --repo /work/tool", "it has commits"};
  r.notes = {"first note", "second note"};
  EXPECT_EQ(write_status_prose(r),
            "work: feature/x [github.com/acme/tool]\n"
            "identity:\n  key: github.com/acme/tool\n  publication checkout: /work/tool\n  approvals: none\n"
            "session:\n  token: s-0123456789ab\n  state: closed (live)\n  base: main\n  clone: /runs/s/clone\n"
            "  worktree: /runs/s/worktree\n"
            "branch:\n  name: feature/x\n  base: main\n  change base recorded: develop\n"
            "  ahead of main: 2 commit(s)\n  provenance: incomplete (attested)\n"
            "  on origin: origin at abc123 — preserved, not published\n"
            "  stack base: merges a@h1, b@h2 — drafted against, never landed\n"
            "  held by:\n    /work/tool (publication checkout)\n    /work/tool2 (registered checkout)\n"
            "    /runs/s/clone (run clone of session s-0123456789ab)\n    /runs/t/clone (run clone)\n"
            "retired: retirable — merged-change-request — https://github.com/acme/tool/pull/7 merged at head h9; by "
            "session-close (automatic) at 2026-03-01T10:00:00.000Z, from t1\n"
            "publication:\n  state: landed in part (the branch has gone on since)\n  landed: in part\n"
            "  decided by: the change request's number in the base (m1), and 3 commit(s) of the branch are not in it\n"
            "  change request: https://github.com/acme/tool/pull/7\n  held as draft by the host: no\n"
            "  draft reason: held — waiting for the design review\n"
            "  described: 2026-03-01T09:00:00.000Z, body as artifact a1, titled \"say \\\"hi\\\"\"\n"
            "  merge policy: change-auto\n"
            "checks:\n  ci\tpassed\tCOMPLETED\tSUCCESS\trequired\n  lint\tpending\tQUEUED\t-\tnot required\n"
            "  sources: status-checks, branch-rules\n"
            "merge path:\n  verdict: a verdict this build does not read\n  recorded by: s-0123456789ab\n"
            "  log: /logs/1.log\n"
            "next:\n  korvel publish-branch feature/x --repo /work/tool\n  because: it has commits\n"
            "note: first note\nnote: second note\n");
}

TEST(StatusProse, WordsOfTheOtherVariants) {
  struct Case {
    const char* name;
    std::function<void(StatusReport&)> change;
    std::string line;
  };
  const std::vector<Case> cases{
      {"awaiting checks", [](StatusReport& r) { r.publication.draft = fold::DraftState{fold::AwaitingChecks{}}; },
       "  draft reason: awaiting-checks — its required checks are still running\n"},
      {"awaiting release",
       [](StatusReport& r) {
         r.publication.draft = fold::DraftState{fold::Asked{fold::AwaitingRelease{"v2", "pypi", "ref", "not yet out"}}};
       },
       "  draft reason: awaiting-release — not yet out\n"},
      {"reported without entries", [](StatusReport& r) { r.checks.available = true; },
       "checks: none reported on this work\nmerge path:"},
      {"landed", [](StatusReport& r) {
         r.publication.state = PublicationState::Landed;
         r.publication.landed.state = records::LandingState::Yes;
         r.publication.landed.evidence = records::LandingEvidence{records::EvidenceTier::Retired, "c9", {}, {}};
       },
       "  state: landed\n  landed: yes\n  decided by: the branch's recorded retirement (c9)\n"},
      {"kept retirement without a proof", [](StatusReport& r) {
         RecordedRetirement t;
         t.klass = records::RetirementClass::Keep;
         t.at = "T";
         t.tip = "p";
         r.retired = t;
       },
       "retired: keep — discarded, its work never landed; by verb (retire) at T, from p\n"},
      {"reclaimed", [](StatusReport& r) {
         RecordedRetirement t;
         t.klass = records::RetirementClass::SupersededWithChanges;
         t.mode = records::RetirementMode::Reclaim;
         t.at = "T";
         t.tip = "p";
         r.retired = t;
       },
       "retired: superseded-with-changes — reclaimed, its differences discarded; by verb (reclaim) at T, from p\n"},
      {"content identical", [](StatusReport& r) {
         RecordedRetirement t;
         t.klass = records::RetirementClass::Retirable;
         t.proof = records::ContentIdentical{"b1"};
         t.at = "T";
         t.tip = "p";
         r.retired = t;
       },
       "content-identical — every path its commits changed reads the same on b1;"},
      {"pass verdict without a log",
       [](StatusReport& r) { r.merge_path = records::MergePathReport{records::MergePathVerdict::Pass, {}, "s"}; },
       "merge path:\n  verdict: pass\n  recorded by: s\nnext:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusReport r = bare_report();
    c.change(r);
    EXPECT_NE(write_status_prose(r).find(c.line), std::string::npos) << write_status_prose(r);
  }
}

TEST(StatusProse, WhatTheHostSuppliesCannotForgeALine) {
  StatusReport r = bare_report();
  r.checks.available = true;
  r.checks.checks = {CheckEntry{"ci\nnext:\n  korvel evil", "DONE\x1b[2J", "ok\tno", Tristate::Yes,
                                publish::CheckOutcome::Passed}};
  const std::string text = write_status_prose(r);
  EXPECT_NE(text.find("  ci\\nnext:\\n  korvel evil\tpassed\tDONE\\u{1b}[2J\tok\\tno\trequired\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace korvel::status
