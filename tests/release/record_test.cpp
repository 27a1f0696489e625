#include "release/release_record.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace korvel::release {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

const std::string kId = "github.com/acme/widget";

class RecordFile : public ::testing::Test {
 protected:
  RecordFile() : env_("KORVEL_HOME", home_.path().string()) {}
  fs::path path() const { return home_.path() / "releases" / "github.com-acme-widget.json"; }
  std::string refusal(const std::string& text) {
    write_file(path(), text);
    auto r = read_record(path(), kId);
    return r.ok() ? std::string("<read>") : r.error().message();
  }

  test_support::TempDir home_{"korvel-release-record"};
  test_support::ScopedEnv env_;
};

TEST_F(RecordFile, AbsentFileIsAFreshRecordAndNothingIsCreated) {
  ASSERT_EQ(*record_path(kId), path());
  auto r = load_record(kId);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->version, 1u);
  EXPECT_EQ(r->identity, kId);
  EXPECT_TRUE(r->baselines.empty());
  EXPECT_TRUE(r->acknowledgements.empty());
  EXPECT_TRUE(r->observed.empty());
  EXPECT_FALSE(fs::exists(home_.path() / "releases"));
}

TEST_F(RecordFile, IdentityWithAPortLivesUnderItsShortId) {
  auto p = record_path("git.example:8443/acme/widget");
  ASSERT_TRUE(p.ok());
  const std::string name = p->filename().string();
  EXPECT_EQ(name.size(), 12u + 5u) << name;
  EXPECT_EQ(name.substr(12), ".json");
}

TEST_F(RecordFile, MalformedRecordsAreRefusedWithTheirMessage) {
  const std::string at = "the release record at " + path().string();
  const std::string head = R"({"version":1,"identity":")" + kId + R"(",)";
  const std::string unanswerable = "; it is a record this build cannot answer from";
  const std::string ack_prefix = at + " has, for web at abc,";
  auto ack = [&](const std::string& version, const std::string& when, const std::string& actor) {
    return head + R"("acknowledgements":{"web":{"abc":{"version":")" + version + R"(","recorded_at":")" + when +
           R"(","actor":")" + actor + R"("}}}})";
  };
  const std::string ts = "2026-01-02T03:04:05.678Z";
  const struct {
    std::string text;
    std::string refusal;  // "<read>": accepted
  } cases[] = {
      {"{}", at + " is not one this build reads: missing field `version`"},
      {"not json", ""},  // prefix checked below
      {R"({"version":1,"identity":")" + kId + R"("} x)", ""},
      {R"({"version":0,"identity":")" + kId + R"("})",
       at + " declares version 0; this build reads version 1 and newer"},
      {R"({"version":7,"identity":")" + kId + R"("})", "<read>"},
      {R"({"version":1,"identity":"github.com/acme/other"})",
       at + " is about github.com/acme/other rather than " + kId + "; two identities cannot share one record"},
      {ack("1.2.3-rc.1+build.5", ts, "Ann"), "<read>"},
      {ack("1.2.3", "2026-13-02T99:04:05.678Z", std::string(128, 'a')), "<read>"},
      {ack("1.2.3", ts, " "), "<read>"},
      {ack("v1.2.3", ts, "Ann"),
       ack_prefix + " an acknowledged version that is not a semantic version (v1.2.3)" + unanswerable},
      {ack("1.2", ts, "Ann"), ack_prefix + " an acknowledged version that is not a semantic version (1.2)" + unanswerable},
      {ack("1.2.3", "2026-01-02T03:04:05Z", "Ann"),
       ack_prefix + " a recorded_at that is not a timestamp this build can order by (2026-01-02T03:04:05Z)" +
           unanswerable},
      {ack("1.2.3", ts, std::string(129, 'a')),
       ack_prefix + " an actor that cannot name whoever performed the release (" + std::string(129, 'a') + ")" +
           unanswerable},
      {ack("1.2.3", ts, "A\\tB"),
       ack_prefix + " an actor that cannot name whoever performed the release (A\\tB)" + unanswerable},
      {head + R"("acknowledgements":{"web":{"abc":{"version":"1.0.0","recorded_at":")" + ts +
           R"(","actor":"Ann","superseded":[{"version":"0.9","recorded_at":")" + ts + R"(","actor":"Bo"}]}}}})",
       ack_prefix + " an acknowledged version that is not a semantic version (0.9)" + unanswerable},
      // A bad acknowledgement is reported before a bad baseline.
      {head + R"("baselines":{"web":{"abc":{"state":"at","version":"  "}}},)" +
           R"("acknowledgements":{"web":{"abc":{"version":"x","recorded_at":")" + ts + R"(","actor":"Ann"}}}})",
       ack_prefix + " an acknowledged version that is not a semantic version (x)" + unanswerable},
      {head + R"("baselines":{"web":{"abc":{"state":"at","version":"1.0 beta"}}}})", "<read>"},
      {head + R"("baselines":{"web":{"abc":{"state":"at","version":"  "}}}})",
       ack_prefix + " a baseline version that is not one printable line (  )" + unanswerable},
      {head + R"("baselines":{"web":{"abc":{"state":"unestablished","reason":"a\nb","attempted_at":")" + ts +
           R"("}}}})",
       ack_prefix + " an unestablished baseline whose reason is not one printable line (a\\nb)" + unanswerable},
      {head + R"("baselines":{"web":{"abc":{"state":"unestablished","reason":"gone","attempted_at":"soon"}}}})",
       ack_prefix + " an unestablished baseline whose attempted_at is not a timestamp (soon)" + unanswerable},
      {head + R"("baselines":{"web":{"abc":{"state":"later"}}}})", ""},
      {head + R"("baselines":{"web":{"abc":{"state":"at"}}}})", ""},
      {head + R"("baselines":"none"})", ""},
      {R"({"version":-1,"identity":")" + kId + R"("})", ""},
      {R"({"version":1.5,"identity":")" + kId + R"("})", ""},
      {R"({"version":4294967296,"identity":")" + kId + R"("})", ""},
  };
  const std::string not_read = at + " is not one this build reads: ";
  for (const auto& c : cases) {
    std::string got = refusal(c.text);
    if (c.refusal.empty())
      EXPECT_EQ(got.rfind(not_read, 0), 0u) << c.text << "\n" << got;
    else
      EXPECT_EQ(got, c.refusal) << c.text;
  }
  EXPECT_EQ(refusal("{}"), not_read + "missing field `version`");
}

