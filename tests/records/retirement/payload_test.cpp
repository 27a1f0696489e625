#include "records/retirement/payload.hpp"

#include <gtest/gtest.h>

#include "records/json.hpp"

namespace korvel::records::retirement {
namespace {

RetiredPayload sample() {
  RetiredPayload p;
  p.identity = "github.com/o/n";
  p.branch = "feat";
  p.tip.text = "1111111111111111111111111111111111111111";
  p.klass = RetirementClass::Retirable;
  p.proof = records::ContentIdentical{"2222222222222222222222222222222222222222"};
  p.differing_paths = {"a.txt"};
  p.mode = RetirementMode::Automatic;
  p.trigger = RetirementTrigger::SessionClose;
  p.deleted = {{HolderKind::Slot, "/p/s1"}, {HolderKind::Origin, "https://github.com/o/n"}};
  p.failed = {FailedHolder{HolderKind::RunClone, "/r/c", "invalid input: busy"}};
  p.slots_returned = {"/p/s1"};
  p.run_roots_removed = {"/r"};
  p.sessions_closed = {"tok"};
  return p;
}

Value parsed(const std::string& text) {
  auto v = records::parse_json(text);
  EXPECT_TRUE(v.ok()) << text;
  return *v;
}

TEST(RetiredPayload, WritesFifteenMembersInOrderAndReadsBack) {
  RetiredPayload bare = sample();
  bare.klass = RetirementClass::Keep;
  bare.reason = KeepReason::Excluded;
  bare.proof.reset();
  for (const RetiredPayload& p : {sample(), bare}) {
    auto v = retired_payload_to_json(p);
    ASSERT_TRUE(v.ok());
    std::vector<std::string> keys;
    for (const auto& m : v->as_object()) keys.push_back(m.key);
    const std::vector<std::string> order = {"identity", "branch",  "tip",     "class",  "reason",
                                            "proof",    "superseded_by", "differing_paths", "mode", "trigger",
                                            "deleted",  "failed",  "slots_returned", "run_roots_removed",
                                            "sessions_closed"};
    EXPECT_EQ(keys, order);
    auto back = read_retired_payload(*v);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, p);
  }
  auto v = retired_payload_to_json(sample());
  EXPECT_EQ(records::to_compact(*v->find("failed")),
            R"([{"kind":"run-clone","location":"/r/c","error":"invalid input: busy"}])");
  EXPECT_TRUE(v->find("reason")->is_null());
  EXPECT_TRUE(v->find("superseded_by")->is_null());
}

TEST(RetiredPayload, LeftOutOptionalsAndExtraMembersRead) {
  auto v = parsed(R"({"sessions_closed":[],"identity":"i","branch":"b","tip":"t","class":"keep","differing_paths":[],)"
                  R"("mode":"retire","trigger":"verb","deleted":[],"failed":[],"slots_returned":[],)"
                  R"("run_roots_removed":[],"extra":{"x":1}})");
  auto r = read_retired_payload(v);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_FALSE(r->reason || r->proof || r->superseded_by);
  EXPECT_TRUE(r->deleted.empty());
}

TEST(RetiredPayload, Refusals) {
  const std::string rest = R"("identity":"i","branch":"b","tip":"t","class":"keep","differing_paths":[],)"
                           R"("mode":"retire","trigger":"verb","deleted":[],"failed":[],"slots_returned":[])";
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"{" + rest + "}", "missing field `run_roots_removed`"},
      {R"({"identity":"i","branch":"b","tip":"t","class":"keep","differing_paths":[],"mode":"retire","trigger":"cron",)"
       R"("deleted":[],"failed":[],"slots_returned":[],"run_roots_removed":[],"sessions_closed":[]})",
       "unknown variant `cron`, expected one of `verb`, `session-close`, `sweep`, `pass`"},
      {R"({"identity":"i","branch":"b","tip":"t","class":"keep","differing_paths":[],"mode":"purge","trigger":"verb",)"
       R"("deleted":[],"failed":[],"slots_returned":[],"run_roots_removed":[],"sessions_closed":[]})",
       "unknown variant `purge`, expected one of `retire`, `reclaim`, `discard`, `automatic`"},
      {R"({"identity":5})", "invalid type: integer `5`, expected a string"},
      {R"(["i","b","t","keep",null,null,null,[],"retire","verb",[],[],[],[]])",
       "invalid length 14, expected struct RetiredPayload with 15 elements"},
      {R"(["i","b","t","keep",null,null,null,[],"retire","verb",[],[],[],[],[],[]])",
       "invalid length 16, expected fewer elements in array"},
      {R"("retired")", "invalid type: string \"retired\", expected struct RetiredPayload"},
      {"{" + rest + R"(,"run_roots_removed":[],"sessions_closed":[],"deleted":[{"location":"x"}]})",
       "missing field `kind`"},
      {"{" + rest + R"(,"run_roots_removed":[],"sessions_closed":[],"class":{"keep":null,"x":null}})",
       "invalid value: map, expected map with a single key"},
      {"{" + rest + R"(,"run_roots_removed":[],"sessions_closed":[],"class":7})",
       "invalid type: integer `7`, expected string or map"},
  };
  for (const Case& c : cases) {
    auto r = read_retired_payload(parsed(c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
  // The positional form reads like the object.
  auto positional = read_retired_payload(parsed(R"(["i","b","t","keep","excluded",null,null,[],"retire","verb",[],[],[],[],[]])"));
  ASSERT_TRUE(positional.ok()) << positional.error().message;
  EXPECT_EQ(positional->reason, KeepReason::Excluded);
}

TEST(RetiredPayload, RefusesAPathThatIsNotUnicode) {
  RetiredPayload p = sample();
  p.run_roots_removed = {"/r/\xff"};
  auto v = retired_payload_to_json(p);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message, "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace korvel::records::retirement
