#include "release/release_answers.hpp"
#include "release/releases_file.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvel::release {
namespace {

std::string failure(const ReleasesText& r) { return r ? std::string("<read>") : r.error().error.display(); }

ReleasesFile read_ok(const std::string& text) {
  auto r = read_releases_text(text);
  EXPECT_TRUE(r) << failure(r);
  return r ? *r : ReleasesFile{};
}

const std::string kDefault = "default: {adoption: fast}\n";

TEST(ReleasesText, FileLevelRules) {
  const struct {
    std::string text;
    std::string display;
  } cases[] = {
      {"", "the file holds no YAML document"},
      {"# only a comment\n\n", "the file holds no YAML document"},
      {"~\n", "missing field `version` at line 1, column 1"},
      {"---\n", "missing field `version` at line 2, column 1"},
      {"- 1\n", "invalid type: sequence, expected struct ReleasesFile at line 1, column 1"},
      {"version: 1\n", "missing field `default` at line 1, column 1"},
      {kDefault, "missing field `version` at line 1, column 1"},
      {"repositories: []\n", "missing field `version` at line 1, column 1"},
      {"Version: 1\n" + kDefault, "missing field `version` at line 1, column 1"},
      {"version: one\n" + kDefault, "invalid type: string \"one\", expected u32 at line 1, column 10"},
      {"version: -1\n" + kDefault, "invalid value: integer `-1`, expected u32 at line 1, column 10"},
      {"version: 4294967296\n" + kDefault, "invalid value: integer `4294967296`, expected u32 at line 1, column 10"},
      {"version: 1\nversion: 1\n" + kDefault, "duplicate entry with key \"version\" at line 2, column 1"},
      {"version: 1\nnotes: 1\nnotes: 2\n" + kDefault, "duplicate entry with key \"notes\" at line 3, column 1"},
      {"version: 1\n~: x\n" + kDefault, "invalid type: null, expected a field name at line 2, column 1"},
      {"version: 1\n!!int 5: x\n" + kDefault,
       "invalid key: a scalar tagged tag:yaml.org,2002:int where a field name belongs at line 2, column 1"},
      {"version: 1\n" + kDefault + "---\nversion: 1\n",
       "deserializing from YAML containing more than one document is not supported at line 3, column 1"},
      {"version: 1\ndefault:\n", "missing field `adoption` at line 2, column 9"},
      {"version: 1\ndefault: ~\n", "missing field `adoption` at line 2, column 10"},
      {"version: 1\ndefault: {}\n", "missing field `adoption` at line 2, column 10"},
      {"version: 1\ndefault: {Adoption: fast}\n", "missing field `adoption` at line 2, column 10"},
      {"version: 1\nbase: &b {adoption: fast}\ndefault: {<<: *b}\n", "missing field `adoption` at line 3, column 10"},
      {"version: 1\ndefault: fast\n", "invalid type: string \"fast\", expected struct ReleaseDefaults at line 2, column 10"},
      {"version: 1\ndefault: {adoption: Fast}\n", "unknown variant `Fast`, expected one of fast, published at line 2, column 21"},
      {"version: 1\ndefault: {adoption: PUBLISHED}\n",
       "unknown variant `PUBLISHED`, expected one of fast, published at line 2, column 21"},
      {"version: 1\ndefault: {adoption: }\n", "unknown variant ``, expected one of fast, published at line 2, column 21"},
      {"version: 1\ndefault: {adoption: fast, adoption: fast}\n",
       "duplicate entry with key \"adoption\" at line 2, column 27"},
      {"version: 1\n" + kDefault + "repositories:\n  -\n", "missing field `match` at line 4, column 4"},
      {"version: 1\n" + kDefault + "repositories:\n  - {}\n", "missing field `match` at line 4, column 5"},
      {"version: 1\n" + kDefault + "repositories:\n  - {Match: {}}\n", "missing field `match` at line 4, column 5"},
      {"version: 1\n" + kDefault + "repositories:\n  - fast\n",
       "invalid type: string \"fast\", expected struct ReleaseRule at line 4, column 5"},
      {"version: 1\n" + kDefault + "repositories: {a: 1}\n", "invalid type: map, expected a sequence at line 3, column 15"},
      {"version: 1\n" + kDefault + "repositories:\n  - {match: ~, default_target: ''}\n",
       "a release target's name cannot be empty at line 4, column 32"},
      {"version: 1\n" + kDefault + "repositories:\n  - {match: ~, default_target: " + std::string(65, 'a') + "}\n",
       "the release target name \"" + std::string(65, 'a') + "\" is longer than 64 characters at line 4, column 32"},
      {"version: 1\n" + kDefault + "repositories:\n  - {match: ~, declaration: keep}\n",
       "unknown variant `keep`, expected one of merge, ignore at line 4, column 29"},
      {"version: 1\n" + kDefault + "repositories:\n  - {match: {owner: a, owner: b}}\n",
       "duplicate entry with key \"owner\" at line 4, column 24"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(read_releases_text(c.text)), c.display) << c.text;

  auto zero = read_releases_text("version: 0\nrepositories: 5\n");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, ReleasesTextFailure::Kind::VersionZero);
  EXPECT_EQ(read_releases_text("version: one\n" + kDefault).error().kind, ReleasesTextFailure::Kind::Malformed);
}

TEST(ReleasesText, WhatAValidFileGives) {
  EXPECT_EQ(read_ok("\xEF\xBB\xBFversion: 1\n" + kDefault).version, 1u);
  EXPECT_EQ(read_ok("version: 100\n" + kDefault).version, 100u);
  // Quoting does not change a key; a quoted "~" or "null" is text that names no field.
  EXPECT_EQ(read_ok("'version': 3\n\"~\": x\n'null': y\n" + kDefault).version, 3u);
  for (const char* key : {"null", "NULL", "Null"})
    EXPECT_EQ(failure(read_releases_text(std::string("version: 1\n") + key + ": x\n" + kDefault)),
              "invalid type: null, expected a field name at line 2, column 1")
        << key;
  EXPECT_EQ(failure(read_releases_text("version: 1\n?\n: x\n" + kDefault)),
            "invalid type: null, expected a field name at line 2, column 2");
  auto f = read_ok(
      "version: 2\n"
      "notes: {any: [thing, {at: all}]}\n"
      "default: {adoption: published, default_target: x, declaration: ignore, targets: 5, other: {a: [1]}}\n"
      "repositories:\n"
      "  - match: {owner: acme, name: 'web*'}\n"
      "    adoption: ~\n"
      "    default_target: site\n"
      "    declaration: merge\n"
      "    targets:\n"
      "      - {name: site, style: human-step, action: publish the site}\n"
      "    Default_target: ignored\n"
      "  - match:\n"
      "    targets: ~\n"
      "  - {match: {}, adoption: fast, extra: {nested: [1, 2]}}\n");
  EXPECT_EQ(f.defaults.adoption, Adoption::Published);
  ASSERT_EQ(f.repositories.size(), 3u);
  EXPECT_EQ(f.repositories[0].match.owner, "acme");
  EXPECT_FALSE(f.repositories[0].adoption);
  EXPECT_EQ(f.repositories[0].default_target, "site");
  EXPECT_EQ(f.repositories[0].declaration, DeclarationPolicy::Merge);
  EXPECT_EQ(f.repositories[0].targets.size(), 1u);
  EXPECT_EQ(f.repositories[1].match, repository_match::RepositoryMatch{});
  EXPECT_TRUE(f.repositories[1].targets.empty());
  EXPECT_EQ(f.repositories[2].adoption, Adoption::Fast);

  auto absent = absent_releases_file();
  EXPECT_EQ(absent.version, 1u);
  EXPECT_TRUE(absent.repositories.empty());
  EXPECT_EQ(absent.defaults.adoption, Adoption::Fast);
}

ValidatedTarget human(const std::string& name) { return ValidatedTarget{name, {}, HumanStep{"do " + name}}; }

TEST(ReleaseRules, ChecksOverEveryRule) {
  const std::string rules = "version: 1\n" + kDefault + "repositories:\n";
  auto rule = [](const std::string& body) { return "  - match: {host: nowhere.example}\n" + body; };
  auto targets = [](std::initializer_list<const char*> names) {
    std::string out = "    targets:\n";
    for (const char* n : names) out += std::string("      - {name: ") + n + ", style: human-step, action: go}\n";
    return out;
  };
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {rules + rule(targets({"web", "api", "web"})),
       "the release-targets file at H declares the target web twice in repository rule 1; a target's name is what every "
       "record and every command names it by, so two of them are two answers to one question"},
      {rules + rule("") + rule("") + rule(targets({"a", "a"})),
       "the release-targets file at H declares the target a twice in repository rule 3; a target's name is what every "
       "record and every command names it by, so two of them are two answers to one question"},
      {rules + rule("    declaration: ignore\n    default_target: site\n" + targets({"web", "api"})),
       "the release-targets file at H has repository rule 1 naming default_target site, which it does not declare as a "
       "target; it releases web, api"},
      {rules + rule("    declaration: ignore\n    default_target: site\n"),
       "the release-targets file at H has repository rule 1 naming default_target site, which it does not declare as a "
       "target; it releases nothing"},
      {rules + rule("    declaration: merge\n    default_target: site\n" + targets({"web"})), ""},
      {rules + rule("    default_target: site\n"), ""},
  };
  for (const auto& c : cases) {
    auto f = read_ok(c.text);
    auto r = check_rules("H", f);
    if (c.message.empty()) EXPECT_TRUE(r) << c.text << r.error().message();
    else EXPECT_EQ(r ? std::string("<passed>") : r.error().message(), c.message) << c.text;
  }
  EXPECT_TRUE(check_default_target("H", "the repository h/o/n", std::nullopt, {}));
  EXPECT_EQ(check_default_target("H", "the repository github.com/acme/web", std::string("site"), {human("web")}).error().message(),
            "the release-targets file at H has the repository github.com/acme/web naming default_target site, which it "
            "does not declare as a target; it releases web");
  EXPECT_TRUE(check_default_target("H", "x", std::string("web"), {human("api"), human("web")}));
}

