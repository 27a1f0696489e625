// Loading the rules file: where it is, the friendly checks with their places, the version
// gates, and resolution of a repository's policy from what was loaded.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "policy/rules.hpp"
#include "world.hpp"

namespace korvel::policy {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

// Tests of loading share this fixture, which gives them a rules file location and directories to
// write in, plus a shortcut for texts that need no file at all.
class Loading : public testing::RulesWorld {
 protected:
  // Parses text directly, with "R" standing where the path would be, so the expected messages stay
  // the same on every run.
  std::string refusal(const std::string& text) {
    auto r = parse_rules("R", text);
    return r ? "ok" : r.error().message();
  }
};

// A valid default section, so that a row appending it can fail only for what the row itself
// contains.
const std::string kDefault = "default: {publication: change-open, approvals: required}\n";

// With no file the load succeeds: `path` is unset and the rules equal a default-constructed
// `RulesFile`, whose version is 4.
TEST_F(Loading, NoRulesFileGivesTheBuiltInPolicy) {
  auto r = load_rules(registry::Registry{});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->path);
  EXPECT_EQ(r->rules, (RulesFile{}));
  EXPECT_EQ(r->rules.version, 4u);
  // A directory sitting at the rules path is treated as if no file were there, not as a read
  // error.
  fs::create_directories(rules_file());
  auto dir = load_rules(registry::Registry{});
  ASSERT_TRUE(dir.ok());
  EXPECT_FALSE(dir->path);
}

TEST_F(Loading, RegistryEntryAndTilde) {
  write_file(profile / "conf/rules.yml", "version: 4\nrules: []\ndefault: {publication: change-auto, approvals: none}\n");
  registry::Registry reg;
  // The leading `~` must resolve to the test profile directory, as the path comparison below
  // confirms.
  reg.rules = "~/conf/rules.yml";
  auto r = load_rules(reg);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->rules.default_section.publication, MergePolicy::ChangeAuto);
  EXPECT_EQ(*r->path, profile.path() / "conf/rules.yml");
  // A path named in the registry must exist. Unlike the absent file at the usual location, a
  // missing one is an error and does not bring in the built-in policy.
  reg.rules = (work / "missing.yml").string();
  auto missing = load_rules(reg);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "cannot read the rules file at " + (work / "missing.yml").string() +
                                           ": No such file or directory (os error 2)");
  write_file(rules_file(), "version: 4\nrules: [\n");
  auto broken = load_rules(registry::Registry{});
  ASSERT_FALSE(broken.ok());
  // Only the start is compared, since what follows is the YAML parser's own wording for the
  // unclosed list.
  EXPECT_EQ(broken.error().message().rfind("the rules file at " + rules_file().string() + " is malformed: ", 0), 0u);
}

