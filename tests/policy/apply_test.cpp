// Writing rules back, composing a base with overlays, and installing the result.

#include <gtest/gtest.h>

#include <string>

#include "policy/apply.hpp"
#include "locks/locks.hpp"
#include "registry/store.hpp"
#include "world.hpp"

namespace korvel::policy {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// Fixes the exact text: the order of keys, the indentation, and the decimal point in `600.0`.
// Unset settings are left out, but a rule without a match still gets `match: {}`, and the default
// section always states publication and approvals.
TEST(Writer, GoldenLayout) {
  RulesFile f;
  Rule acme;
  acme.match.owner = "acme";
  acme.publication = MergePolicy::ChangeAuto;
  acme.checks = Checks{600.0};
  Rule all;
  all.visibility = DeclaredVisibility::Private;
  f.rules = {acme, all};
  auto text = write_rules_yaml(f);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "version: 4\n"
            "rules:\n"
            "- match:\n"
            "    owner: acme\n"
            "  publication: change-auto\n"
            "  checks:\n"
            "    wait_seconds: 600.0\n"
            "- match: {}\n"
            "  visibility: private\n"
            "default:\n"
            "  publication: change-open\n"
            "  approvals: required\n");
  // An empty `Checks{}` is a setting that is present but has no fields, so it is written as
  // `checks: {}` and not dropped. In `drafts`, by contrast, the unset first field disappears and
  // only the set one is written.
  RulesFile empty;
  empty.trailer_prefix = "Acme-";
  empty.default_section.checks = Checks{};
  empty.default_section.drafts = Drafts{std::nullopt, true};
  EXPECT_EQ(*write_rules_yaml(empty),
            "version: 4\ntrailer_prefix: Acme-\nrules: []\ndefault:\n  publication: change-open\n  approvals: required\n"
            "  drafts:\n    warn_on_early_lift: true\n  checks: {}\n");
}

// These texts would change meaning as bare YAML: some read as null, a boolean or a number, others
// begin an alias, anchor, tag, comment or collection. The writer has to quote them so that the
// parser gives back the same string.
TEST(Writer, RoundTripsAwkwardTexts) {
  RulesFile f;
  f.trailer_prefix = "0x10";
  for (std::string t : {"null", "~", "true", "", " x", "#", ": ", "*", "0x10", "*-docs", "a: b", "'q'", "\"d\"", "- x",
                        "1.5", "NO", "~/work/*", "&a", "!t", "%x", "@x", "`x", "{x}", "[x]", "x #y", "é"}) {
    // The same text goes into all four match fields, so the quoting is tested in each place.
    Rule r;
    r.match = RepositoryMatch{t, t, t, t};
    r.publication = MergePolicy::ChangeDirect;
    r.approvals = Approvals::None;
    r.drafts = Drafts{false, true};
    r.base_merge = BaseMerge::Always;
    r.checks = Checks{90.5};
    f.rules.push_back(r);
  }
  f.rules.push_back(Rule{});
  f.default_section = RulesDefault{MergePolicy::ChangeAuto, Approvals::None, Drafts{}, BaseMerge::OnConflict, Checks{1e9}};
  auto text = write_rules_yaml(f);
  ASSERT_TRUE(text.ok());
  auto back = parse_rules("R", *text);
  ASSERT_TRUE(back.ok()) << back.error().message() << "\n" << *text;
  EXPECT_EQ(*back, f);
  // Writing the parsed rules again must give the same bytes, which catches a difference in form
  // that comparing the structures would miss.
  EXPECT_EQ(*write_rules_yaml(*back), *text);
}

// Runs `apply_rules` inside the temporary world that `RulesWorld` supplies. With `dry` set, the
// rules are composed and checked and the outcome is returned, but neither the rules file nor the
// registry is written.
class Apply : public testing::RulesWorld {
 protected:
  Result<ApplyOutcome> apply(const fs::path& base, std::vector<fs::path> overlays = {}, bool dry = false) {
    return apply_rules(RulesApplyArgs{base, std::move(overlays), dry});
  }
};

// Closes most of the base texts below with the two default settings. Overlays may leave out the
// default section or give only part of it.
const std::string kBaseDefault = "default: {publication: change-open, approvals: required}\n";

