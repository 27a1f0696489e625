#include "records/retirement/retirement_records.hpp"

#include <gtest/gtest.h>

#include "records/json.hpp"

namespace korvel::records::retirement {
namespace {

// A valid kept record as JSON members, for tests to edit.
std::string keep_members(std::string_view extra = "") {
  return std::string(R"("class":"keep","reason":"unknown","cause":null,"identity":"github.com/o/n","branch":"feat",)"
                     R"("tip":"abc","base":"main","proof":null,"content_free_commits":[],"superseded_by":null,)"
                     R"("differing_paths":[],"holders":[])") +
         std::string(extra);
}

AnyRetirement full_retirable() {
  AnyRetirement r;
  r.klass = RetirementClass::Retirable;
  r.identity = "github.com/o/n";
  r.branch = "feat/x";
  r.tip = "1111111111111111111111111111111111111111";
  r.base = "main";
  r.proof = records::MergedChangeRequest{"https://github.com/o/n/pull/7", "2222222222222222222222222222222222222222"};
  r.content_free_commits = {"3333333333333333333333333333333333333333"};
  r.superseded_by = SupersededBy{"feat/y", "https://github.com/o/n/pull/8", {{"b", "2"}, {"a", "1"}}};
  r.differing_paths = {"src/a.cpp", "doc/b.md"};
  r.holders = {{HolderKind::Checkout, "/w/checkout"}, {HolderKind::Origin, ""}};
  return r;
}

std::string pretty(const AnyRetirement& r) {
  JsonWriter w(JsonWriter::Style::Pretty);
  any_retirement_to_json(w, r);
  return std::move(w).take();
}

// The message of a refused text without its position.
std::string refusal(const JsonResult<AnyRetirement>& r) {
  if (r.ok()) return "<read>";
  return r.error().message;
}

TEST(AnyRetirement, WritesEveryMemberInOrderAndReadsBack) {
  AnyRetirement kept;
  kept.klass = RetirementClass::Keep;
  kept.reason = KeepReason::Unknown;
  kept.cause = UnknownCause{"judge", "/w/checkout", "invalid input: no such commit"};
  kept.identity = "/srv/repo";
  kept.branch = "b";
  for (const AnyRetirement& r : {full_retirable(), kept}) {
    const std::string text = pretty(r);
    auto back = read_any_retirement(text);
    ASSERT_TRUE(back.ok()) << back.error().display() << "\n" << text;
    EXPECT_EQ(*back, r);
  }
  const std::string text = pretty(kept);
  EXPECT_EQ(text,
            "{\n  \"class\": \"keep\",\n  \"reason\": \"unknown\",\n  \"cause\": {\n    \"operation\": \"judge\",\n"
            "    \"subject\": \"/w/checkout\",\n    \"error\": \"invalid input: no such commit\"\n  },\n"
            "  \"identity\": \"/srv/repo\",\n  \"branch\": \"b\",\n  \"tip\": \"\",\n  \"base\": \"\",\n"
            "  \"proof\": null,\n  \"content_free_commits\": [],\n  \"superseded_by\": null,\n"
            "  \"differing_paths\": [],\n  \"holders\": []\n}");
  // The proof's kind comes first and the labels in key order.
  const std::string full = pretty(full_retirable());
  EXPECT_NE(full.find("\"kind\": \"merged-change-request\",\n    \"change_url\""), std::string::npos) << full;
  EXPECT_LT(full.find("\"a\": \"1\""), full.find("\"b\": \"2\""));
}

TEST(AnyRetirement, ReadsMembersInAnyOrderAndSkipsOthers) {
  auto r = read_any_retirement(R"({"Class":"retirable","x":{"deep":[1,{"a":null}]},)" + keep_members() + "}");
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->klass, RetirementClass::Keep);
  // Absent optional members read as none.
  auto bare = read_any_retirement(R"({"class":"keep","reason":"excluded","identity":"i","branch":"b","tip":"t",)"
                                  R"("base":"","content_free_commits":[],"differing_paths":[],"holders":[]})");
  ASSERT_TRUE(bare.ok()) << bare.error().display();
  EXPECT_FALSE(bare->cause || bare->proof || bare->superseded_by);
  // A word given as a one-member object holding null.
  auto wrapped = read_any_retirement("{" + keep_members() + R"(,"class":{"keep":null}})");
  EXPECT_EQ(refusal(wrapped), "duplicate field `class`");
  std::string members = keep_members();
  members.replace(members.find(R"("class":"keep")"), 14, R"("class":{"keep":null})");
  auto object_word = read_any_retirement("{" + members + "}");
  ASSERT_TRUE(object_word.ok()) << object_word.error().display();
  EXPECT_EQ(object_word->klass, RetirementClass::Keep);
}

TEST(AnyRetirement, ArrayForm) {
  const AnyRetirement r = full_retirable();
  const std::string positional =
      R"(["retirable",null,null,"github.com/o/n","feat/x","1111111111111111111111111111111111111111","main",)"
      R"({"kind":"merged-change-request","change_url":"https://github.com/o/n/pull/7","head":"2222222222222222222222222222222222222222"},)"
      R"(["3333333333333333333333333333333333333333"],)"
      R"({"branch":"feat/y","landing":"https://github.com/o/n/pull/8","labels":{"a":"1","b":"2"}},)"
      R"(["src/a.cpp","doc/b.md"],[{"kind":"checkout","location":"/w/checkout"},["origin",""]]])";
  auto back = read_any_retirement(positional);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, r);
}

