#include <gtest/gtest.h>

#include "records/config.hpp"

namespace korvel::records {
namespace {

YamlNode node(std::string_view text) {
  auto doc = parse_yaml(text);
  EXPECT_TRUE(doc.ok()) << text;
  return doc.ok() ? *doc->find("v") : YamlNode{};
}

TEST(RawBound, NumbersAndWords) {
  struct C {
    std::string yaml;
    std::optional<std::uint32_t> count;  // nullopt: unlimited
    std::string error;
  };
  const std::vector<C> cases = {
      {"v: 0", 0u, ""},
      {"v: 4294967295", 4294967295u, ""},
      {"v: unlimited", std::nullopt, ""},
      {"v: 'unlimited'", std::nullopt, ""},
      {"v: '007'", 7u, ""},
      {"v: 4294967296", {}, "4294967296 is too large a bound at line 1, column 4"},
      {"v: '4294967296'", {}, "\"4294967296\" is not a bound: write `unlimited` or a non-negative integer at line 1, column 4"},
      {"v: Unlimited", {}, "\"Unlimited\" is not a bound: write `unlimited` or a non-negative integer at line 1, column 4"},
      {"v: '+5'", {}, "\"+5\" is not a bound: write `unlimited` or a non-negative integer at line 1, column 4"},
      {"v: ' 5'", {}, "\" 5\" is not a bound: write `unlimited` or a non-negative integer at line 1, column 4"},
      {"v: -1", {}, "data did not match any variant of untagged enum RawBound at line 1, column 4"},
      {"v: 1.5", {}, "data did not match any variant of untagged enum RawBound at line 1, column 4"},
      {"v: true", {}, "data did not match any variant of untagged enum RawBound at line 1, column 4"},
      {"v: [1]", {}, "data did not match any variant of untagged enum RawBound at line 1, column 4"},
      {"v: {a: 1}", {}, "data did not match any variant of untagged enum RawBound at line 1, column 4"},
  };
  for (const C& c : cases) {
    auto r = read_raw_bound(node(c.yaml));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.yaml << ": " << r.error().display();
      if (c.count) EXPECT_TRUE(records::is_count(*r, *c.count)) << c.yaml;
      else EXPECT_TRUE(std::holds_alternative<records::Unlimited>(*r)) << c.yaml;
    } else {
      ASSERT_FALSE(r.ok()) << c.yaml;
      EXPECT_EQ(r.error().display(), c.error) << c.yaml;
    }
  }
}

TEST(WaitSeconds, AcceptedAndRefused) {
  const std::string tail =
      " is not a wait: write a finite number of seconds above zero and at most 1000000000, the ceiling chosen so a "
      "watch's deadline is always representable";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"v: 0", "0" + tail},
      {"v: -5", "-5" + tail},
      {"v: -0.0", "-0" + tail},
      {"v: 1000000000.5", "1000000000.5" + tail},
      {"v: 10000000000", "10000000000" + tail},
      {"v: -.inf", "-inf" + tail},
      {"v: .Inf", "inf" + tail},
      {"v: .NaN", "NaN" + tail},
      {"v: 1e400", "invalid floating point"},
      {"v: inf", "invalid floating point"},
      {"v: 1e-400", "0" + tail},
  };
  for (const auto& [yaml, message] : refused) {
    auto r = read_wait_seconds(node(yaml));
    ASSERT_FALSE(r.ok()) << yaml;
    EXPECT_EQ(r.error().message, message) << yaml;
  }
  EXPECT_EQ(*read_wait_seconds(node("v: 1000000000")), 1e9);
  EXPECT_EQ(*read_wait_seconds(node("v: 0.001")), 0.001);
  EXPECT_EQ(*read_wait_seconds(node("v: 600")), 600.0);
}

TEST(ExternalEnums, FiveFormsAndRefusals) {
  EXPECT_EQ(*read_declared_visibility_node(node("v: private")), DeclaredVisibility::Private);
  EXPECT_EQ(*read_declared_visibility_node(node("v: !private")), DeclaredVisibility::Private);
  EXPECT_EQ(*read_declared_visibility_node(node("v: !DeclaredVisibility private")), DeclaredVisibility::Private);
  EXPECT_EQ(*read_declared_visibility_node(node("v:\n  private:\n")), DeclaredVisibility::Private);
  EXPECT_EQ(*read_declared_visibility_node(node("v: !public [1, 2]")), DeclaredVisibility::Public);
  EXPECT_EQ(*read_declaration_policy_node(node("v: {ignore: }")), DeclarationPolicy::Ignore);
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"v: Public", "unknown variant `Public`, expected one of public, private"},
      {"v: !shared private", "tagged enum `shared` does not match target enum `DeclaredVisibility`"},
      {"v: {}", "expected string key for externally tagged enum"},
      {"v: {private: yes}", "unexpected value for unit enum variant"},
      {"v: {private: , public: }", "expected end of mapping after enum variant value"},
      {"v: [private]", "externally tagged enum expected scalar or mapping"},
  };
  for (const auto& [yaml, message] : refused) {
    auto r = read_declared_visibility_node(node(yaml));
    ASSERT_FALSE(r.ok()) << yaml;
    EXPECT_EQ(r.error().message, message) << yaml;
  }
  EXPECT_EQ(read_declaration_policy_node(node("v: {ignore: yes}")).error().message, "unexpected value for unit enum variant");
}