// The reported path counts rules from 1, so an unknown key in the second rule is `rules[2]`. A key
// is judged by where it stands: `trailer_prefix` is valid at the top level but not inside a rule,
// and `visibility` is valid in a rule but not in the default.
TEST_F(Apply, KeyCheckNamesWhatWouldBeDropped) {
  struct Case {
    std::string text, key;
  } cases[] = {
      {"version: 4\nrules:\n  - {match: {}}\n  - {match: {}, trailer_prefix: X}\n" + kBaseDefault, "rules[2].trailer_prefix"},
      {"version: 4\nrules: []\ndefault: {publication: change-open, approvals: required, visibility: public}\n",
       "default.visibility"},
      {"version: 4\nmatch: {}\nrules: []\n" + kBaseDefault, "match"},
      {"version: 4\nrules:\n  - {match: {owner: a, colour: red}}\n" + kBaseDefault, "rules[1].match.colour"},
      // A tag alone reads as a null where the setting is optional, so decoding leaves it unset.
      {"version: 4\nrules:\n  - match: {}\n    publication: !change-auto\n" + kBaseDefault, "rules[1].publication"},
      {"version: 4\nrules:\n  - match: {}\n    approvals: !none\n" + kBaseDefault, "rules[1].approvals"},
      {"version: 4\nrules:\n  - {match: {}, visibility: !private ~}\n" + kBaseDefault, "rules[1].visibility"},
      {"version: 4\nrules:\n  - match: {}\n    base_merge: !always\n" + kBaseDefault, "rules[1].base_merge"},
      {"version: 4\nrules: []\ndefault:\n  publication: change-open\n  approvals: required\n  base_merge: !on-conflict\n",
       "default.base_merge"},
  };
  for (const auto& c : cases) {
    fs::path base = write("base.yml", c.text);
    auto r = apply(base);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), "the rules file at " + base.string() + " names `" + c.key +
                                       "`, which this build does not have; nothing was installed");
  }
  // An unknown key whose value is null carries nothing that could be lost, so it is let through.
  fs::path nulls = write("nulls.yml", "version: 4\nrules:\n  - {match: {}, trailer_prefix: ~}\n" + kBaseDefault);
  EXPECT_TRUE(apply(nulls, {}, true).ok());
  // The refused cases above were real runs, not dry ones, so this also shows that none of them
  // installed anything.
  EXPECT_FALSE(fs::exists(rules_file()));
}

// A tag on a block is read as naming a setting: `!foo {disabled: true}` under drafts is refused as
// an unknown field `foo`, and the valid `disabled` inside does not rescue it. Loading and applying
// must agree on whether a text is acceptable, or apply could install a file that the program then
// fails to load.
TEST_F(Apply, LoadingAndApplyJudgeTaggedBlocksAlike) {
  struct Case {
    std::string text, loading;
  } cases[] = {
      {"version: 4\nrules:\n  - {match: {}, drafts: !foo {disabled: true}}\n" + kBaseDefault,
       "rule 1 drafts: names \"foo\", which it does not have: unknown field `foo`, expected `disabled` or "
       "`warn_on_early_lift`"},
      {"version: 4\nrules:\n  - match: {}\n    drafts: !foo\n" + kBaseDefault,
       "rule 1 drafts: names \"foo\", which it does not have: unknown field `foo`, expected `disabled` or "
       "`warn_on_early_lift`"},
      {"version: 4\nrules: []\ndefault: {publication: change-open, approvals: required, checks: !slow {wait_seconds: "
       "60}}\n",
       "default checks: names \"slow\", which it does not have: unknown field `slow`, expected `wait_seconds`"},
      {"version: 4\nrules:\n  - {match: {}, drafts: {disabled: !yes true}}\n" + kBaseDefault,
       "rule 1 drafts: disabled is yes: true, which is not a boolean; write true or false"},
      {"version: 4\nrules:\n  - {match: {}, base_merge: !later always}\n" + kBaseDefault,
       "rule 1 base_merge: later: always is not a base merge; write always or on-conflict"},
      // The default's required settings read a naming tag as the word it names.
      {"version: 4\nrules: []\ndefault:\n  publication: !change-auto\n  approvals: required\n  base_merge: !!str always\n",
       ""},
  };
  for (const auto& c : cases) {
    fs::path base = write("base.yml", c.text);
    auto loaded = parse_rules(base, c.text);
    auto applied = apply(base, {}, true);
    // An empty `loading` marks a text that both paths must accept.
    if (c.loading.empty()) {
      EXPECT_TRUE(loaded.ok()) << c.text << loaded.error().message();
      EXPECT_TRUE(applied.ok()) << c.text << applied.error().message();
      continue;
    }
    ASSERT_FALSE(loaded.ok()) << c.text;
    EXPECT_EQ(loaded.error().message(), "the rules file at " + base.string() + " is malformed: " + c.loading);
    ASSERT_FALSE(applied.ok()) << c.text;
    // For apply only the start of the message is checked, as it may refuse the same text for a
    // reason worded differently from the loader's.
    EXPECT_EQ(applied.error().message().rfind("the rules file at " + base.string() + " ", 0), 0u)
        << applied.error().message();
  }
}