TEST_F(RecordFile, UnknownMembersSurviveARewriteAndKnownOnesAreSorted) {
  write_file(path(), R"({"identity":")" + kId + R"(","version":7,"future":{"a":[1,2]},)" +
                         R"("observed":{},"baselines":{"zeta":{"b":{"state":"no-release"}},)" +
                         R"("alpha":{"c2":{"state":"at","version":"2.0.0","note":"kept"},"c1":{"state":"no-release"}}}})");
  auto changed = update_record(kId, [](ReleaseRecord& r) -> Result<void> {
    r.acknowledgements["web"]["c1"] = StoredAcknowledgement{"1.0.0", "2026-01-02T03:04:05.678Z", "Ann", {}};
    return {};
  });
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  const std::string text = read_file(path());
  EXPECT_EQ(text,
            "{\n"
            "  \"version\": 7,\n"
            "  \"identity\": \"github.com/acme/widget\",\n"
            "  \"baselines\": {\n"
            "    \"alpha\": {\n"
            "      \"c1\": {\n"
            "        \"state\": \"no-release\"\n"
            "      },\n"
            "      \"c2\": {\n"
            "        \"state\": \"at\",\n"
            "        \"version\": \"2.0.0\",\n"
            "        \"note\": \"kept\"\n"
            "      }\n"
            "    },\n"
            "    \"zeta\": {\n"
            "      \"b\": {\n"
            "        \"state\": \"no-release\"\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"acknowledgements\": {\n"
            "    \"web\": {\n"
            "      \"c1\": {\n"
            "        \"version\": \"1.0.0\",\n"
            "        \"recorded_at\": \"2026-01-02T03:04:05.678Z\",\n"
            "        \"actor\": \"Ann\"\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"future\": {\n"
            "    \"a\": [\n"
            "      1,\n"
            "      2\n"
            "    ]\n"
            "  },\n"
            "  \"observed\": {}\n"
            "}\n");
  // Once an observation is stored, the member carries it.
  ASSERT_TRUE(update_record(kId, [](ReleaseRecord& r) -> Result<void> {
                r.observed["web"]["c1"] = "1.0.0";
                return {};
              }).ok());
  auto again = load_record(kId);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->observed["web"]["c1"], "1.0.0");
  EXPECT_EQ(again->version, 7u);
}

TEST_F(RecordFile, AFailedReadOrChangeWritesNothing) {
  const std::string other = R"({"version":1,"identity":"github.com/acme/other"})";
  write_file(path(), other);
  bool called = false;
  auto r = update_record(kId, [&](ReleaseRecord&) -> Result<void> {
    called = true;
    return {};
  });
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(called);
  EXPECT_EQ(read_file(path()), other);

  fs::remove(path());
  auto refused = update_record(kId, [](ReleaseRecord& rec) -> Result<void> {
    rec.observed["web"]["x"] = "1.0.0";
    return Error::InvalidInput("no");
  });
  EXPECT_FALSE(refused.ok());
  EXPECT_FALSE(fs::exists(path()));
}

TEST_F(RecordFile, AReasonWithALineBreakIsMadeOneLine) {
  EXPECT_EQ(one_printable_line("probe failed\nexit 3\r\n"), "probe failed exit 3");
  EXPECT_EQ(one_printable_line("\n\t \n"), "no reason was given");
  ASSERT_TRUE(update_record(kId, [](ReleaseRecord& r) -> Result<void> {
                r.baselines["web"]["c1"] =
                    BaselineUnestablished{one_printable_line("probe failed\nexit 3"), "2026-01-02T03:04:05.678Z"};
                return {};
              }).ok());
  auto back = load_record(kId);
  ASSERT_TRUE(back.ok()) << back.error().message();
  auto b = baseline_at(back->baselines, "web", "c1");
  ASSERT_TRUE(b);
  auto* u = std::get_if<BaselineUnestablished>(&*b);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->reason, "probe failed exit 3");
}

TEST_F(RecordFile, ConcurrentChangesUnderTheLockLoseNothing) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([i] {
      auto r = update_record(kId, [i](ReleaseRecord& rec) -> Result<void> {
        rec.observed["web"]["landing-" + std::to_string(i)] = "1.0." + std::to_string(i);
        return {};
      });
      EXPECT_TRUE(r.ok()) << r.error().message();
    });
  }
  for (auto& t : writers) t.join();
  auto r = load_record(kId);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->observed["web"].size(), 8u);
}

}  // namespace
}  // namespace korvel::release