// Besides the wording, the rows fix which problem is reported when there are several. A missing
// version comes before a leftover `gate`, a `gate` in the default before one in a rule, and a bad
// block in rule 1 before one in the default. Unknown keys inside a block come before the version
// gate, so version 2 with `drafts: {nope: true}` is malformed, not too old.
TEST_F(Loading, RefusalsWithPlaces) {
  const std::string wait(WAIT_RULE_TEXT);
  const std::string advice =
      "What verifies a change is the repository's own merge path — the host's required checks, or its pre-push hook — "
      "and `korvel repos --audit-gates` reports which of those each identity has.";
  // In the expected texts rules are counted from 1, and an entry that is no mapping still takes a
  // number: after `- text`, the bad drafts are in rule 2. A key counts as present even when null,
  // so `gate: ~` is refused under version 3. An approvals conflict is judged on the combined
  // result: a rule with just `publication: change-direct` takes `required` from the default and is
  // refused, while adding `approvals: none` makes it pass.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"version: 0\nrules: []\n" + kDefault, "the rules file at R declares version 0; this build reads version 1 and newer"},
      {"version: 9\nrules: []\n" + kDefault, "ok"},
      {"version: 3\nrules:\n  - {match: {}}\n  - {match: {}, gate: x}\ndefault: {publication: change-open, approvals: "
       "required, gate: y}\n",
       "the rules file at R is malformed: unknown field `gate` in default, which version 3 removed. " + advice +
           " Delete the gate keys"},
      {"version: 3\nrules:\n  - {match: {}}\n  - {match: {}, gate: ~}\n" + kDefault,
       "the rules file at R is malformed: unknown field `gate` in rule 2, which version 3 removed. " + advice +
           " Delete the gate keys"},
      {"rules: []\ngate: x\ndefault: {publication: change-open, approvals: required, gate: y}\n",
       "the rules file at R is malformed: missing field `version` at line 1, column 1"},
      {"version: 4\nrules:\n  - {match: {}, drafts: [1]}\n" + kDefault,
       "the rules file at R is malformed: rule 1 drafts: is not a mapping"},
      {"version: 4\nrules: []\ndefault: {publication: change-open, approvals: required, drafts: {disable: true}}\n",
       "the rules file at R is malformed: default drafts: names \"disable\", which it does not have: unknown field "
       "`disable`, expected `disabled` or `warn_on_early_lift`"},
      {"version: 4\nrules: []\ndefault: {publication: change-open, approvals: required, drafts: {disabled: maybe}}\n",
       "the rules file at R is malformed: default drafts: disabled is maybe, which is not a boolean; write true or "
       "false"},
      {"version: 4\nrules:\n  - text\n  - {match: {}, drafts: 3}\n" + kDefault,
       "the rules file at R is malformed: rule 2 drafts: is not a mapping"},
      {"version: 4\nrules: []\ndefault: {publication: change-open, approvals: required, checks: {wait_seconds: 0}}\n",
       "the rules file at R is malformed: default checks: wait_seconds is 0, which is not a wait; write " + wait},
      {"version: 4\nrules: []\ndefault: {publication: change-open, approvals: required, checks: {wait: 5}}\n",
       "the rules file at R is malformed: default checks: names \"wait\", which it does not have: unknown field "
       "`wait`, expected `wait_seconds`"},
      {"version: 4\nrules:\n  - {match: {}}\n  - {match: {}}\n  - {match: {}, base_merge: sometimes}\n" + kDefault,
       "the rules file at R is malformed: rule 3 base_merge: sometimes is not a base merge; write always or "
       "on-conflict"},
      {"version: 4\nrules:\n  - {match: {}, drafts: [1]}\ndefault: {publication: change-open, approvals: required, "
       "base_merge: never}\n",
       "the rules file at R is malformed: rule 1 drafts: is not a mapping"},
      {"version: 1\ntrailer_prefix: X-\nrules: []\n" + kDefault,
       "the rules file at R declares version 1 and names a trailer_prefix, which version 2 added; declare version 2 "
       "to configure one. A file whose key is not in the version it declares reads one way here and another wherever "
       "that version is trusted, and for this key those two readings are provenance written under one prefix and "
       "searched for under another"},
      {"version: 2\nrules: []\ndefault: {publication: change-open, approvals: required, drafts: {disabled: true}}\n",
       "the rules file at R declares version 2 and default names drafts, which version 3 admits; declare version 3 to "
       "configure the draft lifecycle"},
      {"version: 2\nrules: []\ndefault: {publication: change-open, approvals: required, drafts: {nope: true}}\n",
       "the rules file at R is malformed: default drafts: names \"nope\", which it does not have: unknown field "
       "`nope`, expected `disabled` or `warn_on_early_lift`"},
      {"version: 3\nrules:\n  - {match: {}}\n  - {match: {}, visibility: public}\n" + kDefault,
       "the rules file at R declares version 3 and rule 2 names visibility, which version 4 admits; declare version 4 "
       "to configure it"},
      {"version: 4\ntrailer_prefix: X-\nrules:\n  - {match: {}, visibility: public, drafts: {}}\n" + kDefault, "ok"},
      {"version: 4\nrules:\n  - {match: {}, publication: change-open, approvals: none}\ndefault: {publication: "
       "local-direct, approvals: required}\n",
       "the rules file at R has default combining publication: local-direct with approvals: required, which merges "
       "without the host ever evaluating an approval"},
      {"version: 4\nrules:\n  - {match: {}, publication: change-direct}\n" + kDefault,
       "the rules file at R has rule 1 combining publication: change-direct with approvals: required, which merges "
       "without the host ever evaluating an approval"},
      {"version: 4\nrules:\n  - {match: {}, publication: change-direct, approvals: none}\n" + kDefault, "ok"},
      {"version: 4\nrules: []\n" + kDefault + "---\nversion: 4\n",
       "the rules file at R is malformed: deserializing from YAML containing more than one document is not supported at line 4, column 1"},
      {"", "the rules file at R is malformed: unexpected end of input"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.want) << c.text;
}

// The same key that version 3 refuses is merely ignored, with a warning, under version 2. It
// appears in both a rule and the default, and comparing all of standard error proves that one load
// warns once and not once per key.
TEST_F(Loading, GateWarningOncePerLoad) {
  write_file(rules_file(),
             "version: 2\nrules:\n  - {match: {}}\n  - {match: {}, gate: x}\ndefault: {publication: change-open, "
             "approvals: required, gate: y}\n");
  ::testing::internal::CaptureStderr();
  auto r = load_rules(registry::Registry{});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(err,
            "korvel: warning: the rules file at " + rules_file().string() +
                " names a gate, which version 3 removed; it is ignored. What verifies a change is the repository's own "
                "merge path — the host's required checks, or its pre-push hook — and `korvel repos --audit-gates` "
                "reports which of those each identity has. Delete the gate keys and declare version 3\n");
}