// Quotes make the version a YAML string, but it is still read as a number, even with blanks and a
// plus sign as in `' +0 '`. The refusal must therefore be the one for version 0, not one about a
// wrong type.
TEST_F(Apply, QuotedVersionZeroIsRefusedForTheBase) {
  for (std::string version : {"'0'", "\"0\"", "' +0 '"}) {
    fs::path base = write("base.yml", "version: " + version + "\nrules: []\n" + kBaseDefault);
    auto r = apply(base);
    ASSERT_FALSE(r.ok()) << version;
    EXPECT_EQ(r.error().message(),
              "the rules file at " + base.string() + " declares version 0; this build reads version 1 and newer")
        << version;
    EXPECT_FALSE(fs::exists(rules_file()));
  }
}

TEST_F(Apply, OverlayRefusals) {
  fs::path base = write("base.yml", "version: 4\nrules: []\n" + kBaseDefault);
  // Each call overwrites the same `o.yml` and makes a dry run, so the cases do not affect one
  // another and every message names the same path.
  auto refused = [&](const std::string& overlay_text) {
    fs::path o = write("o.yml", overlay_text);
    auto r = apply(base, {o}, true);
    return r ? std::string("ok") : r.error().message();
  };
  const std::string o = (work / "o.yml").string();
  // An overlay's default section admits fewer settings than a base's: `checks` is fine there but
  // not here. The column is that of the key itself: `default: {` takes up 10 characters, so
  // `checks` starts at 11.
  EXPECT_EQ(refused("version: 4\ndefault: {checks: {}}\n"),
            "the rules file at " + o +
                " is malformed: unknown field `checks`, expected one of publication, approvals, drafts at line 2, "
                "column 11");
  EXPECT_EQ(refused("version: 4\nvisibility: public\n"),
            "the rules file at " + o +
                " is malformed: unknown field `visibility`, expected one of version, trailer_prefix, rules, default at "
                "line 2, column 1");
  EXPECT_EQ(refused("version: 0\n"), "the overlay at " + o + " declares version 0; this build reads version 1 and newer");
  // An overlay may hold nothing but its version, whereas version 0 just above is refused.
  EXPECT_EQ(refused("version: 1\n"), "ok");
  // The declared version limits which settings may appear, so `visibility` under version 3 is
  // refused even though the program knows the setting.
  EXPECT_EQ(refused("version: 3\nrules:\n  - {match: {}, visibility: public}\n"),
            "the rules file at " + o +
                " declares version 3 and rule 1 names visibility, which version 4 admits; declare version 4 to "
                "configure it");
  EXPECT_EQ(refused("version: 4\nrules:\n  - {match: {}, wat: 1}\n"),
            "the rules file at " + o + " names `rules[1].wat`, which this build does not have; nothing was installed");
  EXPECT_EQ(apply(work / "absent.yml").error().message(),
            "cannot read the rules file at " + (work / "absent.yml").string() + ": No such file or directory (os error 2)");
}

// Rules from an overlay go in front of those already there, unless their match equals an existing
// one, which is then merged in place. Starting from a, b, the first overlay merges into a and puts
// d in front, giving d, a, b; the second puts `*` before them all.
TEST_F(Apply, CompositionOrder) {
  fs::path base = write("base.yml",
                        "version: 3\nrules:\n  - {match: {owner: a}, approvals: none, drafts: {disabled: true}}\n"
                        "  - {match: {owner: b}}\n" + kBaseDefault);
  fs::path first = write("first.yml",
                         "version: 4\ntrailer_prefix: One-\nrules:\n  - {match: {owner: a}, publication: change-auto, "
                         "drafts: {warn_on_early_lift: false}}\n  - {match: {owner: d}}\n"
                         "default: {drafts: {}}\n");
  fs::path second = write("second.yml", "version: 2\ntrailer_prefix: Two-\nrules:\n  - {match: {owner: '*', name: '*'}}\n");
  auto r = apply(base, {first, second}, true);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const RulesFile& c = r->rules;
  // The result takes the highest version of the three files, 4 out of 3, 4 and 2, while the prefix
  // comes from the last overlay that sets one.
  EXPECT_EQ(c.version, 4u);
  EXPECT_EQ(c.trailer_prefix, "Two-");
  ASSERT_EQ(c.rules.size(), 4u);
  EXPECT_EQ(c.rules[0].match, (RepositoryMatch{{}, "*", "*", {}}));
  EXPECT_EQ(c.rules[1].match.owner, "d");
  EXPECT_EQ(c.rules[2].match.owner, "a");
  EXPECT_EQ(c.rules[2].publication, MergePolicy::ChangeAuto);
  // The overlay's rule for `a` says nothing of approvals, so the base's value stays. Drafts merge
  // field by field: `disabled` comes from the base and `warn_on_early_lift` from the overlay.
  EXPECT_EQ(c.rules[2].approvals, Approvals::None);
  EXPECT_EQ(c.rules[2].drafts, (Drafts{true, false}));
  EXPECT_EQ(c.rules[3].match.owner, "b");
  EXPECT_EQ(c.default_section.drafts, Drafts{});
  EXPECT_FALSE(r->installed);
  EXPECT_EQ(r->target, rules_file());
  EXPECT_EQ(r->content.substr(0, INSTALLED_HEADER.size()), INSTALLED_HEADER);
  EXPECT_EQ(INSTALLED_HEADER.size(), 108u);
  EXPECT_FALSE(fs::exists(rules_file()));
  // A dry run must not create the registry either.
  EXPECT_FALSE(fs::exists(home / "registry.json"));

  // The composed output, fed back as a base, composes to the same text.
  fs::path again = write("again.yml", r->content);
  auto twice = apply(again, {}, true);
  ASSERT_TRUE(twice.ok()) << twice.error().message();
  // The content begins with the installed header, so equal texts also show that a second pass does
  // not add another header.
  EXPECT_EQ(twice->content, r->content);
}

