#include <gtest/gtest.h>

#include <string>

#include "release/core.hpp"
#include "release/release_record.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"
#include "text/text.hpp"

namespace korvel::release {
namespace {

const std::string kId = "github.com/acme/widget";

class StoreAcknowledgement : public ::testing::Test {
 protected:
  StoreAcknowledgement() : env_("KORVEL_HOME", home_.path().string()) {}
  Result<ReleaseAcknowledgement> store(const std::string& version, const std::string& actor, bool supersede) {
    return store_acknowledgement(kId, "docs", "c0ffee", version, actor, "ses-1", supersede);
  }
  test_support::TempDir home_{"korvel-release-ack"};
  test_support::ScopedEnv env_;
};

TEST_F(StoreAcknowledgement, RecordedUnchangedRefusedThenSuperseded) {
  auto first = store("1.0.0", "Ann", false);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->outcome, AcknowledgementOutcome::Recorded);
  EXPECT_EQ(first->landing_commit, "c0ffee");
  EXPECT_TRUE(has_timestamp_shape(first->recorded_at)) << first->recorded_at;
  EXPECT_TRUE(first->superseded.empty());

  // The same version again changes nothing, whoever records it.
  auto same = store("1.0.0", "Bo", false);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->outcome, AcknowledgementOutcome::Unchanged);
  EXPECT_EQ(same->actor, "Ann");
  EXPECT_EQ(same->recorded_at, first->recorded_at);

  auto refused = store("1.0.1", "Bo", false);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find(
                "Replace it explicitly with `korvel release acknowledge ses-1 --target docs --version 1.0.1 --supersede`"),
            std::string::npos)
      << refused.error().message();
  auto kept = load_record(kId);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(acknowledgement_at(kept->acknowledgements, "docs", "c0ffee")->version, "1.0.0");

  auto second = store("1.0.1", "Bo", true);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->outcome, AcknowledgementOutcome::Superseded);
  EXPECT_EQ(second->replaced, "1.0.0");
  auto third = store("1.0.2", "Cy", true);
  ASSERT_TRUE(third.ok());
  // Every replaced acknowledgement is kept, oldest first, through the file.
  auto back = load_record(kId);
  ASSERT_TRUE(back.ok()) << back.error().message();
  auto stored = acknowledgement_at(back->acknowledgements, "docs", "c0ffee");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->version, "1.0.2");
  EXPECT_EQ(stored->actor, "Cy");
  ASSERT_EQ(stored->superseded.size(), 2u);
  EXPECT_EQ(stored->superseded[0], (SupersededRelease{"1.0.0", first->recorded_at, "Ann"}));
  EXPECT_EQ(stored->superseded[1].version, "1.0.1");
  EXPECT_EQ(stored->superseded[1].actor, "Bo");
  EXPECT_EQ(third->superseded, stored->superseded);
}

// Members this build does not know, stored with the acknowledgement of a landing, stay with
// that landing's acknowledgement when it is replaced; those of a superseded entry stay with it.
TEST_F(StoreAcknowledgement, UnknownMembersOfALandingCarryOverToTheReplacement) {
  const auto file = home_.path() / "releases" / "github.com-acme-widget.json";
  test_support::write_file(
      file, R"({"version": 1, "identity": "github.com/acme/widget", "acknowledgements": {"docs": {"c0ffee": {)"
            R"("version": "1.0.0", "recorded_at": "2026-01-01T00:00:00.000Z", "actor": "Ann", "ticket": "REL-2",)"
            R"( "superseded": [{"version": "0.9.0", "recorded_at": "2025-12-01T00:00:00.000Z", "actor": "Bo",)"
            R"( "ticket": "REL-1"}]}}}})");
  auto replaced = store("1.1.0", "Cy", true);
  ASSERT_TRUE(replaced.ok()) << replaced.error().message();
  EXPECT_EQ(test_support::read_file(file),
            "{\n"
            "  \"version\": 1,\n"
            "  \"identity\": \"github.com/acme/widget\",\n"
            "  \"acknowledgements\": {\n"
            "    \"docs\": {\n"
            "      \"c0ffee\": {\n"
            "        \"version\": \"1.1.0\",\n"
            "        \"recorded_at\": \"" + replaced->recorded_at + "\",\n"
            "        \"actor\": \"Cy\",\n"
            "        \"superseded\": [\n"
            "          {\n"
            "            \"version\": \"0.9.0\",\n"
            "            \"recorded_at\": \"2025-12-01T00:00:00.000Z\",\n"
            "            \"actor\": \"Bo\",\n"
            "            \"ticket\": \"REL-1\"\n"
            "          },\n"
            "          {\n"
            "            \"version\": \"1.0.0\",\n"
            "            \"recorded_at\": \"2026-01-01T00:00:00.000Z\",\n"
            "            \"actor\": \"Ann\"\n"
            "          }\n"
            "        ],\n"
            "        \"ticket\": \"REL-2\"\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}\n");
  // The carried member survives the next rewrite as well.
  ASSERT_TRUE(store("1.1.0", "Dee", false).ok());
  EXPECT_NE(test_support::read_file(file).find("\"ticket\": \"REL-2\""), std::string::npos);
}

TEST(ResolveActor, SourcesInTheirOrder) {
  const struct {
    std::optional<std::string> korvel, user, logname;
    std::string actor;  // empty: refused
  } cases[] = {
      {"  Ann  ", "bo", "cy", "Ann"},
      {std::nullopt, "bo", "cy", "bo"},
      {std::nullopt, "", "cy", "cy"},
      {std::nullopt, std::nullopt, std::nullopt, "unknown"},
      {"a\tb", "bo", "cy", ""},
      {"   ", "bo", "cy", ""},
      {"", "bo", "cy", ""},
      {std::nullopt, "   ", "cy", "cy"},
  };
  for (const auto& c : cases) {
    test_support::ScopedEnv env;
    env.set("KORVEL_ACTOR", c.korvel);
    env.set("USER", c.user);
    env.set("LOGNAME", c.logname);
    auto r = resolve_actor();
    if (c.actor.empty()) {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(r.error().message().rfind("KORVEL_ACTOR is set to ", 0), 0u) << r.error().message();
      if (text::trim_white_space(*c.korvel).empty()) {
        EXPECT_EQ(r.error().message().rfind("KORVEL_ACTOR is set to \"\", which", 0), 0u) << r.error().message();
      }
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.actor);
    }
  }
}

}  // namespace
}  // namespace korvel::release
