#include "records/fold/retired_json.hpp"

#include <gtest/gtest.h>

namespace korvel::records::fold {
namespace {

TEST(RetiredJson, TypeDescriptionsInRefusals) {
  auto failed = [](const std::string& t) { return from_json_text<FailedHolder>(t); };
  auto holder = [](const std::string& t) { return from_json_text<BranchHolder>(t); };
  auto payload = [](const std::string& t) { return from_json_text<RetiredPayload>(t); };
  EXPECT_EQ(payload("\"x\"").error().message.rfind("invalid type: string \"x\", expected struct RetiredPayload", 0), 0u);
  EXPECT_EQ(payload("[\"id\"]").error().message.rfind("invalid length 1, expected struct RetiredPayload with 15 elements", 0),
            0u);
  EXPECT_EQ(failed("[\"slot\"]").error().message.rfind("invalid length 1, expected struct FailedHolder with 3 elements", 0),
            0u);
  EXPECT_EQ(holder("[\"slot\"]").error().message.rfind("invalid length 1, expected struct BranchHolder with 2 elements", 0),
            0u);
  EXPECT_EQ(holder("{\"kind\":\"run_clone\",\"location\":\"x\"}").error().message.rfind("unknown variant `run_clone`", 0),
            0u);
  EXPECT_EQ(from_json_text<UnknownCause>("[\"a\",\"b\"]").error().message.rfind(
                "invalid length 2, expected struct UnknownCause with 3 elements", 0),
            0u);
  EXPECT_EQ(from_json_text<SupersededBy>("1").error().message.rfind("invalid type: integer `1`, expected struct SupersededBy", 0),
            0u);
}

TEST(RetiredJson, PayloadRoundTripsInDeclarationOrder) {
  RetiredPayload p;
  p.identity = "github.com/acme/tool";
  p.branch = "feat";
  p.tip = Sha{"abc"};
  p.klass = RetirementClass::Retirable;
  p.proof = records::RecordedLanding{"def"};
  p.superseded_by = SupersededBy{"feat-2", "https://github.com/acme/tool/pull/2", {{"k", "v"}}};
  p.mode = RetirementMode::Reclaim;
  p.trigger = RetirementTrigger::Sweep;
  p.deleted = {BranchHolder{HolderKind::RunClone, "/w/c"}};
  p.failed = {FailedHolder{HolderKind::Origin, "origin", "refused"}};
  p.slots_returned = {"/w/s"};
  auto text = to_json(p);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->rfind("{\"identity\":\"github.com/acme/tool\",\"branch\":\"feat\",\"tip\":\"abc\",\"class\":\"retirable\"", 0),
            0u)
      << *text;
  EXPECT_NE(text->find("\"reason\":null,\"proof\":{"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"deleted\":[{\"kind\":\"run-clone\",\"location\":\"/w/c\"}]"), std::string::npos) << *text;
  auto back = from_json_text<RetiredPayload>(*text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, p);
}

}  // namespace
}  // namespace korvel::records::fold
