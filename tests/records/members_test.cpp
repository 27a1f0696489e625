#include <gtest/gtest.h>

#include "records/members.hpp"

namespace korvel::records {
namespace {

template <class F>
std::string compact(F&& f) {
  JsonWriter w;
  w.begin_object();
  f(w);
  w.end_object();
  return std::move(w).take();
}

template <class F>
std::string pretty(F&& f) {
  JsonWriter w(JsonWriter::Style::Pretty);
  w.begin_object();
  f(w);
  w.end_object();
  return std::move(w).take();
}

TEST(Members, GenericMembers) {
  EXPECT_EQ(compact([](JsonWriter& w) {
              json_field_str(w, "token", "s-1");
              json_field_opt_str(w, "title", std::nullopt);
              json_field_str_list(w, "paths", {});
              json_field_u32(w, "v", 1);
              json_field_u64(w, "seq", 18446744073709551615ull);
              json_field_u128(w, "total_us", ~u128(0));
              json_field_opt_u64(w, "ahead", std::nullopt);
              json_field_bool(w, "draft", true);
              json_field_labels(w, "labels", {{"b", "2"}, {"a", "1"}});
              json_field_overflow(w, "overflow", Bound(records::Unlimited{}));
              json_field_overflow(w, "admits", Bound(std::uint32_t{0}));
              json_field_reason(w, std::nullopt);
            }),
            R"({"token":"s-1","title":null,"paths":[],"v":1,"seq":18446744073709551615,)"
            R"("total_us":340282366920938463463374607431768211455,"ahead":null,"draft":true,)"
            R"("labels":{"a":"1","b":"2"},"overflow":"unlimited","admits":0,"reason":null})");
  EXPECT_EQ(compact([](JsonWriter& w) { json_field_labels(w, "labels", {}); }), R"({"labels":{}})");
  EXPECT_EQ(pretty([](JsonWriter& w) {
              pretty_field_str_list(w, "tickets", {});
              pretty_field_str_list(w, "differing_paths", {"a", "b"});
              pretty_field_holder_kind(w, HolderKind::RunClone);
            }),
            "{\n  \"tickets\": [],\n  \"differing_paths\": [\n    \"a\",\n    \"b\"\n  ],\n  \"kind\": \"run-clone\"\n}");
}

TEST(Members, CompositeLayouts) {
  RecordedRetirement r{RetirementClass::Retirable, std::nullopt, RetirementTrigger::SessionClose,
                       RetirementMode::Automatic, "2026-01-01T00:00:00.000Z", "abc"};
  EXPECT_EQ(compact([&](JsonWriter& w) { json_field_retired(w, r); }),
            R"({"retired":{"class":"retirable","trigger":"session-close","mode":"automatic",)"
            R"("at":"2026-01-01T00:00:00.000Z","tip":"abc"}})");
  r.proof = RecordedLanding{"c1"};
  EXPECT_EQ(compact([&](JsonWriter& w) { json_field_retired(w, r); }),
            R"({"retired":{"class":"retirable","proof":{"kind":"recorded-landing","commit":"c1"},)"
            R"("trigger":"session-close","mode":"automatic","at":"2026-01-01T00:00:00.000Z","tip":"abc"}})");
  EXPECT_EQ(compact([](JsonWriter& w) { json_field_next(w, NextStep{std::nullopt, "done"}); }),
            R"({"next":{"because":"done"}})");
  EXPECT_EQ(compact([](JsonWriter& w) {
              (void)json_field_merge_path(w, MergePathReport{MergePathVerdict::Pass, std::nullopt, "gate"});
            }),
            R"({"merge_path":{"verdict":"pass","recorded_by":"gate"}})");
  Landing in_part{LandingState::InPart, LandingEvidence{EvidenceTier::ChangeRequest, "c", "https://h/o/n/pull/1", {}}, 2};
  EXPECT_EQ(compact([&](JsonWriter& w) { json_field_landed(w, in_part); }),
            R"({"landed":{"state":"in-part","evidence":{"tier":"change-request","commit":"c",)"
            R"("change_url":"https://h/o/n/pull/1"},"unlanded":2}})");
  EXPECT_EQ(compact([](JsonWriter& w) { json_field_landed(w, Landing{LandingState::No, {}, 0}); }),
            R"({"landed":{"state":"no"}})");
  ChangeStanding s{"u", "b", "main", "feat", "h", false, StandingMerged{"main", "c", true, std::nullopt},
                   ChecksPassedWithSkipped{{"lint"}}};
  EXPECT_EQ(compact([&](JsonWriter& w) { json_field_standings(w, {s}); }),
            R"({"standings":[{"url":"u","body":"b","base":"main","head_branch":"feat","head":"h","draft":false,)"
            R"("state":{"state":"merged","into":"main","commit":"c","landing":true},)"
            R"("checks":{"verdict":"passed-with-skipped","skipped":["lint"]}}]})");
  EXPECT_EQ(compact([](JsonWriter& w) {
              json_field_holders(w, "deleted", {});
              json_field_parents(w, {});
              json_field_proof(w, MergedChangeRequest{"https://x/1", "h"});
              json_field_superseded_by(w, SupersededBy{"b", "l", {}});
              json_field_cause(w, std::nullopt);
              json_field_cost(w, Cost{3, 4});
            }),
            R"({"deleted":[],"parents":[],"proof":{"kind":"merged-change-request","change_url":"https://x/1",)"
            R"("head":"h"},"superseded_by":{"branch":"b","landing":"l","labels":{}},"cause":null,)"
            R"("cost":{"graphql_points":3,"rest_requests":4}})");
}

TEST(Members, PathFailureAbandonsTheDocument) {
  JsonWriter w;
  w.begin_object();
  auto st = json_field_path_list(w, "run_roots_removed", {"/ok", "/bad\xff"});
  w.end_object();
  EXPECT_FALSE(st.ok());
  auto r = std::move(w).finish();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "path contains invalid UTF-8 characters");
}

TEST(Members, Helpers) {
  EXPECT_EQ(join_with_colon("store", "tool"), "store:tool");
  EXPECT_EQ(release_style_display(ReleaseStyle::HumanStep), "human-step");
  EXPECT_EQ(unknown_term_variant_error("wholeword").message,
            "unknown variant `wholeword`, expected one of `drop`, `whole-word`, `case-sensitive`, `owner-name-only`");
  Value o = Value::object();
  value_field_opt_str(o, "a", std::nullopt);
  value_field_opt_str(o, "b", "x");
  value_field_opt_str(o, "a", "y");
  EXPECT_EQ(to_compact(o), R"({"a":"y","b":"x"})");
  std::vector<JsonResult<Value>> list;
  list.emplace_back(Value(1));
  list.emplace_back(json_error_from_str("bad"));
  EXPECT_EQ(to_value_list(std::move(list)).error().message, "bad");
}

}  // namespace
}  // namespace korvel::records