// A quoted version still has to drive the version checks. `'0'` is too old, `"+0x3"` counts as 3
// and refuses the gate, and `'2'` or `"1"` lets it through with a warning. If the checks skipped
// quoted values, the same file would behave differently depending on its quotes.
TEST_F(Loading, QuotedVersionIsReadByItsText) {
  const std::string gated_default = "default: {publication: change-open, approvals: required, gate: y}\n";
  const std::string refused_gate =
      "the rules file at R is malformed: unknown field `gate` in default, which version 3 removed. What verifies a "
      "change is the repository's own merge path — the host's required checks, or its pre-push hook — and `korvel "
      "repos --audit-gates` reports which of those each identity has. Delete the gate keys";
  const std::string too_old = "the rules file at R declares version 0; this build reads version 1 and newer";
  // `warned` says whether the gate warning is expected; it is true just for the rows that declare
  // version 1 or 2.
  struct Case {
    std::string text, want;
    bool warned;
  } cases[] = {
      {"version: '0'\nrules: []\n" + kDefault, too_old, false},
      {"version: \"0\"\nrules: []\n" + kDefault, too_old, false},
      {"version: ' 0 '\nrules: []\n" + kDefault, too_old, false},
      {"version: '3'\nrules: []\n" + gated_default, refused_gate, false},
      {"version: \"+0x3\"\nrules: []\n" + gated_default, refused_gate, false},
      {"version: '2'\nrules: []\n" + gated_default, "ok", true},
      {"version: \"1\"\nrules: []\n" + gated_default, "ok", true},
  };
  // Standard error is captured afresh for each row, so a warning from one cannot be counted for
  // the next.
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    std::string got = refusal(c.text);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want) << c.text;
    // The left side is true when the output begins with the warning, and it must equal `warned`.
    // This checks the absence of a warning on refused rows as well as its presence on accepted
    // ones.
    EXPECT_EQ(err.rfind("korvel: warning: the rules file at R names a gate", 0) == 0, c.warned) << c.text << err;
  }
}

// ---- matching and resolution ----

TEST(Wildcards, Table) {
  // A pattern has to cover the whole text, with case, and `*` stands for any run of characters,
  // even an empty one. `a*a` does not fit "a" because the two letters need a character each.
  // `a*b*c` fits "abbc" but not "acb", where no c follows the b.
  struct Case {
    const char* pattern;
    const char* text;
    bool fits;
  } cases[] = {{"", "", true},           {"", "acme", false},         {"*", "", true},
               {"*", "acme", true},      {"**", "acme", true},        {"acme", "acme", true},
               {"acme", "Acme", false},  {"acme-*", "acme-", true},   {"acme-*", "acme-web", true},
               {"*-docs", "site-docs", true}, {"*-docs", "-docs", true}, {"a*a", "a", false},
               {"a*a", "aa", true},      {"a*b*c", "abc", true},      {"a*b*c", "acb", false},
               {"a*b*c", "abbc", true},  {"team-*-svc", "team-a-b-svc", true}};
  for (const auto& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.text), c.fits) << c.pattern << " / " << c.text;
}

// Builds a github.com key whose full text agrees with its parts: `hosted("acme", "web")` gives
// "github.com/acme/web".
registry::IdentityKey hosted(const std::string& owner, const std::string& name) {
  return registry::IdentityKey{"github.com/" + owner + "/" + name, "github.com", owner, name};
}

// Each resolved setting comes with a source label. "the default" means the default section states
// it, "the shipped default" means that section leaves it out, and base merge is derived from the
// publication when nothing states it.
TEST(Resolution, BuiltInPolicy) {
  ResolvedPolicy p = resolve_policy(RulesFile{}, std::nullopt, hosted("acme", "web"), "/w");
  EXPECT_EQ(p.rules_label, "the built-in default policy");
  EXPECT_EQ(p.publication, MergePolicy::ChangeOpen);
  EXPECT_EQ(p.publication_source, "the default");
  EXPECT_EQ(p.approvals, Approvals::Required);
  EXPECT_EQ(p.approvals_source, "the default");
  EXPECT_FALSE(p.drafts_disabled);
  EXPECT_EQ(p.drafts_disabled_source, "the shipped default");
  EXPECT_TRUE(p.warn_on_early_lift);
  EXPECT_EQ(p.warn_on_early_lift_source, "the shipped default");
  EXPECT_EQ(p.base_merge, BaseMerge::OnConflict);
  EXPECT_EQ(p.base_merge_source, "publication change-open");
  EXPECT_EQ(p.checks_wait_seconds, 3600);
  EXPECT_EQ(p.checks_wait_source, "the shipped default");
  EXPECT_FALSE(p.matched_rule);
  EXPECT_FALSE(p.visibility);
}