TEST(ReleaseRules, TheFirstFittingRuleIsTheRepositorysRule) {
  auto f = read_ok("version: 1\n" + kDefault +
                   "repositories:\n"
                   "  - {match: {owner: other}, adoption: published}\n"
                   "  - {match: {owner: acme}, default_target: a}\n"
                   "  - {match: {}, default_target: b}\n");
  auto key = registry::parse_identity_key("https://github.com/acme/web");
  const ReleaseRule* r = choose_rule(f, key, "/work/web");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->default_target, "a");
  EXPECT_EQ(effective_adoption(r, f), Adoption::Fast);
  auto other = registry::parse_identity_key("https://github.com/other/x");
  EXPECT_EQ(effective_adoption(choose_rule(f, other, "/x"), f), Adoption::Published);
  auto none = read_ok("version: 1\ndefault: {adoption: published}\nrepositories:\n  - {match: {owner: z}}\n");
  EXPECT_EQ(choose_rule(none, key, "/work/web"), nullptr);
  EXPECT_EQ(effective_adoption(nullptr, none), Adoption::Published);
}

std::string listing(const std::vector<CombinedTarget>& list) {
  std::string out;
  for (const auto& c : list) {
    if (!out.empty()) out += " ";
    out += c.target.name + "=" + std::string(word(c.source));
    if (const auto* h = std::get_if<HumanStep>(&c.target.kind)) out += ":" + h->action;
  }
  return out;
}