// Follows the whole path: apply writes the file, the registry records where it is, and
// `load_rules` finds it through that entry and reads back the same rules.
TEST_F(Apply, InstallsAndRecordsThePlace) {
  fs::path base = write("base.yml", "version: 4\nrules:\n  - {match: {owner: acme}, publication: change-auto}\n" + kBaseDefault);
  auto r = apply(base);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->installed);
  EXPECT_EQ(read_file(rules_file()), r->content);
  auto reg = registry::load();
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(reg->rules, rules_file().string());
  EXPECT_EQ(reg->version, 7u);
  auto loaded = load_rules(*reg);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->rules, r->rules);

  // A failure before installation leaves the installed file as it was.
  const std::string installed = read_file(rules_file());
  // The rule asks for change-direct without setting approvals, under a default that requires them,
  // and apply refuses it. The earlier round-trip test pairs change-direct with `approvals: none`.
  fs::path bad = write("bad.yml", "version: 4\nrules:\n  - {match: {}, publication: change-direct}\n" + kBaseDefault);
  EXPECT_FALSE(apply(bad).ok());
  EXPECT_EQ(read_file(rules_file()), installed);
}

// The tilde is expanded to the profile directory only to find the target; the registry entry keeps
// the text as the user wrote it. Nothing in this test creates the `r` directory, so apply has to.
TEST_F(Apply, RegistryEntryWithTildeKeepsItsForm) {
  write_file(home / "registry.json", "{\n  \"version\": 7,\n  \"identities\": {},\n  \"checkouts\": {},\n  \"rules\": \"~/r/rules.yml\"\n}\n");
  fs::path base = write("base.yml", "version: 4\nrules: []\n" + kBaseDefault);
  auto r = apply(base);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->target, profile.path() / "r/rules.yml");
  EXPECT_TRUE(fs::exists(profile.path() / "r/rules.yml"));
  EXPECT_EQ(registry::load()->rules, "~/r/rules.yml");
}

// The registry says where the rules go, so it must be read before anything is installed. A
// registry that cannot be parsed stops the run and keeps its bytes, so that its contents are not
// replaced by a fresh one.
TEST_F(Apply, RegistryThatIsNotJsonStopsBeforeInstalling) {
  write_file(home / "registry.json", "{ not json");
  fs::path base = write("base.yml", "version: 4\nrules: []\n" + kBaseDefault);
  auto r = apply(base);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("the registry at ", 0), 0u) << r.error().message();
  EXPECT_EQ(read_file(home / "registry.json"), "{ not json");
  EXPECT_FALSE(fs::exists(rules_file()));
}

TEST_F(Apply, RegistryUpdateFailingAfterInstallationKeepsTheNewRules) {
  // Another holder keeps the registry lock past our time limit, so the update after installing fails.
  set("KORVEL_LOCK_TIMEOUT_SECONDS", "0.3");
  auto held = locks::try_lock("registry", false);
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(held->has_value());
  fs::path base = write("base.yml", "version: 4\nrules: []\n" + kBaseDefault);
  auto r = apply(base);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
  // The rules file is written before the registry is updated, so a timeout on the registry lock
  // reports an error but leaves the new rules in place.
  ASSERT_TRUE(fs::exists(rules_file()));
  // Releasing the lock lets the second apply update the registry; running the same command again
  // is enough to recover from the half-finished state.
  held->reset();
  auto reg = registry::load();
  ASSERT_TRUE(reg.ok());
  EXPECT_NE(reg->rules, rules_file().string());  // the registry was left unchanged
  auto again = apply(base);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(read_file(rules_file()), again->content);
}

}  // namespace
}  // namespace korvel::policy
