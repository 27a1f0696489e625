// Decoding rules documents: setting words, blocks, rule entries, default sections, the root.

#include <gtest/gtest.h>

#include <string>

#include "policy/rules.hpp"

namespace korvel::policy {
namespace {

// Reads the value of `publication` and the like from a one-entry mapping.
const YamlNode& value_of(const records::YamlNode& doc) { return doc.entries.at(0).value; }

// Each call parses one small YAML document and hands the first entry's value to a single reader.
// On success the enum goes back through `word`, so a passing case shows the spelling survives the
// round trip. A reader's refusal is returned as "error: " plus its bare message, which carries no
// line or column.
std::string word_result(const std::string& yaml, int kind) {
  auto doc = records::parse_yaml(yaml);
  // The separate prefix keeps a YAML syntax failure from passing for a refusal by the setting
  // reader.
  if (!doc) return "parse: " + doc.error().display();
  // This is a reference into `doc`, so `doc` has to stay alive and unmoved until the reader is
  // done. `value_of` uses `at(0)`, which throws if the mapping has no entries.
  const YamlNode& v = value_of(*doc);
  switch (kind) {
    case 0: {
      auto r = read_merge_policy(v);
      return r ? std::string(records::word(*r)) : "error: " + r.error().message;
    }
    case 1: {
      auto r = read_approvals(v);
      return r ? std::string(records::word(*r)) : "error: " + r.error().message;
    }
    case 2: {
      auto r = read_base_merge(v);
      return r ? std::string(records::word(*r)) : "error: " + r.error().message;
    }
    // Any kind other than 0, 1 or 2 lands here; the table below uses 3.
    default: {
      auto r = read_declared_visibility(v);
      return r ? std::string(records::word(*r)) : "error: " + r.error().message;
    }
  }
}

// The cases pin down how an enum word may be written. Words match exactly, so `Change-Auto` and a
// leading space are refused. A tag that spells a variant decides the result whatever follows it, a
// tag that spells the enum's own name is passed over and the content is read, and another custom
// tag on a scalar is refused. A mapping works as well if its single key is the variant and its
// value is a plain null; there `!fast` does no harm.
TEST(SettingWords, FormsAndRefusals) {
  const std::string mp = "error: unknown variant `{}`, expected one of local-direct, change-open, change-auto, change-direct";
  // Fills the `{}` slot with the refused word. It works on a copy because `mp` is const and serves
  // every call, so `unknown("12")` gives "error: unknown variant `12`, expected one of ...".
  auto unknown = [&](const std::string& w) {
    std::string s = mp;
    return s.replace(s.find("{}"), 2, w);
  };
  // `kind` selects the reader inside `word_result`, so each row has to pair its YAML with the
  // right number: 0 for publication words, 1 for approvals, 2 for base merge and 3 for visibility.
  struct Case {
    std::string yaml;
    int kind;
    std::string want;
  } cases[] = {
      {"p: change-auto", 0, "change-auto"},
      {"p: 'change-auto'", 0, "change-auto"},
      {"p: \"change-auto\"", 0, "change-auto"},
      {"p: on-conflict", 2, "on-conflict"},
      {"p: Change-Auto", 0, unknown("Change-Auto")},
      {"p: \" change-auto\"", 0, unknown(" change-auto")},
      {"p: true", 0, unknown("true")},
      {"p: 12", 0, unknown("12")},
      {"p: ''", 0, unknown("")},
      {"p: none", 1, "none"},
      {"p: unknown", 3, "error: unknown variant `unknown`, expected one of public, private"},
      {"p: !change-auto done", 0, "change-auto"},
      {"p: !change-auto [1, 2]", 0, "change-auto"},
      {"p: !change-auto {a: 1}", 0, "change-auto"},
      {"p: !!change-auto x", 0, "change-auto"},
      {"p: !<!change-auto> x", 0, "change-auto"},
      {"p: !MergePolicy change-auto", 0, "change-auto"},
      {"p: !MergePolicy changes", 0, unknown("changes")},
      {"p: !fast change-auto", 0, "error: tagged enum `fast` does not match target enum `MergePolicy`"},
      {"p: !Fast none", 1, "error: tagged enum `Fast` does not match target enum `Approvals`"},
      {"p: !!str change-auto", 0, "change-auto"},
      {"p: {change-auto: ~}", 0, "change-auto"},
      {"p: {change-auto: }", 0, "change-auto"},
      {"p:\n  change-auto: NULL", 0, "change-auto"},
      {"p: {change-auto: yes}", 0, "error: unexpected value for unit enum variant"},
      {"p: {change-auto: 'null'}", 0, "error: unexpected value for unit enum variant"},
      {"p: {change-auto: ~, change-open: ~}", 0, "error: expected end of mapping after enum variant value"},
      {"p: {}", 0, "error: expected string key for externally tagged enum"},
      {"p: !fast {change-auto: ~}", 0, "change-auto"},
      {"p: {changes: yes}", 0, unknown("changes")},
      {"p: [change-auto]", 0, "error: externally tagged enum expected scalar or mapping"},
      {"p: !MergePolicy [change-auto]", 0, "error: externally tagged enum expected scalar or mapping"},
      {"a: &w change-auto\np: *w", 0, "change-auto"},
  };
  for (const auto& c : cases) {
    std::string yaml = c.yaml;
    // The alias row needs its own path because its document has two entries. `word_result` would
    // read entry 0, the anchored scalar itself, and the alias would never be exercised.
    if (yaml.rfind("a: &w", 0) == 0) {
      auto doc = records::parse_yaml(yaml);
      ASSERT_TRUE(doc.ok());
      // Entry 1 is `p`, whose value is the alias `*w`. A failure on this path shows the bare
      // message, without the "error: " prefix the other rows carry.
      auto r = read_merge_policy(doc->entries.at(1).value);
      EXPECT_EQ(r ? std::string(records::word(*r)) : r.error().message, c.want.substr(0)) << yaml;
      continue;
    }
    EXPECT_EQ(word_result(yaml, c.kind), c.want) << yaml;
  }
}

// The value is pasted in as text after `wait_seconds: `, so quotes, tags and an empty string reach
// the parser just as a user would write them. The outcome is the number as `number_text` prints
// it, the refusal message, "parse", or "unset" when the block decodes but holds no wait.
std::string wait_result(const std::string& value) {
  auto doc = records::parse_yaml("checks:\n  wait_seconds: " + value);
  if (!doc) return "parse";
  auto r = read_checks(value_of(*doc));
  if (!r) return r.error().message;
  // An unset wait is a valid result, distinct from a refusal: both `~` and nothing at all after
  // the colon end up here as "unset".
  return r->wait_seconds ? number_text(*r->wait_seconds) : "unset";
}

// Two kinds of refusal are kept apart. Text that does not read as a number gives "invalid floating
// point", as do `1e400`, which is too large for a double, and bare `inf`. A number that reads but
// is not above 0 and at most 1000000000 gives "is not a wait". So `1e9` passes, `1000000000.5`
// does not, and `1e-400` underflows and is reported as 0.
TEST(ChecksBlock, WaitForms) {
  const std::string rule(WAIT_RULE_TEXT);
  struct Case {
    std::string value, want;
  } cases[] = {
      {"60", "60"},          {"60.0", "60"},        {"6e1", "60"},      {"+60", "60"},
      {"'60'", "60"},        {"1000000000", "1000000000"},             {"1e9", "1000000000"},
      {"1000000000.5", "1000000000.5 is not a wait: write " + rule},
      {"0", "0 is not a wait: write " + rule},     {"-0", "-0 is not a wait: write " + rule},
      {"-5", "-5 is not a wait: write " + rule},   {"1e10", "10000000000 is not a wait: write " + rule},
      {".inf", "inf is not a wait: write " + rule}, {"-.INF", "-inf is not a wait: write " + rule},
      {".NaN", "NaN is not a wait: write " + rule}, {"inf", "invalid floating point"},
      {"nan", "invalid floating point"},           {"1e400", "invalid floating point"},
      {"0x3C", "invalid floating point"},          {"1_000", "invalid floating point"},
      {"5m", "invalid floating point"},            {"1e-400", "0 is not a wait: write " + rule},
      {"~", "unset"},        {"", "unset"},         {"''", "invalid floating point"},
      {"[60]", "expected string scalar"},          {"!!int 60", "invalid floating point"},
  };
  for (const auto& c : cases) EXPECT_EQ(wait_result(c.value), c.want) << c.value;
  // This is the smallest positive double, so it still counts as above zero. It prints as plain
  // decimals with hundreds of leading zeros, which is why just the first two characters are
  // compared.
  EXPECT_EQ(wait_result("5e-324").substr(0, 2), "0.");
}

// Covers both optional booleans of the drafts block and the key rules of the checks block. Only
// true and false count as booleans, in the letter cases shown; `yes`, `on` and `1` are refused.
TEST(ChecksAndDrafts, Blocks) {
  // Packs the decoded block into two characters, first `disabled`, then `warn_on_early_lift`: T
  // for true, F for false, - for unset. `{disabled: ~, warn_on_early_lift: false}` therefore gives
  // "-F".
  auto drafts = [](const std::string& body) -> std::string {
    auto doc = records::parse_yaml("d: " + body);
    if (!doc) return "parse";
    auto r = read_drafts(value_of(*doc));
    if (!r) return r.error().message;
    // Each field is an optional bool, so the outer test asks whether it was set and the inner one
    // reads its value. Testing the optional alone would report a stated false as true.
    return (r->disabled ? (*r->disabled ? "T" : "F") : std::string("-")) +
           (r->warn_on_early_lift ? (*r->warn_on_early_lift ? "T" : "F") : std::string("-"));
  };
  EXPECT_EQ(drafts("{disabled: true}"), "T-");
  EXPECT_EQ(drafts("{disabled: True}"), "T-");
  EXPECT_EQ(drafts("{disabled: 'FALSE'}"), "F-");
  EXPECT_EQ(drafts("{disabled: yes}"), "invalid boolean (strict mode expects true/false)");
  EXPECT_EQ(drafts("{disabled: on}"), "invalid boolean (strict mode expects true/false)");
  EXPECT_EQ(drafts("{disabled: 1}"), "invalid boolean (strict mode expects true/false)");
  // The explicit string tag is refused even though the text is `true`, and with a shorter message
  // than the untagged words get.
  EXPECT_EQ(drafts("{disabled: !!str true}"), "invalid boolean");
  EXPECT_EQ(drafts("{disabled: ~, warn_on_early_lift: false}"), "-F");
  EXPECT_EQ(drafts("{enabled: true}"), "unknown field `enabled`, expected one of disabled, warn_on_early_lift");
  EXPECT_EQ(drafts("[1]"), "expected mapping start");
  EXPECT_EQ(drafts("{}"), "--");
  auto doc = records::parse_yaml("c: 60");
  EXPECT_EQ(read_checks(value_of(*doc)).error().message, "expected mapping start");
  // Keys are compared with case, so this spelling counts as unknown instead of being taken for
  // `wait_seconds`.
  doc = records::parse_yaml("c: {Wait_Seconds: 1}");
  EXPECT_EQ(read_checks(value_of(*doc)).error().message, "unknown field `Wait_Seconds`, expected one of wait_seconds");
  // The merge key gets no special treatment: `<<` is an ordinary key here and is refused like any
  // other unknown one.
  doc = records::parse_yaml("c:\n  <<: {wait_seconds: 1}");
  EXPECT_EQ(read_checks(value_of(*doc)).error().message, "unknown field `<<`, expected one of wait_seconds");
}

// Reduces a decode to "ok" or the bare message, so whole tables of documents can be compared as
// strings.
std::string file_result(const std::string& text) {
  auto r = decode_rules_file(text);
  return r ? "ok" : r.error().message;
}
// Same reduction through the overlay decoder, which lets one text be run through both forms and
// their answers set side by side.
std::string overlay_result(const std::string& text) {
  auto r = decode_rules_overlay(text);
  return r ? "ok" : r.error().message;
}

// A rules file must have `version`, `rules` and `default`, while an overlay needs just `version`.
// In return the overlay refuses unknown keys that the file form skips: `gate: x` is fine in one
// and an error in the other. A key with a null value still counts as present, so an empty `rules:`
// passes. A bad value is reported before a missing field, as the `nope` row shows: it has no
// version either.
TEST(DocumentRoot, BothForms) {
  // Completes a file document, so that rows using it fail, if at all, for the reason under test.
  const std::string dflt = "default: {publication: change-open, approvals: required}\n";
  struct Case {
    std::string text, file, overlay;
  } cases[] = {
      {"version: 3\n", "missing field `rules`", "ok"},
      {"version: 3\nrules: []\n", "missing field `default`", "ok"},
      {"{}", "missing field `version`", "missing field `version`"},
      {"---\n", "missing field `version`", "missing field `version`"},
      {"~", "missing field `version`", "missing field `version`"},
      {"", "unexpected end of input", "unexpected end of input"},
      {"# only a comment\n", "unexpected end of input", "unexpected end of input"},
      {"- a\n", "expected mapping start", "expected mapping start"},
      {"Version: 3\nrules: []\n" + dflt, "missing field `version`",
       "unknown field `Version`, expected one of version, trailer_prefix, rules, default"},
      {"version: 3\ngate: x\nrules: []\n" + dflt, "ok",
       "unknown field `gate`, expected one of version, trailer_prefix, rules, default"},
      {"version: 3\nrules: {}\n" + dflt, "expected sequence start", "expected sequence start"},
      {"version: 3\nrules:\n" + dflt, "ok", "ok"},
      {"version: 3\nrules: []\ndefault:\n", "missing field `publication`", "ok"},
      {"version: 3\nrules: []\ndefault: [a]\n", "expected mapping start", "expected mapping start"},
      {"version: 3\nversion: 3\nrules: []\n" + dflt, "duplicate entry with key \"version\"",
       "duplicate entry with key \"version\""},
      {"version: 3\ntrailer_prefix: ''\nrules: []\n" + dflt,
       "\"\" cannot spell a git trailer key: it is empty, and the prefix is what keeps a repository's own trailers "
       "from being mistaken for provenance",
       "\"\" cannot spell a git trailer key: it is empty, and the prefix is what keeps a repository's own trailers "
       "from being mistaken for provenance"},
      {"version: 3\ntrailer_prefix: ~\nrules: []\n" + dflt, "ok", "ok"},
      {"rules:\n  - {publication: nope}\n", "unknown variant `nope`, expected one of local-direct, change-open, "
       "change-auto, change-direct",
       "unknown variant `nope`, expected one of local-direct, change-open, change-auto, change-direct"},
      {"version: 1\n---\nversion: 2\n", "deserializing from YAML containing more than one document is not supported",
       "deserializing from YAML containing more than one document is not supported"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_result(c.text), c.file) << c.text;
    EXPECT_EQ(overlay_result(c.text), c.overlay) << c.text;
  }
}

// The version is an unsigned 32-bit number, so 4294967295 is the last one accepted and 4294967296
// is refused.
TEST(DocumentRoot, VersionGrammar) {
  // The overlay decoder is used because a version alone is a complete overlay; a rules file would
  // also need rules and a default.
  auto version = [](const std::string& v) -> std::string {
    auto r = decode_rules_overlay("version: " + v + "\n");
    return r ? std::to_string(r->version) : "refused";
  };
  // Quotes, surrounding spaces, a plus sign and the 0x, 0b and 0o prefixes all lead to the same 7.
  for (std::string v : {"'7'", "+7", "' 7 '", "0x7", "0b111", "0o7"}) EXPECT_EQ(version(v), "7") << v;
  // Underscores between digits are dropped here, whereas `wait_seconds` refuses `1_000`.
  EXPECT_EQ(version("1_0"), "10");
  // A leading zero is refused, although `0o7` is accepted. A null is refused too, since the
  // version is required.
  for (std::string v : {"07", "-1", "7.0", "4294967296", "word", "", "~", "null", "!!str 7"})
    EXPECT_EQ(version(v), "refused") << v;
  EXPECT_EQ(version("4294967295"), "4294967295");
}

TEST(RuleEntries, Keys) {
  // The entry is pasted between `rules:` and `default:`, so each argument must bring its own
  // two-space indent and final newline or the document changes shape.
  auto rule = [](const std::string& entry) -> std::string {
    auto r = decode_rules_file("version: 4\nrules:\n" + entry + "default: {publication: change-open, approvals: required}\n");
    return r ? "ok" : r.error().message;
  };
  // `match` has to be present but may be empty or null, and either way the rule places no
  // condition on the repository. The quoted 'null' below is a string, not a null, and is refused.
  EXPECT_EQ(rule("  - match: {}\n"), "ok");
  EXPECT_EQ(rule("  - match:\n"), "ok");
  EXPECT_EQ(rule("  - match: NULL\n"), "ok");
  EXPECT_EQ(rule("  - match: 'null'\n"), "expected mapping start");
  EXPECT_EQ(rule("  - publication: change-auto\n"), "missing field `match`");
  // A dash with nothing after it is a null entry. It is read like an empty mapping, so the
  // complaint is about the missing `match` and not about the entry's shape.
  EXPECT_EQ(rule("  -\n"), "missing field `match`");
  EXPECT_EQ(rule("  - 3\n"), "expected mapping start");
  // Duplicate keys are refused within one entry; two entries with the same match are separate
  // rules and may coexist.
  EXPECT_EQ(rule("  - {match: {}, match: {}}\n"), "duplicate entry with key \"match\"");
  EXPECT_EQ(rule("  - {match: {}}\n  - {match: {}}\n"), "ok");
  // This entry lacks `match` as well, but the bad word is reported first.
  EXPECT_EQ(rule("  - {visibility: pubic}\n"), "unknown variant `pubic`, expected one of public, private");
  // Unknown keys in a file's rule are skipped along with their values. `Publication` with a
  // capital is one of them, so its invalid `x` is never checked.
  EXPECT_EQ(rule("  - {match: {}, Publication: x, other: {a: [1]}}\n"), "ok");

  // The first rule sets every field in scrambled order, to show that key order does not matter.
  // The second gives `publication` and `approvals` null values, which must leave it equal to a
  // default-constructed `Rule`.
  auto r = decode_rules_file(
      "version: 4\nrules:\n  - checks: {wait_seconds: 60}\n    base_merge: always\n    visibility: private\n"
      "    drafts: {disabled: true}\n    approvals: none\n    publication: change-auto\n"
      "    match: {host: h, owner: o, name: n, path: p}\n  - match: {}\n    publication: ~\n    approvals: \n"
      "default: {approvals: none, publication: local-direct}\n");
  ASSERT_TRUE(r.ok()) << r.error().display();
  const Rule& full = r->rules.at(0);
  EXPECT_EQ(full.match, (RepositoryMatch{"h", "o", "n", "p"}));
  EXPECT_EQ(full.publication, MergePolicy::ChangeAuto);
  EXPECT_EQ(full.approvals, Approvals::None);
  EXPECT_EQ(full.drafts, (Drafts{true, std::nullopt}));
  EXPECT_EQ(full.visibility, DeclaredVisibility::Private);
  EXPECT_EQ(full.base_merge, BaseMerge::Always);
  EXPECT_EQ(full.checks, (Checks{60.0}));
  EXPECT_EQ(r->rules.at(1), (Rule{}));
  EXPECT_EQ(r->default_section.publication, MergePolicy::LocalDirect);

  // A custom tag on a null leaves an optional setting unset, but names the word where it is required.
  auto tagged = decode_rules_file(
      "version: 4\nrules:\n  - {match: {}, publication: !change-auto ~}\ndefault: {publication: !change-auto ~, "
      "approvals: required}\n");
  ASSERT_TRUE(tagged.ok()) << tagged.error().display();
  EXPECT_FALSE(tagged->rules.at(0).publication);
  EXPECT_EQ(tagged->default_section.publication, MergePolicy::ChangeAuto);
}

// The default section has two shapes. In a rules file `publication` and `approvals` are required
// and unknown keys are skipped; in an overlay nothing is required, and only `publication`,
// `approvals` and `drafts` are known.
TEST(DefaultSection, BothRecords) {
  auto file_default = [](const std::string& d) { return file_result("version: 4\nrules: []\ndefault: " + d + "\n"); };
  EXPECT_EQ(file_default("{approvals: required}"), "missing field `publication`");
  EXPECT_EQ(file_default("{publication: change-open}"), "missing field `approvals`");
  // With both required fields absent, `publication` is the one named.
  EXPECT_EQ(file_default("{}"), "missing field `publication`");
  EXPECT_EQ(file_default("NULL"), "missing field `publication`");
  EXPECT_EQ(file_default("'null'"), "expected mapping start");
  EXPECT_EQ(file_default("change-open"), "expected mapping start");
  EXPECT_EQ(file_default("{publication: '~', approvals: none}"),
            "unknown variant `~`, expected one of local-direct, change-open, change-auto, change-direct");
  // A required setting is read by its text, so a plain `~` is refused as a word just like the
  // quoted one above. The overlay check further down accepts the same null as unset.
  EXPECT_EQ(file_default("{publication: ~, approvals: none}"),
            "unknown variant `~`, expected one of local-direct, change-open, change-auto, change-direct");
  EXPECT_EQ(file_default("{Publication: change-open, approvals: none}"), "missing field `publication`");
  EXPECT_EQ(file_default("{approvals: none, publication: change-open, extra: {a: [1]}, checks: ~, drafts: ~}"), "ok");
  // Duplicates are refused even for a key the decoder would otherwise skip.
  EXPECT_EQ(file_default("{x: 1, x: 2, publication: change-open, approvals: none}"), "duplicate entry with key \"x\"");

  auto overlay_default = [](const std::string& d) { return overlay_result("version: 4\ndefault: " + d + "\n"); };
  const std::string list = ", expected one of publication, approvals, drafts";
  EXPECT_EQ(overlay_default("{checks: {}}"), "unknown field `checks`" + list);
  EXPECT_EQ(overlay_default("{base_merge: always}"), "unknown field `base_merge`" + list);
  EXPECT_EQ(overlay_default("{Publication: x}"), "unknown field `Publication`" + list);
  EXPECT_EQ(overlay_default("{<<: {}}"), "unknown field `<<`" + list);
  EXPECT_EQ(overlay_default("{}"), "ok");
  EXPECT_EQ(overlay_default("{publication: ~}"), "ok");
  auto only_drafts = decode_rules_overlay("version: 4\ndefault: {drafts: {disabled: true}}\n");
  ASSERT_TRUE(only_drafts.ok());
  // The two settings the overlay does not mention must stay unset, not take on a default value, so
  // that they remain distinguishable from stated ones.
  EXPECT_EQ(only_drafts->default_section, (OverlayDefault{std::nullopt, std::nullopt, Drafts{true, std::nullopt}}));
}

TEST(DocumentRoot, ByteOrderMarkAndPositions) {
  // The first three bytes are the UTF-8 byte order mark. It must not become part of the first key,
  // or `version` would be reported missing.
  auto r = decode_rules_file("\xEF\xBB\xBFversion: 4\nrules: []\ndefault: {publication: change-open, approvals: none}\n");
  EXPECT_TRUE(r.ok());
  auto bad = decode_rules_file("version: 4\nrules: []\ndefault:\n  publication: nope\n  approvals: none\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(),
            "unknown variant `nope`, expected one of local-direct, change-open, change-auto, change-direct at line 4, "
            "column 16");
}

}  // namespace
}  // namespace korvel::policy