TEST(ReleaseRules, CombiningDeclaredAndRuleTargets) {
  std::vector<ValidatedTarget> declared = {human("a"), human("b"), human("c")};
  ReleaseRule merge;
  merge.targets = {ValidatedTarget{"x", {}, HumanStep{"rule x"}}, ValidatedTarget{"b", {}, HumanStep{"rule b"}}};
  ReleaseRule ignore = merge;
  ignore.declaration = DeclarationPolicy::Ignore;
  EXPECT_EQ(listing(combine_targets(&merge, &declared)), "a=declared:do a b=override:rule b c=declared:do c x=host:rule x");
  EXPECT_EQ(listing(combine_targets(&ignore, &declared)), "x=host:rule x b=host:rule b");
  EXPECT_EQ(listing(combine_targets(&merge, nullptr)), "x=host:rule x b=host:rule b");
  EXPECT_EQ(listing(combine_targets(nullptr, &declared)), "a=declared:do a b=declared:do b c=declared:do c");
  EXPECT_EQ(listing(combine_targets(nullptr, nullptr)), "");
  EXPECT_EQ(copy_stored_target(merge.targets[0]), merge.targets[0]);
}

TEST(ReleaseAnswers, Json) {
  const struct {
    ReleaseAnswer answer;
    std::string json;
  } answers[] = {
      {Released{"1.2.0"}, "{\"state\":\"released\",\"version\":\"1.2.0\"}"},
      {NoRelease{}, "{\"state\":\"no-release\"}"},
      {NotAnswered{"probe \"x\" timed out\n"}, "{\"state\":\"not-answered\",\"reason\":\"probe \\\"x\\\" timed out\\n\"}"},
  };
  for (const auto& a : answers) {
    records::JsonWriter w;
    latest_answer_to_json(w, a.answer);
    EXPECT_EQ(w.buffer(), a.json);
  }

  ReleaseTargets empty{"github.com/acme/web", Adoption::Fast, {}, {}, Undeclared{"/work/web/release-targets.toml"}, {}};
  records::JsonWriter w;
  ASSERT_TRUE(targets_report_to_json(w, empty));
  EXPECT_EQ(w.buffer(),
            "{\"identity\":\"github.com/acme/web\",\"adoption\":\"fast\",\"targets\":[],\"declaration\":{\"state\":"
            "\"undeclared\",\"looked_in\":\"/work/web/release-targets.toml\"},\"sources\":{}}");

  declaration::Declaration d;
  d.schema_version = 3;
  d.target.push_back(declaration::DeclaredTarget{{"npm", "web"}, "web", "w", "p", {}, {}, {}});
  ReleaseTargets full{"github.com/acme/web",
                      Adoption::Published,
                      std::string("web"),
                      {ValidatedTarget{"web", std::string("bump {{ v }}"), ScriptProbe{"bin/v", {}, 60}},
                       ValidatedTarget{"Api", {}, ShellProbe{"cat V", 5}}, human("docs")},
                      Declared{"/work/web/release-targets.toml", d},
                      {{"web", TargetSource::Override}, {"docs", TargetSource::Host}, {"Api", TargetSource::Declared}}};
  records::JsonWriter w2;
  ASSERT_TRUE(targets_report_to_json(w2, full));
  EXPECT_EQ(w2.buffer(),
            "{\"identity\":\"github.com/acme/web\",\"adoption\":\"published\",\"default_target\":\"web\",\"targets\":["
            "{\"name\":\"web\",\"style\":\"automated\",\"probe\":{\"script\":\"bin/v\",\"args\":[],\"timeout_seconds\":60},"
            "\"adoption_instructions\":\"bump {{ v }}\"},"
            "{\"name\":\"Api\",\"style\":\"automated\",\"probe\":{\"shell\":\"cat V\",\"timeout_seconds\":5}},"
            "{\"name\":\"docs\",\"style\":\"human-step\",\"action\":\"do docs\"}],"
            "\"declaration\":{\"state\":\"declared\",\"document\":\"/work/web/release-targets.toml\",\"declared\":"
            "{\"schema_version\":3,\"target\":[{\"id\":\"npm:web\",\"name\":\"web\",\"what\":\"w\",\"published_by\":\"p\"}]}},"
            "\"sources\":{\"Api\":\"declared\",\"docs\":\"host\",\"web\":\"override\"}}");

  ReleaseTargets unreadable = empty;
  unreadable.declaration = Unreadable{"invalid input: x"};
  records::JsonWriter w3;
  ASSERT_TRUE(targets_report_to_json(w3, unreadable));
  EXPECT_NE(w3.buffer().find("{\"state\":\"unreadable\",\"reason\":\"invalid input: x\"}"), std::string::npos);

  ReleaseTargets bad = empty;
  bad.targets.push_back(ValidatedTarget{"t", {}, ScriptProbe{"bin/\xFF", {}, 60}});
  records::JsonWriter w4;
  auto st = targets_report_to_json(w4, bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace korvel::release
