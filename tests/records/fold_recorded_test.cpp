#include "records/fold/recorded.hpp"

#include <gtest/gtest.h>

namespace korvel::records::fold {
namespace {

Recorded bare(const std::string& token) {
  Recorded r;
  r.token = token;
  return r;
}

TEST(RecordedRendering, EmptyFoldAndEmptyList) {
  EXPECT_EQ(render(std::vector<Recorded>{}), "[]");
  EXPECT_EQ(render(bare("s-1")),
            "Recorded { token: \"s-1\", identity: None, branch: None, proofs: {}, draft: None, lifted: None, "
            "described: None, on_origin: None, asked_the_host_to_land: false, merge_path: None, superseded: [], "
            "retired: None, gaps: false }");
}

TEST(RecordedRendering, MembersOfEveryKind) {
  Recorded r = bare("s-2");
  r.identity = "github.com/acme/tool";
  r.branch = "feat\"x\ny";
  r.proofs[LabelledScope{"lane=b"}].opened = Stamped<Opened>{{"t2"}, {"https://h/o/n/pull/2", "2", std::nullopt}};
  r.proofs[RepositoryScope{"h/o/n"}].landing =
      Stamped<RecordedLanding>{{"t1"}, {{"abc"}, ObjectId{"def"}, Url{"https://h/o/n/pull/1"}}};
  r.draft = Stamped<DraftState>{{"t3"}, AwaitingChecks{}};
  r.lifted = Stamp{"t4"};
  r.merge_path = Stamped<MergePathReport>{{"t5"}, {MergePathVerdict::Pass, std::nullopt, "gate"}};
  r.superseded.push_back(Stamped<SupersessionRecord>{
      {"t6"}, {"id", "old", "new", CommitLanding{{"c0"}}, Labels{{"b", "2"}, {"a", "1"}}}});
  r.gaps = true;
  EXPECT_EQ(render(r),
            "Recorded { token: \"s-2\", identity: Some(\"github.com/acme/tool\"), branch: Some(\"feat\\\"x\\ny\"), "
            "proofs: {Labelled(\"lane=b\"): Proofs { opened: Some(Stamped { at: "
            "Stamp(\"t2\"), value: Opened { url: \"https://h/o/n/pull/2\", id: Some(\"2\"), base: None } }), "
            "landing: None }, Repository(\"h/o/n\"): Proofs { opened: None, landing: Some(Stamped { at: "
            "Stamp(\"t1\"), value: RecordedLanding { commit: ObjectId(\"abc\"), head: Some(ObjectId(\"def\")), "
            "change: Some(Url(\"https://h/o/n/pull/1\")) } }) }}, draft: Some(Stamped { at: Stamp(\"t3\"), value: AwaitingChecks(AwaitingChecks) }), "
            "lifted: Some(Stamp(\"t4\")), described: None, on_origin: None, asked_the_host_to_land: false, "
            "merge_path: Some(Stamped { at: Stamp(\"t5\"), value: MergePathReport { verdict: Pass, log: None, "
            "recorded_by: \"gate\" } }), superseded: [Stamped { at: Stamp(\"t6\"), value: SupersessionRecord { "
            "identity: \"id\", branch: \"old\", superseded_by: \"new\", landing: Commit(ObjectId(\"c0\")), labels: "
            "{\"a\": \"1\", \"b\": \"2\"} } }], retired: None, gaps: true }");
}

TEST(RecordedRendering, RetirementUsesDeclaredNames) {
  Recorded r = bare("s-3");
  RetiredPayload p;
  p.identity = "id";
  p.branch = "b";
  p.tip = Sha{"t"};
  p.klass = RetirementClass::SupersededWithChanges;
  p.reason = KeepReason::HeldByLiveSession;
  p.proof = MergedChangeRequest{"https://h/o/n/pull/3", "h"};
  p.deleted = {BranchHolder{HolderKind::RunClone, "/w/c"}};
  p.failed = {FailedHolder{HolderKind::Origin, "origin", "no"}};
  p.mode = RetirementMode::Automatic;
  p.trigger = RetirementTrigger::SessionClose;
  r.retired = Stamped<RetiredRecord>{{"t9"}, {p, "2026-01-01T00:00:00.000Z"}};
  std::string text = render(r);
  for (std::string part :
       {"class: SupersededWithChanges", "reason: Some(HeldByLiveSession)",
        "proof: Some(MergedChangeRequest { change_url: Url(\"https://h/o/n/pull/3\"), head: Sha(\"h\") })",
        "deleted: [BranchHolder { kind: RunClone, location: \"/w/c\" }]",
        "failed: [FailedHolder { kind: Origin, location: \"origin\", error: \"no\" }]", "mode: Automatic",
        "trigger: SessionClose", "slots_returned: [], run_roots_removed: [], sessions_closed: []",
        "at: \"2026-01-01T00:00:00.000Z\" }"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
}

TEST(RecordedRendering, DraftRequestsAndOriginRecords) {
  Recorded r = bare("s-4");
  r.draft = Stamped<DraftState>{{"t"}, Asked{AwaitingRelease{"a", "t", "r", "b"}}};
  r.on_origin = Stamped<PreservedRecord>{{"t"}, {"b", OnOrigin{"origin", "c"}}};
  r.described = Stamped<DescribedReport>{{"t"}, {{"t0"}, ArtifactId{"art"}, std::string("T")}};
  std::string text = render(r);
  EXPECT_NE(text.find("value: Asked(AwaitingRelease { awaiting: \"a\", target: \"t\", reference: \"r\", because: "
                      "\"b\" })"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("value: PreservedRecord { branch: \"b\", on_origin: OnOrigin { remote: \"origin\", commit: "
                      "\"c\" } }"),
            std::string::npos);
  EXPECT_NE(text.find("DescribedReport { at: Stamp(\"t0\"), artifact: Some(ArtifactId(\"art\")), title: "
                      "Some(\"T\") }"),
            std::string::npos);
  r.draft = Stamped<DraftState>{{"t"}, Asked{Held{"why"}}};
  EXPECT_NE(render(r).find("Asked(Held { because: \"why\" })"), std::string::npos);
}

TEST(RecordsDigest, ChangesWithAnyMember) {
  auto with_label = [](const std::string& value) {
    Recorded r = bare("s-5");
    r.superseded.push_back(
        Stamped<SupersessionRecord>{{"t"}, {"id", "old", "new", ChangeLanding{{"u"}}, Labels{{"k", value}}}});
    return std::vector<Recorded>{r};
  };
  std::string a = records_digest(with_label("1"));
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a, records_digest(with_label("1")));
  EXPECT_NE(a, records_digest(with_label("2")));
  EXPECT_EQ(records_digest({}), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
}

TEST(CamelName, WordsBecomeDeclaredNames) {
  EXPECT_EQ(camel_name("run-clone"), "RunClone");
  EXPECT_EQ(camel_name("held-by-live-session"), "HeldByLiveSession");
  EXPECT_EQ(camel_name("pass"), "Pass");
}

}  // namespace
}  // namespace korvel::records::fold
