/*
 * Checks how release targets declared in YAML are read and which ones are refused. Some tests hand
 * built values to validate_stored_target, others send YAML text through read_stored_targets, which
 * reads entries in order and validates each before the next, and the rest call the readers of
 * single values. Refusals are compared mostly as whole messages, so changing the wording or the
 * order of the checks breaks rows here. Reading and validating are separate steps: read_command
 * accepts combinations that validation later refuses.
 */
#include "release/releases_file.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "support/checked_refusal.hpp"

namespace korvel::release {
namespace {

using records::parse_yaml;
using records::YamlNode;

// The opening shared by the refusals about a target's contents. Expectations are built from it, so
// they hold the quoted name in one place.
std::string name_q(const std::string& n) { return "the release target \"" + n + "\""; }

// The two trailing members left empty are the action and the adoption instructions, so a refusal
// can come from the probe alone.
StoredTarget automated(ReleaseCommand probe) { return StoredTarget{"site", ReleaseStyle::Automated, std::move(probe), {}, {}}; }
// The probe is left absent, not merely empty, because an empty ReleaseCommand already counts as
// naming one.
StoredTarget human(std::optional<std::string> action) { return StoredTarget{"site", ReleaseStyle::HumanStep, {}, std::move(action), {}}; }

using declaration::refusal;

// The first case has an empty probe and no action. The probe is refused first, and its presence is
// enough, whatever it holds.
TEST(ValidateStoredTarget, HumanStepRules) {
  const std::string n = name_q("site");
  EXPECT_EQ(refusal(validate_stored_target(StoredTarget{"site", ReleaseStyle::HumanStep, ReleaseCommand{}, {}, {}})),
            n + " declares style: human-step and names a probe, which only an automated target has — a human-step "
                "target has nothing to ask, because the release happens when a person does something. Remove the probe, "
                "or declare style: automated");
  EXPECT_EQ(refusal(validate_stored_target(human(std::nullopt))),
            n + " declares style: human-step and names no action; the action is what a person has to do, and it is what "
                "the wait renders. Give it an `action:`");
  // Three spaces would pass as one printable line under 200 characters, so blankness has its own
  // check and message.
  EXPECT_EQ(refusal(validate_stored_target(human("   "))),
            n + " has a blank action; it is what a person reads to know what to do, so a blank one is a wait nobody can "
                "act on");
  const std::string not_line = n + " has an action that is not one printable line of at most 200 characters; it is "
                                   "rendered beside the wait it explains, so it says what to do rather than how";
  // A tab is a control character, so it breaks the printable line rule even in the middle of the
  // text.
  EXPECT_EQ(refusal(validate_stored_target(human("tag\tit"))), not_line);
  EXPECT_EQ(refusal(validate_stored_target(human(std::string(201, 'a')))), not_line);
  // Each é takes two bytes in UTF-8. Dropping four bytes leaves 198 of them, and the two spaces
  // added below bring the action to 200 characters in 398 bytes. It passes, so the limit counts
  // characters, and the outer spaces count too.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xC3\xA9";
  auto ok = validate_stored_target(StoredTarget{"site", ReleaseStyle::HumanStep, {}, " " + wide.substr(4) + " ", "keep {{ x }}"});
  ASSERT_FALSE(refused(ok)) << refusal(ok);
  const ValidatedTarget& v = std::get<0>(ok);
  // The action is kept exactly as written, with its outer spaces. Blankness is tested without
  // trimming the stored value.
  EXPECT_EQ(std::get<HumanStep>(v.kind).action, " " + wide.substr(4) + " ");
  EXPECT_EQ(v.adoption_instructions, "keep {{ x }}");
  EXPECT_EQ(v.style(), ReleaseStyle::HumanStep);
}

// Several rows break more than one rule, and the message expected shows which check comes first.
// The empty command with a timeout of 0, for example, is refused for the timeout and not for the
// missing script or shell.
TEST(ValidateStoredTarget, AutomatedRulesInOrder) {
  const std::string n = name_q("site");
  // A fixed clock makes the timeout limit exact. With 1000 seconds already on it, a timeout of top
  // - 999 would end one past the largest 64-bit value, while top - 1000 ends exactly on it and is
  // accepted below.
  const platform::MonotonicInstant now{1000, 5};
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  ReleaseCommand empty;
  ReleaseCommand script{"scripts/released", {}, {}, {}};
  // Takes the command by value, so changing one member for a row leaves the shared empty and
  // script values as they were.
  auto with = [](ReleaseCommand c, auto f) {
    f(c);
    return c;
  };
  // Rows give ReleaseCommand's members in the order script, args, shell, timeout_seconds. An empty
  // args list beside a shell line is still refused, since presence is what counts. In the last row
  // the first argument with a control character is the one quoted, so "three\t" is not mentioned.
  // Control characters are shown escaped in the messages.
  const struct {
    StoredTarget target;
    std::string refusal;
  } cases[] = {
      {StoredTarget{"site", ReleaseStyle::Automated, {}, "do it", {}},
       n + " declares style: automated and names an action, which only a human-step target has — a machine releases an "
           "automated target and its probe says what is out. Remove the action, or declare style: human-step"},
      {StoredTarget{"site", ReleaseStyle::Automated, {}, {}, {}},
       n + " declares style: automated and names no probe; an automated target is answered by running one. Give it a "
           "`probe:` with either `script:` or `shell:`"},
      {automated(with(empty, [](auto& c) { c.timeout_seconds = 0; })),
       n + " names timeout_seconds: 0; a probe's bound must be above zero and short enough to be waited out from now"},
      {automated(with(script, [&](auto& c) { c.timeout_seconds = top - 999; })),
       n + " names timeout_seconds: " + std::to_string(top - 999) +
           "; a probe's bound must be above zero and short enough to be waited out from now"},
      {automated(with(script, [](auto& c) { c.shell = "echo 1"; })),
       n + " names both a script and a shell probe; a probe is one or the other. Keep the form the repository actually "
           "carries"},
      {automated(empty),
       n + " names neither a script nor a shell probe; an automated target is answered by running one of the two"},
      {automated(ReleaseCommand{{}, std::vector<std::string>{}, "echo 1", {}}),
       n + " names args beside a shell probe; a shell probe is one line that `sh` reads, so its arguments are written "
           "into it. Move them into the `shell:` line, or name a `script:` instead"},
      {automated(ReleaseCommand{{}, {}, " \t ", {}}), n + " names a blank shell probe; there is nothing there to run"},
      {automated(ReleaseCommand{{}, {}, "echo 1\n", {}}),
       n + " names a shell probe carrying a control character; this form is the one line `sh` reads, and it is printed "
           "wherever the probe is named. Put a script the repository carries behind a `script:` instead"},
      {automated(ReleaseCommand{"", {}, {}, {}}), n + " names an empty script path"},
      {automated(ReleaseCommand{"C:\\x.bat", {}, {}, {}}),
       n + " names the absolute script path C:\\x.bat; a script probe is a path relative to the repository root, "
           "because it runs what the repository being released carries"},
      {automated(ReleaseCommand{"/usr/bin/\x1bx", {}, {}, {}}),
       n + " names the absolute script path /usr/bin/\\u{1b}x; a script probe is a path relative to the repository "
           "root, because it runs what the repository being released carries"},
      {automated(ReleaseCommand{"a/../b", {}, {}, {}}),
       n + " names the script path a/../b, which leaves the repository root; a script probe runs what the repository "
           "being released carries"},
      {automated(ReleaseCommand{"p", std::vector<std::string>{"ok", "two\nlines", "three\t"}, {}, {}}),
       n + " names a probe argument carrying a control character (\"two\\nlines\"); an argument is printed wherever the "
           "probe is named, so it has to be the one line it renders as"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(validate_stored_target(c.target, now)), c.refusal);

  auto s = validate_stored_target(automated(with(script, [&](auto& c) { c.timeout_seconds = top - 1000; })), now);
  ASSERT_FALSE(refused(s)) << refusal(s);
  EXPECT_EQ(std::get<ScriptProbe>(std::get<0>(s).kind), (ScriptProbe{"scripts/released", {}, top - 1000}));
  // With no timeout given, the probe gets 60 seconds. Empty and blank arguments are legal and are
  // passed on unchanged, unlike an empty script path or a blank shell line.
  auto dflt = validate_stored_target(automated(ReleaseCommand{"p", std::vector<std::string>{"", " "}, {}, {}}), now);
  ASSERT_FALSE(refused(dflt)) << refusal(dflt);
  EXPECT_EQ(std::get<ScriptProbe>(std::get<0>(dflt).kind), (ScriptProbe{"p", {"", " "}, 60}));
  // A timeout of 1 is the smallest that passes, and the shell line keeps its outer spaces.
  auto sh = validate_stored_target(automated(ReleaseCommand{{}, {}, " cat VERSION ", 1}), now);
  ASSERT_FALSE(refused(sh)) << refusal(sh);
  EXPECT_EQ(std::get<ShellProbe>(std::get<0>(sh).kind), (ShellProbe{" cat VERSION ", 1}));
  EXPECT_EQ(std::get<0>(sh).style(), ReleaseStyle::Automated);
}

// The two questions are independent, and the rows use Windows and POSIX spellings alike, whatever
// the platform. A path leaves the root as soon as one component is exactly "..", even when it
// would resolve inside, as a/../b does. Both slashes separate components and a drive prefix such
// as C: is set aside first, so C:..\x leaves too, while ..x, x.. and .../x are ordinary names.
TEST(ScriptPaths, AbsoluteAndLeavingForms) {
  // A double backslash needs both a server and a share to be absolute, so \\server alone is not. A
  // drive letter needs a separator after it, so C:x is relative to that drive and passes.
  const struct {
    std::string path;
    bool absolute, leaves;
  } cases[] = {
      {"C:\\x", true, false},    {"c:/x", true, false},         {"\\\\server\\share\\x", true, false},
      {"//server/share", true, false}, {"\\\\?\\C:\\x", true, false}, {"\\\\.\\pipe", true, false},
      {"/usr/bin/x", true, false},  // the root of this platform's file system
      {"\\x", false, false},        // rooted on the current drive: passes
      {"C:x", false, false},        {"\\\\server", false, false},  {"scripts/released", false, false},
      {"./x", false, false},        {"..x", false, false},         {"x..", false, false},
      {".../x", false, false},      {"a/../b", false, true},       {"a\\..\\b", false, true},
      {"..", false, true},          {"C:..\\x", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(script_path_is_absolute(c.path), c.absolute) << c.path;
    EXPECT_EQ(script_path_leaves_root(c.path), c.leaves) << c.path;
  }
}

// The text must hold a targets key: the pointer is used right after the check, which reports a
// failure but does not stop.
records::YamlResult<std::vector<ValidatedTarget>> targets_of(const std::string& yaml) {
  auto doc = parse_yaml(yaml);
  EXPECT_TRUE(doc) << doc.error().display();
  const YamlNode* t = doc->find("targets");
  EXPECT_NE(t, nullptr);
  return read_stored_targets(*t);
}

// A success turns into "<read>", so a row that should fail but is accepted shows up as a mismatch
// and does not touch an error that is not there.
std::string failure(const records::YamlResult<std::vector<ValidatedTarget>>& r) {
  return r ? std::string("<read>") : r.error().display();
}

TEST(ReadStoredTargets, FailuresAndWhereTheyPoint) {
  // Completes an entry whose fault lies elsewhere, so that the duplicate key is the one thing
  // wrong with it. Repeated keys are refused even under names the reader otherwise ignores.
  const std::string ok = "    style: automated\n    probe: {shell: cat VERSION}\n";
  // Where a failure points depends on its kind. A bad value is reported at the value: in "
  // style: Automated" the word starts at column 12. A repeated key is reported at its second
  // appearance. A missing field or a failed validation has no single place, so it points to the
  // start of the entry, column 5 after "  - ". A bare dash has no content, so its position is just
  // behind the dash, column 4.
  const struct {
    // Fields are checked in the order they are written, so '-a' as a name is reported before the
    // bogus style after it. Keys are case-sensitive and unknown ones are skipped: Name leaves the
    // name missing, and Shell beside an empty script does not count as a shell probe.
    std::string yaml;
    // The position is part of the text, with lines and columns counted from 1. A probe key with no
    // value counts as no probe, while {} is a probe that names neither form, so the two get
    // different messages. A !!binary value is read as a list of its bytes, so the first byte, 104,
    // is refused as an entry.
    std::string display;
  } cases[] = {
      {"targets:\n  - Name: x\n    style: automated\n", "missing field `name` at line 2, column 5"},
      {"targets:\n  -\n", "missing field `name` at line 2, column 4"},
      {"targets:\n  - ~\n", "missing field `name` at line 2, column 5"},
      {"targets:\n  - {}\n", "missing field `name` at line 2, column 5"},
      {"targets:\n  - {probe: {shell: x}}\n", "missing field `name` at line 2, column 5"},
      {"targets:\n  - name: a\n    probe: {shell: x}\n", "missing field `style` at line 2, column 5"},
      {"targets:\n  - name: a\n    style: Automated\n",
       "unknown variant `Automated`, expected one of automated, human-step at line 3, column 12"},
      {"targets:\n  - name: '-a'\n    style: bogus\n",
       "the release target name \"-a\" must start with a letter or a digit at line 2, column 11"},
      {"targets:\n  - name: a\n    style: human-step\n    style: automated\n",
       "duplicate entry with key \"style\" at line 4, column 5"},
      {"targets:\n  - name: a\n    note: 1\n    note: 2\n" + ok, "duplicate entry with key \"note\" at line 4, column 5"},
      {"targets:\n  - name: a\n    extra: {x: 1, x: 2}\n" + ok, "duplicate entry with key \"x\" at line 3, column 19"},
      {"targets:\n  - name: [a]\n", "invalid type: sequence, expected a string at line 2, column 11"},
      {"targets:\n  - name: a\n    style: automated\n    probe: cat VERSION\n",
       "invalid type: string \"cat VERSION\", expected struct ReleaseCommand at line 4, column 12"},
      {"targets:\n  - name: a\n    style: automated\n    probe: {script: a, script: b}\n",
       "duplicate entry with key \"script\" at line 4, column 24"},
      {"targets:\n  - name: a\n    style: automated\n    probe: {timeout_seconds: -1}\n",
       "invalid value: integer `-1`, expected u64 at line 4, column 30"},
      {"targets:\n  - name: a\n    style: automated\n    probe: {shell: [x]}\n",
       "invalid type: sequence, expected a string at line 4, column 20"},
      {"targets:\n  - name: a\n    style: human-step\n    action: {x: 1}\n",
       "invalid type: map, expected a string at line 4, column 13"},
      {"targets:\n  - name: a\n    style: human-step\n    action: do it\n    adoption_instructions: '{{ v'\n",
       "a release target's adoption instructions are not a Jinja template: syntax error: unexpected end of template, "
       "expected 'end of print statement'. (in adoption_instructions:1) at line 5, column 28"},
      {"targets:\n  - name: a\n    style: automated\n    probe:\n    timeout_seconds: 5\n",
       "the release target \"a\" declares style: automated and names no probe; an automated target is answered by "
       "running one. Give it a `probe:` with either `script:` or `shell:` at line 2, column 5"},
      {"targets:\n  - name: a\n    style: automated\n    probe: {}\n",
       "the release target \"a\" names neither a script nor a shell probe; an automated target is answered by running "
       "one of the two at line 2, column 5"},
      {"targets:\n  - name: a\n    style: automated\n    probe: {script: '', Shell: x}\n",
       "the release target \"a\" names an empty script path at line 2, column 5"},
      {"targets:\n  - name: a\n    style: automated\n    probe:\n      shell: |\n        cat VERSION\n",
       "the release target \"a\" names a shell probe carrying a control character; this form is the one line `sh` "
       "reads, and it is printed wherever the probe is named. Put a script the repository carries behind a `script:` "
       "instead at line 2, column 5"},
      {"targets: {a: 1}\n", "invalid type: map, expected a sequence at line 1, column 10"},
      {"targets: 'x'\n", "invalid type: string \"x\", expected a sequence at line 1, column 10"},
      {"targets: !!binary aGk=\n", "invalid type: integer `104`, expected struct StoredTarget at line 1, column 10"},
      {"targets:\n  - [a]\n", "invalid type: sequence, expected struct StoredTarget at line 2, column 5"},
      // The second fails the check; the third is never read.
      {"targets:\n  - {name: a, style: human-step, action: go}\n  - {name: b, style: human-step}\n  - 5\n",
       "the release target \"b\" declares style: human-step and names no action; the action is what a person has to "
       "do, and it is what the wait renders. Give it an `action:` at line 3, column 5"},
      // An alias entry names both places: where its anchored content stands and the alias.
      {"base: &t {name: a, style: human-step}\ntargets:\n  - *t\n",
       "the release target \"a\" declares style: human-step and names no action; the action is what a person has to "
       "do, and it is what the wait renders. Give it an `action:` at line 1, column 7, reached through the alias at "
       "line 3, column 5"},
      {"base: &t {name: '-a', style: human-step}\ntargets:\n  - *t\n",
       "the release target name \"-a\" must start with a letter or a digit at line 1, column 17, reached through the "
       "alias at line 3, column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(targets_of(c.yaml)), c.display) << c.yaml;
}

// Entries that look odd but must be accepted. In web, the unknown keys are skipped at both levels,
// including timeout_seconds outside the probe and timeout inside it, so the probe keeps the
// default of 60 seconds.
TEST(ReadStoredTargets, ReadsWhatIsWritten) {
  auto r = targets_of(
      "targets:\n"
      "  - name: web\n    style: automated\n    description: {nested: [1, {deep: x}]}\n"
      "    timeout_seconds: 9\n"
      "    probe: {script: bin/released, args: [--json], timeout: 5, Shell: x, notes: [a]}\n"
      "  - name: docs\n    style: \"human-step\"\n    action: 'null'\n    probe: ~\n    adoption_instructions: NULL\n"
      "  - name: api\n    style: !human-step whatever\n    action: go\n"
      "  - name: cli\n    style: !ReleaseStyle automated\n    probe: {shell: '  cat V  '}\n"
      "  - name: lib\n    style: {automated: }\n    probe: {script: s, args: []}\n"
      "empty: &e []\n");
  ASSERT_TRUE(r) << failure(r);
  // Stops the test here if the count is wrong, since the checks below index the list.
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ(std::get<ScriptProbe>((*r)[0].kind), (ScriptProbe{"bin/released", {"--json"}, 60}));
  // Quoted, 'null' is text and becomes the action. Unquoted, ~ and NULL mean absent, so the probe
  // of this human-step target is not refused and it has no adoption instructions.
  EXPECT_EQ(std::get<HumanStep>((*r)[1].kind).action, "null");
  EXPECT_FALSE((*r)[1].adoption_instructions);
  // The tag itself names the style here, so the word behind it is not looked at. In cli the tag is
  // the type's name instead, and the word behind it decides.
  EXPECT_EQ(std::get<HumanStep>((*r)[2].kind).action, "go");
  EXPECT_EQ(std::get<ShellProbe>((*r)[3].kind).line, "  cat V  ");
  // A style may also be a mapping with the word as its single key and no value. An empty args list
  // beside a script is accepted, unlike beside a shell line.
  EXPECT_EQ(std::get<ScriptProbe>((*r)[4].kind).args, std::vector<std::string>{});
  EXPECT_TRUE(targets_of("targets: []\n")->empty());
  EXPECT_TRUE(targets_of("targets: !!binary ''\n")->empty());
}

// read_command reports what was written and applies no rule about the combination. Validation
// would refuse several of these commands.
TEST(ReadCommand, MembersAsWritten) {
  auto read = [](const std::string& yaml) {
    auto doc = parse_yaml(yaml);
    EXPECT_TRUE(doc);
    return read_command(*doc->find("probe"));
  };
  auto all_absent = read("probe: {}\n");
  ASSERT_TRUE(all_absent);
  EXPECT_EQ(*all_absent, ReleaseCommand{});
  // A null member reads the same as one left out, for all four members.
  auto nulls = read("probe: {script: ~, args: null, shell: , timeout_seconds: ~}\n");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, ReleaseCommand{});
  // An empty list stays different from an absent one, and a timeout of 0 is kept. Validation
  // depends on both, as it refuses args beside a shell line and a timeout of 0.
  auto kept = read("probe: {args: [], timeout_seconds: 0, shell: ' x '}\n");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (ReleaseCommand{{}, std::vector<std::string>{}, " x ", 0}));
  // The second script is a duplicate even though the first was null, so the check goes by the key
  // having appeared and not by a value being set.
  auto twice = read("probe: {script: ~, script: a}\n");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate entry with key \"script\"");
  EXPECT_EQ(read("probe: {timeout_seconds: 1.5}\n").error().message, "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(read("probe: {timeout_seconds: abc}\n").error().message, "invalid type: string \"abc\", expected u64");
  // The key's index counts from 0 in the order script, args, shell, timeout_seconds. Matching is
  // exact, so neither a capital letter nor a shortened name is accepted.
  EXPECT_EQ(command_key("timeout_seconds"), 3u);
  EXPECT_FALSE(command_key("Shell"));
  EXPECT_FALSE(command_key("timeout"));
}

// The YAML node under the key `v`.
YamlNode node(std::string_view text) {
  auto doc = parse_yaml(text);
  EXPECT_TRUE(doc.ok()) << text;
  // A text that does not parse fails the test and yields an empty node, so the caller's own checks
  // still run. A text that parses must have the key v, since the result of find is used unchecked.
  return doc.ok() ? *doc->find("v") : YamlNode{};
}

TEST(ValueReaders, TargetAndInstructions) {
  // The limit is inclusive: 64 characters pass and 65 do not.
  EXPECT_EQ(read_default_target(node("v: " + std::string(65, 'a'))).error().message,
            "the release target name \"" + std::string(65, 'a') + "\" is longer than 64 characters");
  EXPECT_TRUE(read_default_target(node("v: " + std::string(64, 'a'))).ok());
  // A dot is allowed inside a name but not at its start, so .x gets the message about the first
  // character and not the one about permitted characters.
  EXPECT_EQ(read_default_target(node("v: .x")).error().message,
            "the release target name \".x\" must start with a letter or a digit");
  EXPECT_EQ(read_default_target(node("v: a/b")).error().message,
            "the release target name \"a/b\" may hold only letters, digits, '-', '_', and '.'");
  // The length limit of 4000 characters is inclusive as well.
  EXPECT_FALSE(read_adoption_instructions(node("v: '" + std::string(4001, 'a') + "'")).ok());
  EXPECT_TRUE(read_adoption_instructions(node("v: '" + std::string(4000, 'a') + "'")).ok());
  // The template is checked for syntax and is not rendered, so names such as version and x need no
  // value here.
  EXPECT_TRUE(read_adoption_instructions(node("v: 'run {{ version }} {% if x %}y{% endif %}'")).ok());
  auto bad = read_adoption_instructions(node("v: 'run {{ version'"));
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 finds a match at the very start or none, which makes this a prefix test.
  // The parser's own explanation after the prefix is left unchecked.
  EXPECT_EQ(bad.error().message.rfind("a release target's adoption instructions are not a Jinja template: syntax error: ", 0), 0u);
}

TEST(ValueReaders, Probe) {
  auto p = read_command(node("v: {script: probe.sh, timeout_seconds: 30}"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->timeout_seconds, 30u);
  // A negative number is refused while reading, because it does not fit an unsigned type. Zero
  // does fit, so it gets through here and is left to validation.
  EXPECT_EQ(read_command(node("v: {timeout_seconds: -1}")).error().message,
            "invalid value: integer `-1`, expected u64");
}

// The readers of fixed words take the same YAML shapes: a plain or quoted word, a tag, or a
// mapping with one key. The three lambdas wrap the value under v, so positions are counted from
// there.
TEST(ReleaseWords, FormsOfAWord) {
  auto style = [](const std::string& yaml) {
    auto doc = parse_yaml("v: " + yaml + "\n");
    EXPECT_TRUE(doc);
    return read_release_style(*doc->find("v"));
  };
  auto policy = [](const std::string& yaml) {
    auto doc = parse_yaml("v: " + yaml + "\n");
    return read_declaration_policy(*doc->find("v"));
  };
  auto adoption = [](const std::string& yaml) {
    auto doc = parse_yaml("v: " + yaml + "\n");
    return read_adoption(*doc->find("v"));
  };
  EXPECT_EQ(*style("automated"), ReleaseStyle::Automated);
  EXPECT_EQ(*style("\"human-step\""), ReleaseStyle::HumanStep);
  // A tag that is not the type's name is itself taken as the word, so human-step wins over the
  // automated behind it.
  EXPECT_EQ(*style("!human-step automated"), ReleaseStyle::HumanStep);
  EXPECT_EQ(*style("!ReleaseStyle automated"), ReleaseStyle::Automated);
  // With a plain word behind it, a tag that is neither one of the words nor the type's name is
  // refused, and the message names both types.
  EXPECT_EQ(style("!Other automated").error().message, "tagged enum `Other` does not match target enum `ReleaseStyle`");
  EXPECT_EQ(style("Automated").error().message, "unknown variant `Automated`, expected one of automated, human-step");
  EXPECT_EQ(*adoption("{published: }"), Adoption::Published);
  EXPECT_EQ(*adoption("{published: NULL}"), Adoption::Published);
  EXPECT_EQ(adoption("{published: 1}").error().message, "unexpected value for unit enum variant");
  // The first key is fast, which is not a known word, yet the complaint is about the second key:
  // the mapping's size is checked before the word.
  EXPECT_EQ(adoption("{fast: ~, published: ~}").error().message, "expected end of mapping after enum variant value");
  // Behind a tag that names the word, an empty mapping counts as no value, while one with content
  // is refused. The !ignore row below shows that a list there is skipped, even a nested one.
  EXPECT_EQ(*adoption("!published {}"), Adoption::Published);
  EXPECT_FALSE(adoption("!published {x: 1}"));
  // Neither a null nor an empty text stands for a word, so there is no silent default.
  EXPECT_FALSE(adoption("~"));
  EXPECT_FALSE(adoption("''"));
  EXPECT_EQ(policy("[merge]").error().message, "externally tagged enum expected scalar or mapping");
  EXPECT_EQ(*policy("!ignore [x, [y]]"), DeclarationPolicy::Ignore);
  auto pos = style("bogus");
  EXPECT_EQ(pos.error().line, 1u);
  // In "v: bogus" the word begins at column 4, so the error points to the value and not to its
  // key.
  EXPECT_EQ(pos.error().column, 4u);
  EXPECT_EQ(word(ObservationKind::Acknowledged), "acknowledged");
  EXPECT_EQ(word(Adoption::Published), "published");

  auto state = [](const std::string& json) { return read_baseline_state(*records::parse_json(json)); };
  // The result is the word's index, from 0, in the order at, no-release, unestablished, which
  // makes no-release 1. The parsed JSON is used unchecked, so the lambda needs valid JSON.
  EXPECT_EQ(*state("\"no-release\""), 1u);
  EXPECT_FALSE(state("3"));
  EXPECT_NE(state("\"released\"").error().message.find("`at`, `no-release`, `unestablished`"), std::string::npos);
}

}  // namespace
}  // namespace korvel::release