// The first rule that fits is the only one used, and each setting is then looked up on its own:
// the rule, then the default section, then the shipped or derived value. Both rules fit acme/web,
// but only rule 1 counts.
TEST(Resolution, PrecedencePerSetting) {
  RulesFile f;
  // States every setting except the early-lift warning, so values rule 1 leaves out must come from
  // here.
  f.default_section = RulesDefault{MergePolicy::ChangeOpen, Approvals::Required, Drafts{true, std::nullopt},
                                   BaseMerge::OnConflict, Checks{600.0}};
  Rule first;
  first.match.owner = "acme";
  first.publication = MergePolicy::LocalDirect;
  first.approvals = Approvals::None;
  // The block is present but empty. The wait must still fall through to the default's 600 rather
  // than stop at the rule, while `declared_policy` keeps the empty block as written.
  first.checks = Checks{};
  first.drafts = Drafts{std::nullopt, false};
  Rule second;
  // This rule has no match conditions, so it fits every repository; it shows that a later fitting
  // rule adds nothing once an earlier one has matched.
  second.visibility = DeclaredVisibility::Public;
  second.base_merge = BaseMerge::Always;
  f.rules = {first, second};
  ResolvedPolicy p = resolve_policy(f, fs::path("/h/rules.yml"), hosted("acme", "web"), "");
  EXPECT_EQ(p.rules_label, "/h/rules.yml");
  EXPECT_EQ(p.publication_source, "rule 1");
  // The base merge stated in the default section wins over the value derived from rule 1's
  // publication. `local-direct` alone would give `Always`, as the `direct` policy further down
  // shows.
  EXPECT_EQ(p.base_merge, BaseMerge::OnConflict);
  EXPECT_EQ(p.base_merge_source, "the default");
  EXPECT_EQ(p.checks_wait_seconds, 600);
  EXPECT_EQ(p.checks_wait_source, "the default");
  EXPECT_EQ(p.declared_policy.checks, Checks{});
  EXPECT_TRUE(p.drafts_disabled);
  // The drafts block is resolved field by field: `disabled` comes from the default and the warning
  // from rule 1, although both places have a drafts block.
  EXPECT_EQ(p.drafts_disabled_source, "the default");
  EXPECT_FALSE(p.warn_on_early_lift);
  EXPECT_EQ(p.warn_on_early_lift_source, "rule 1");
  EXPECT_FALSE(p.visibility);  // the later rule never contributes
  EXPECT_EQ(p.matched_rule->number, 1u);

  // The owner zeta fails rule 1, so rule 2 is used. Its number is its place in the file, and the
  // publication it does not set comes from the default.
  ResolvedPolicy other = resolve_policy(f, std::nullopt, hosted("zeta", "web"), "");
  EXPECT_EQ(other.matched_rule->number, 2u);
  EXPECT_EQ(other.visibility, DeclaredVisibility::Public);
  EXPECT_EQ(other.base_merge_source, "rule 2");
  EXPECT_EQ(other.publication_source, "the default");

  // A path key fits no rule naming an owner.
  registry::IdentityKey local{"/srv/repo", "", "", ""};
  f.rules = {first};
  EXPECT_FALSE(resolve_policy(f, std::nullopt, local, "/srv/repo").matched_rule);

  RulesFile direct;
  direct.default_section = RulesDefault{MergePolicy::LocalDirect, Approvals::None, {}, {}, {}};
  ResolvedPolicy d = resolve_policy(direct, std::nullopt, local, "");
  // With no base merge stated anywhere, it follows from the publication, and the source label says
  // so.
  EXPECT_EQ(d.base_merge, BaseMerge::Always);
  EXPECT_EQ(d.base_merge_source, "publication local-direct");
  Rule tenth;
  tenth.publication = MergePolicy::ChangeAuto;
  // Nine rules asking for host `nowhere` cannot fit the local key, whose host is empty. That
  // leaves the tenth, which has no conditions, and checks that the label reads "rule 10".
  direct.rules = std::vector<Rule>(9, Rule{RepositoryMatch{"nowhere", {}, {}, {}}});
  direct.rules.push_back(tenth);
  ResolvedPolicy t = resolve_policy(direct, std::nullopt, local, "");
  EXPECT_EQ(t.publication_source, "rule 10");
  // The derived base merge follows the publication that won, change-auto from rule 10, and not the
  // `local-direct` in the default section.
  EXPECT_EQ(t.base_merge_source, "publication change-auto");
}

}  // namespace
}  // namespace korvel::policy