TEST(AnyRetirement, Refusals) {
  struct Case {
    std::string text;
    std::string message;
  };
  auto with = [](std::string_view from, std::string_view to) {
    std::string m = keep_members();
    m.replace(m.find(from), from.size(), to);
    return "{" + m + "}";
  };
  const std::vector<Case> cases = {
      {"{" + keep_members(R"(,"tip":"x")") + "}", "duplicate field `tip`"},
      {"{" + keep_members(R"(,"reason":null)") + "}", "duplicate field `reason`"},
      {R"({"reason":null,"reason":"unknown"})", "duplicate field `reason`"},
      {R"({"branch":"b","tip":"t"})", "missing field `class`"},
      {R"({"class":"keep","reason":"unknown","identity":"i","branch":"b","base":"","content_free_commits":[],"differing_paths":[]})",
       "missing field `tip`"},
      {R"(["keep","unknown"])", "invalid length 3, expected struct AnyRetirement with 12 elements"},
      {R"(["keep"])", "invalid length 1, expected struct AnyRetirement with 12 elements"},
      {R"([])", "invalid length 0, expected struct AnyRetirement with 12 elements"},
      {R"("keep")", "invalid type: string \"keep\", expected struct AnyRetirement"},
      {with(R"("class":"keep")", R"("class":"Keep")"),
       "unknown variant `Keep`, expected one of `retirable`, `superseded-with-changes`, `keep`"},
      {with(R"("class":"keep")", R"("class":{"keep":1})"), "invalid type: integer `1`, expected unit variant"},
      {with(R"("reason":"unknown")", R"("reason":"lost")"),
       "unknown variant `lost`, expected one of `held-by-live-session`, `excluded`, `open-change-request`, "
       "`checked-out`, `dirty-worktree`, `unmerged-unique-commits`, `unknown`, `is-base`, `closed-change-request`"},
      {with(R"("tip":"abc")", R"("tip":null)"), "invalid type: null, expected a string"},
      {with(R"("holders":[])", R"("holders":null)"), "invalid type: null, expected a sequence"},
      // The five rules, in their order.
      {with(R"("reason":"unknown")", R"("reason":null)"), "a retirement carries a reason exactly when its class is keep"},
      {with(R"("class":"keep")", R"("class":"retirable")"),
       "a retirement carries a reason exactly when its class is keep"},
      {with(R"("proof":null)", R"("proof":{"kind":"recorded-landing","commit":"c"})"),
       "a retirement carries a proof exactly when its class is retirable"},
      {with(R"("reason":"unknown","cause":null)", R"("reason":"excluded","cause":{"operation":"a","subject":"b","error":"c"})"),
       "a retirement carries a cause only when its reason is unknown"},
      {with(R"("cause":null)", R"("cause":{"operation":"judge","subject":"   ","error":"c"})"),
       "a retirement's cause names its operation, its subject and its error"},
      {with(R"("cause":null)", "\"cause\":{\"operation\":\"judge\",\"subject\":\"\xe3\x80\x80\",\"error\":\"c\"}"),
       "a retirement's cause names its operation, its subject and its error"},
      {with(R"("class":"keep","reason":"unknown")", R"("class":"superseded-with-changes")"),
       "a superseded-with-changes retirement names what superseded it"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(read_any_retirement(c.text)), c.message) << c.text;

  // A retirable record with its proof and a cause breaks the cause rule before its texts count.
  std::string m = R"({"class":"retirable","cause":{"operation":"","subject":"","error":""},"identity":"i","branch":"b",)"
                  R"("tip":"t","base":"","proof":{"kind":"content-identical","base_commit":"c"},)"
                  R"("content_free_commits":[],"differing_paths":[],"holders":[]})";
  EXPECT_EQ(refusal(read_any_retirement(m)), "a retirement carries a cause only when its reason is unknown");
}

TEST(AnyRetirement, RefusalsCarryThePositionReached) {
  auto r = read_any_retirement("{\n" + keep_members(R"(,"class":"keep")") + "}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().line, 2u);
  // A broken rule is placed just past the record.
  auto rule = read_any_retirement("{" + keep_members() + ",\"reason\":null}");
  ASSERT_FALSE(rule.ok());
  EXPECT_EQ(rule.error().message, "duplicate field `reason`");
}

TEST(BranchHolders, ReadsObjectsAndArrays) {
  auto r = read_branch_holders(R"([{"tip":"x","location":"/a","kind":"slot"},["origin",""],{"kind":{"run-clone":null},"location":"/c"}])");
  ASSERT_TRUE(r.ok()) << r.error().display();
  const std::vector<BranchHolder> want = {{HolderKind::Slot, "/a"}, {HolderKind::Origin, ""}, {HolderKind::RunClone, "/c"}};
  EXPECT_EQ(*r, want);
  auto empty = read_branch_holders("[]");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(BranchHolders, Refusals) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"([{"location":"/a"}])", "missing field `kind`"},
      {R"([{}])", "missing field `kind`"},
      {R"([{"kind":"Origin","location":""}])", "unknown variant `Origin`, expected one of `checkout`, `slot`, `run-clone`, `origin`"},
      {R"([["slot"]])", "invalid length 1, expected struct BranchHolder with 2 elements"},
      {R"([{"kind":"slot","kind":"slot","location":"/a"}])", "duplicate field `kind`"},
      {R"([{"kind":"slot","location":null}])", "invalid type: null, expected a string"},
      {R"([5])", "invalid type: integer `5`, expected struct BranchHolder"},
      {R"(null)", "invalid type: null, expected a sequence"},
  };
  for (const Case& c : cases) {
    auto r = read_branch_holders(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(HolderKinds, BothReadersAgree) {
  struct Case {
    std::string text;
    std::optional<HolderKind> kind;
    std::string text_message;
    std::string value_message;
  };
  const std::vector<Case> cases = {
      {R"("checkout")", HolderKind::Checkout, "", ""},
      {R"({"origin":null})", HolderKind::Origin, "", ""},
      {R"("run_clone")", std::nullopt, "unknown variant `run_clone`, expected one of `checkout`, `slot`, `run-clone`, `origin`",
       "unknown variant `run_clone`, expected one of `checkout`, `slot`, `run-clone`, `origin`"},
      {R"({})", std::nullopt, "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
      {R"({"slot":null,"origin":null})", std::nullopt, "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
      {R"(3)", std::nullopt, "invalid type: integer `3`, expected variant identifier",
       "invalid type: integer `3`, expected string or map"},
  };
  for (const Case& c : cases) {
    auto from_text = read_holder_kind(c.text);
    auto parsed = records::parse_json(c.text);
    ASSERT_TRUE(parsed.ok());
    auto from_value = holder_kind_from_value(*parsed);
    if (c.kind) {
      ASSERT_TRUE(from_text.ok() && from_value.ok()) << c.text;
      EXPECT_EQ(*from_text, *c.kind);
      EXPECT_EQ(*from_value, *c.kind);
    } else {
      ASSERT_FALSE(from_text.ok() || from_value.ok()) << c.text;
      EXPECT_EQ(from_text.error().message, c.text_message);
      EXPECT_EQ(from_value.error().message, c.value_message);
    }
  }
}

TEST(FailedHolders, NeedTheirError) {
  auto parsed = records::parse_json(R"([{"kind":"origin","location":"u"}])");
  auto r = failed_holders_from_value(*parsed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "missing field `error`");
  auto longer = failed_holders_from_value(*records::parse_json(R"([["origin","u","e","x"]])"));
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(longer.error().message, "invalid length 4, expected fewer elements in array");
  auto good = failed_holders_from_value(*records::parse_json(R"([["origin","u","refused"]])"));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->at(0), (FailedHolder{HolderKind::Origin, "u", "refused"}));
}

}  // namespace
}  // namespace korvel::records::retirement
