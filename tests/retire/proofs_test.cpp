#include <gtest/gtest.h>

#include "records/json.hpp"
#include "retire/retirement_vocabulary.hpp"
#include "registry/canonical_key.hpp"

namespace korvel::retire {
namespace {

// Reads with both readers; they must agree on the outcome and the message.
template <class T>
JsonResult<std::optional<T>> both(const std::string& text,
                                  JsonResult<std::optional<T>> (*from_text)(std::string_view),
                                  JsonResult<std::optional<T>> (*from_value)(const Value&)) {
  auto a = from_text(text);
  auto parsed = records::parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  auto b = from_value(*parsed);
  EXPECT_EQ(a.ok(), b.ok()) << text;
  if (!a.ok() && !b.ok()) {
    EXPECT_EQ(a.error().message, b.error().message) << text;
  }
  if (a.ok() && b.ok()) {
    EXPECT_EQ(*a, *b) << text;
  }
  return a;
}

TEST(RetirementProofs, ReadsEveryForm) {
  struct Case {
    std::string text;
    std::optional<RetirementProof> proof;
  };
  const std::vector<Case> cases = {
      {R"({"commit":"c1","kind":"recorded-landing"})", records::RecordedLanding{"c1"}},
      {R"({"kind":"content-identical","base_commit":"b1","note":[1,2]})", records::ContentIdentical{"b1"}},
      {R"(["content-identical","b2"])", records::ContentIdentical{"b2"}},
      {R"({"kind":"merged-change-request","change_url":"https://github.com/o/n/pull/3","head":"h"})",
       records::MergedChangeRequest{"https://github.com/o/n/pull/3", "h"}},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = both<RetirementProof>(c.text, read_retirement_proof, retirement_proof_from_value);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
    EXPECT_EQ(*r, c.proof) << c.text;
  }
}

TEST(RetirementProofs, Refusals) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"Recorded-landing","commit":"c"})",
       "unknown variant `Recorded-landing`, expected one of `merged-change-request`, `recorded-landing`, `content-identical`"},
      {R"({"kind":"merged-change-request","head":"h"})", "missing field `change_url`"},
      {R"({"kind":"merged-change-request"})", "missing field `change_url`"},
      {R"({"commit":"c"})", "missing field `kind`"},
      {R"([])", "missing field `kind`"},
      {R"(["content-identical"])",
       "invalid length 0, expected struct variant RetirementProof::ContentIdentical with 1 element"},
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"(7)", "invalid type: integer `7`, expected internally tagged enum RetirementProof"},
      {R"({"kind":"merged-change-request","change_url":3,"head":"h"})",
       "invalid type: integer `3`, expected a string representing an URL"},
  };
  for (const Case& c : cases) {
    auto r = both<RetirementProof>(c.text, read_retirement_proof, retirement_proof_from_value);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
  // A change URL that is not a URL names the parser's reason and the quoted text.
  auto bad = read_retirement_proof(R"({"kind":"merged-change-request","change_url":"not a url","head":"h"})");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message.find(": \"not a url\""), std::string::npos) << bad.error().message;
  // From text, a repeated tag is refused.
  auto twice = read_retirement_proof(R"({"kind":"recorded-landing","kind":"recorded-landing","commit":"c"})");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message, "duplicate field `kind`");
}

TEST(RetirementProofs, WrittenKindFirstAndReadBack) {
  const std::vector<RetirementProof> proofs = {records::MergedChangeRequest{"https://github.com/o/n/pull/1", "h"},
                                               records::RecordedLanding{"c"}, records::ContentIdentical{"b"}};
  for (const RetirementProof& p : proofs) {
    const std::string text = retirement_proof_to_json(p);
    EXPECT_EQ(text.rfind("{\"kind\":", 0), 0u) << text;
    auto back = read_retirement_proof(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, p);
  }
}

TEST(UnknownCauses, ReadAndRefused) {
  auto r = read_unknown_cause(R"(["census","/w","invalid input: x"])");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(**r, (UnknownCause{"census", "/w", "invalid input: x"}));
  EXPECT_FALSE(read_unknown_cause("null")->has_value());
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"operation":"copy"})", "missing field `subject`"},
      {R"(["a","b"])", "invalid length 2, expected struct UnknownCause with 3 elements"},
      {R"({"operation":1,"subject":"s","error":"e"})", "invalid type: integer `1`, expected a string"},
      {R"({"operation":"a","operation":"a","subject":"s","error":"e"})", "duplicate field `operation`"},
      {R"("census")", "invalid type: string \"census\", expected struct UnknownCause"},
  };
  for (const Case& c : cases) {
    auto x = read_unknown_cause(c.text);
    ASSERT_FALSE(x.ok()) << c.text;
    EXPECT_EQ(x.error().message, c.message) << c.text;
  }
}

TEST(UnknownCauses, Builders) {
  const Error e = Error::InvalidInput("no such branch");
  EXPECT_EQ(cause_from_error("judge", "/w/r", e), (UnknownCause{"judge", "/w/r", "invalid input: no such branch"}));
  EXPECT_EQ(cause_from_message("worked-in", "/w/t", "m"), (UnknownCause{"worked-in", "/w/t", "m"}));
  EXPECT_EQ(copy_cause("feat", "moved"), (UnknownCause{"copy", "feat", "moved"}));
}

TEST(Supersessions, ReadAndRefused) {
  auto ok = both<SupersededBy>(R"({"labels":{"z":"1","a":"2"},"branch":"b2","landing":"c","x":1})", read_superseded_by,
                               superseded_by_from_value);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(**ok, (SupersededBy{"b2", "c", {{"a", "2"}, {"z", "1"}}}));
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"branch":"b","landing":"c","labels":[]})", "invalid type: sequence, expected a map"},
      {R"({"branch":"b","landing":"c","labels":{"k":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"labels":{}})", "missing field `branch`"},
      {R"(["b","c"])", "invalid length 2, expected struct SupersededBy with 3 elements"},
      {R"(true)", "invalid type: boolean `true`, expected struct SupersededBy"},
  };
  for (const Case& c : cases) {
    auto x = both<SupersededBy>(c.text, read_superseded_by, superseded_by_from_value);
    ASSERT_FALSE(x.ok()) << c.text;
    EXPECT_EQ(x.error().message, c.message) << c.text;
  }
}

TEST(CanonicalIdentityKeys, Table) {
  struct Case {
    std::string text;
    bool canonical;
  };
  const std::vector<Case> cases = {
      {"github.com/o/n", true},
      {" github.com/o/n", false},
      {"github.com/o/n ", false},
      {"github.com/o/\tn", false},
      {"github.com/o/n\x7f", false},
      {"github.com/o/n\xc2\x85", false},
      {"https://github.com/o/n.git", false},
      {"/srv/repos/tool", true},
      {"relative/path", false},
  };
  for (const Case& c : cases) EXPECT_EQ(registry::is_canonical_identity_key(c.text), c.canonical) << c.text;
}

}  // namespace
}  // namespace korvel::retire