TEST(ValidatedTexts, TrailerPrefix) {
  EXPECT_EQ(read_trailer_prefix(node("v: ''")).error().message,
            "\"\" cannot spell a git trailer key: it is empty, and the prefix is what keeps a repository's own trailers "
            "from being mistaken for provenance");
  EXPECT_EQ(read_trailer_prefix(node("v: -Ab")).error().message,
            "\"-Ab\" cannot spell a git trailer key: a git trailer key starts with a letter or a digit");
  EXPECT_EQ(*read_trailer_prefix(node("v: Acme-")), "Acme-");
}

TEST(NestedRecords, ChecksDraftsDefaults) {
  auto c = read_checks_node(node("v:\n  wait_second: 5\n"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().display(), "unknown field `wait_second`, expected one of wait_seconds at line 2, column 3");
  EXPECT_EQ(read_checks_node(node("v: {wait_seconds: 30}"))->wait_seconds, 30.0);
  EXPECT_FALSE(read_checks_node(node("v: {wait_seconds: }"))->wait_seconds.has_value());
  EXPECT_EQ(read_drafts_node(node("v: {x: true}")).error().message,
            "unknown field `x`, expected one of disabled, warn_on_early_lift");
  EXPECT_EQ(read_drafts_node(node("v: {disabled: yes}")).error().message,
            "invalid type: string \"yes\", expected a boolean");
  auto d = read_rules_default_node(node("v: {}"));
  EXPECT_EQ(d.error().message, "missing field `publication`");
  auto d2 = read_rules_default_node(node("v: {publication: change-auto, approvals: required, checks: {wait_seconds: 5}, x: 1}"));
  ASSERT_TRUE(d2.ok()) << d2.error().display();
  EXPECT_EQ(d2->publication, MergePolicy::ChangeAuto);
  EXPECT_EQ(read_rules_default_strict(node("v: {publication: change-auto, approvals: none, base_merge: always}")).error().message,
            "unknown field `base_merge`, expected one of publication, approvals, drafts");
  EXPECT_EQ(read_rule_pool(node("v: x")).error().message, "invalid type: string \"x\", expected u32");
}

TEST(KeyMatchers, IgnoreOrRefuse) {
  EXPECT_EQ(fields_workspaces_root("rules"), 2u);
  EXPECT_FALSE(fields_workspaces_root("extra").has_value());
  EXPECT_FALSE(fields_repo_match("hots").has_value());
  EXPECT_EQ(fields_repo_match("path"), 3u);
  EXPECT_EQ(fields_event_filter("includes").error().message, "unknown field `includes`, expected one of include, exclude");
  EXPECT_EQ(*fields_rule_policy_owned("drafts"), 2u);
  EXPECT_EQ(fields_checks("x").error().message, "unknown field `x`, expected one of wait_seconds");
}

TEST(RulesWriter, EntriesInOrderWithoutNulls) {
  YamlWriter w;
  ASSERT_TRUE(w.begin_mapping().ok());
  (void)w.plain("match");
  (void)w.begin_mapping();
  (void)yaml_field_opt_str(w, "host", std::string("github.com"));
  (void)w.end_mapping();
  (void)yaml_field_drafts(w, Drafts{});
  (void)yaml_field_visibility(w, DeclaredVisibility::Private);
  (void)yaml_field_base_merge(w, BaseMerge::OnConflict);
  (void)yaml_field_checks(w, Checks{});
  (void)yaml_field_default(w, RulesDefault{MergePolicy::ChangeOpen, Approvals::Required, Drafts{true, std::nullopt},
                                           std::nullopt, Checks{600.0}});
  (void)w.end_mapping();
  auto out = w.finish();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out,
            "match:\n  host: github.com\ndrafts: {}\nvisibility: private\nbase_merge: on-conflict\nchecks: {}\n"
            "default:\n  publication: change-open\n  approvals: required\n  drafts:\n    disabled: true\n"
            "  checks:\n    wait_seconds: 600.0\n");
  auto back = parse_yaml(*out);
  ASSERT_TRUE(back.ok());
  auto d = read_rules_default_node(*back->find("default"));
  ASSERT_TRUE(d.ok()) << d.error().display();
  EXPECT_EQ(d->checks->wait_seconds, 600.0);
  EXPECT_EQ(d->drafts->disabled, true);
}

}  // namespace
}  // namespace korvel::records
