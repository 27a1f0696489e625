/*
 * Checks the template syntax checker against one shared table of templates and, where it is
 * installed, against Python's jinja2. Each row goes through `check_syntax`, which gives nothing
 * for an accepted template and otherwise an error carrying a line and a detail text. The table is
 * read twice: once against the verdicts written in it, and once against what the reference
 * compiler answers for the same texts. The remaining tests pin what the table leaves open, namely
 * the exact wording of errors, which of two faults in one template is reported, and how line ends
 * are counted.
 */
#include "jinja/syntax.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "records/json.hpp"
#include "support/fixtures.hpp"

namespace korvel::jinja {
namespace {

// One row of the shared table. Rows are filled by position, so the order of these fields matters,
// and a row that sets a later field has to spell out the ones before it.
struct Case {
  std::string text;
  bool valid;
  std::uint32_t line = 1;  // where the error is, for invalid templates
  // Two rows clear this: the 150 nested parentheses, and the tuple target holding an attribute, on
  // which releases of the reference differ. Both write `line` as 1 only to reach this field. Such
  // a row is still checked against its own verdict.
  bool oracle = true;      // whether the reference parser can be asked (it may blow its stack instead)
};

// Both table-driven tests read these rows, so a new row is checked against the reference too
// unless it opts out. Neighbouring rows often differ in one detail that flips the verdict. An
// unknown filter in a loop's iterable inside an `if` is forgiven, but the same filter in that
// loop's body is not. A macro argument `caller` without a default is accepted when it is set
// before it is read, and refused when it is read first.
const std::vector<Case>& cases() {
  // Built once and kept for the life of the program, because the reference test holds pointers to
  // its rows. The literals are C++ strings, so a doubled backslash reaches the template as a
  // single one: `'\\N'` below is the template text `'\N'`.
  static const std::vector<Case> all = {
      // Text, comments, raw blocks and stray closers.
      {"", true},
      {" ", true},
      {"plain text, nothing else", true},
      {"}} %} #} stray closers are text", true},
      {"{# a comment with {{ and {% inside #}", true},
      {"{#- trimmed -#}", true},
      {"abc{#", true},  // a comment opened at the very end closes with the text
      {"{% raw %}{{ not parsed {% if %}{% endraw %}", true},
      {"{%- raw -%} x {%- endraw +%}", true},
      {"{% raw %}", true},
      {"{% raw +%}x{% endraw %}", false},  // not a raw opener, so an unknown tag
      {"{% raw %}unclosed", false},
      {"{# unclosed", false},
      {"line one\n{# unclosed", false, 2},
      // Expressions.
      {"{{ version }}", true},
      {"{{ x | nosuchfilter }}", false},  // a default environment knows its filters and tests
      {"{{ x is nosuchtest }}", false},
      {"{{ undefined_function(1, a=2) }}", true},
      {"{{ [1, 2.5, 1e3, 0x1F, 0b101, 0o17, 1_000, 0_0] }}", true},
      {"{{ {'a': 1, 'b': [2]}['a'] }}", true},
      {"{{ x[1:2:3] }}{{ x[::] }}{{ x[:1] }}{{ x.0 }}{{ x[] }}", true},
      {"{{ x.1.2 }}{{ 1.2.3 }}", true},
      {"{{ a if b else c }}{{ a if b }}", true},
      {"{{ not a and b or c }}{{ a not in b }}{{ a in b }}", true},
      {"{{ 'a' ~ \"b\" 'c' }}", true},
      {"{{ -x ** 2 // 3 % 4 * 5 / 6 + +7 }}", true},
      {"{{ a == b != c < d <= e > f >= g }}", true},
      {"{{ x is divisibleby 3 }}{{ x is not none }}{{ x is sameas(y) }}", true},
      {"{{ f(*args, **kwargs) }}{{ f(a,) }}{{ f(a, b=1, *c, **d) }}", true},
      {"{{ (a, b) }}{{ () }}{{ a, b }}{{ a, }}", true},
      {"{{ 'it\\'s \\n \\x41 \\u00e9 \\U0001F600 \\N{LATIN SMALL LETTER A} \\q' }}", true},
      {"{{ x.y.z(1)(2)|e|default(3)|lower }}{{ true }}{{ None }}{{ and }}", true},
      {"{{- x -}} {%- if y -%}{%+ endif +%}{{+ z }}", true},
      {"{{ version", false},
      {"{{ }}", false},
      {"{{", false},
      {"{{ x | }}", false},
      {"{{ x is }}", false},
      {"{{ not }}", false},
      {"{{ 1abc }}", false},
      {"{{ 0123 }}", false},
      {"{{ 1_ }}", false},
      {"{{ 1.5e }}", false},
      {"{{ a b }}", false},
      {"{{ a ! b }}", false},
      {"{{ $ }}", false},
      {"{{ x.!y }}", false},
      {"{{ x.'y' }}", false},
      {"{{ (1 }}", false},
      {"{{ a) }}", false},
      {"{{ [1, 2 }}", false},
      {"{{ {1: 2 }}", false},
      {"{{ {1 2} }}", false},
      {"{{ x[1 }}", false},
      {"{{ x|f(}}", false},
      {"{{ f(a=1, 2) }}", false},
      {"{{ f(**k, *a) }}", false},
      {"{{ f(*a, *b) }}", false},
      {"{{ x is a is b }}", false},
      {"{{ a,, }}", false},
      {"{{ 'unterminated }}", false},
      {"{{ 'bad \\x4' }}", false},
      {"{{ 'bad \\u12' }}", false},
      {"{{ '\\U00110000' }}", false},
      {"{{ '\\N{NO SUCH CHARACTER NAME}' }}", false},
      {"{{ '\\N' }}", false},
      {"line1\nline2\n{{ a b }}", false, 3},
      {"{{ a +\n\n b c }}", false, 3},
      {"{{ '''\nx' }}", true},  // an empty string, then one across a line end
      {"{{ " + std::string(150, '(') + "x" + std::string(150, ')') + " }}", false, 1, false},
      // Statements.
      {"{% if x %}a{% elif y %}b{% else %}c{% endif %}", true},
      {"{% if x: %}y{% endif %}", true},
      {"{% for a, b in items if a recursive %}{{ loop.index }}{% else %}none{% endfor %}", true},
      {"{% for (a, (b, c)) in items %}{% endfor %}", true},
      {"{% set x = 1 %}{% set a, b = 1, 2 %}{% set ns.x = 1 %}", true},
      {"{% set x | upper | replace('a', 'b') %}body{% endset %}{% set y %}{% endset %}", true},
      {"{% macro m(a, b=1) %}{{ a }}{% endmacro %}", true},
      {"{% call m(1) %}x{% endcall %}{% call(user) m() %}{{ user }}{% endcall %}", true},
      {"{% filter upper %}x{% endfilter %}{% filter indent(1)|trim %}y{% endfilter %}", true},
      {"{% with a = 1, b = 2 %}{{ a }}{% endwith %}{% with %}{% endwith %}", true},
      {"{% block body scoped %}x{% endblock body %}", true},
      {"{% block b required %} {# only a comment #} {% endblock %}", true},
      {"{% block b required %}{% print %}{% endblock %}", true},
      {"{% extends 'base.html' %}{% extends layout %}", true},
      {"{% include 'x' ignore missing without context %}{% include ['a', 'b'] with context %}", true},
      {"{% import 'm' as m with context %}{% from 'm' import a as b, c with context %}", true},
      {"{% autoescape true %}x{% endautoescape %}", true},
      {"{% print x, y %}{% print %}", true},
      {"line1\n{{ a }}\n{% if b %}\n{% endif %}\n", true},
      {"{% %}", false},
      {"{% 1 %}", false},
      {"{% unknown %}", false},
      {"{% break %}", false},
      {"{% for x in y %}{% continue %}{% endfor %}", false},
      {"{% do x.append(1) %}", false},
      {"{% trans %}x{% endtrans %}", false},
      {"{% if x %}", false},
      {"{% if x %}\n{{ y }}\n", false, 2},
      {"{% if %}{% endif %}", false},
      {"{% if x %}{% endfor %}", false},
      {"{% endif %}", false},
      {"{% else %}", false},
      {"{% if x %}{% else %}{% else %}{% endif %}", false},
      {"{% if x %}{% endif y %}", false},
      {"{% for x in y %}{% endfor x %}", false},
      {"{% for x in y %}\n\n{% endif %}", false, 3},
      {"{% for 1 in x %}{% endfor %}", false},
      {"{% for a.b in x %}{% endfor %}", false},
      {"{% for [a] in x %}{% endfor %}", false},
      {"{% set 1 = 2 %}", false},
      {"{% set true = 1 %}", false},
      {"{% set x %}", false},
      {"{% with a %}{% endwith %}", false},
      {"{% macro m(a=1, b) %}{% endmacro %}", false},
      {"{% macro m %}{% endmacro %}", false},
      {"{% import 'x' as true %}", false},
      {"{% import 'x' %}", false},
      {"{% from 'x' import _private %}", false},
      {"{% from 'x' import %}", false},
      {"{% from 'x' import d, %}", false},
      {"{% block a-b %}{% endblock %}", false},
      {"{% block a %}{% endblock b %}", false},
      {"{% block a required %}text{% endblock %}", false},
      {"{% block a required %}{{ x }}{% endblock %}", false},
      {"{% call m %}{% endcall %}", false},
      {"{% call m() | f %}{% endcall %}", false},
      {"{% filter %}x{% endfilter %}", false},
      {"{% autoescape %}x{% endautoescape %}", false},
      {"{% print x y %}", false},
      // What compiling finds beyond parsing: unknown filters and tests (forgiven where an if
      // statement or a conditional expression holds them), repeated blocks and arguments, and the
      // places extends and the loop variable may not be.
      {"{{ x|defalt(1) }}", false},
      {"{{ x is defind }}", false},
      {"{% filter nosuch %}x{% endfilter %}", false},
      {"{% set x | nosuch %}{% endset %}", false},
      {"{% set a = b|nosuch %}{% with c = d|nosuch %}{% endwith %}", false},
      {"{% macro m(a=x|nosuch) %}{% endmacro %}", false},
      {"{{ x|h.i }}", false},
      {"a\n{{ x is nosuch }}{{ y|nosuch }}", false, 2},
      {"{% if x|nosuch %}{{ y|nosuch }}{% elif z is nosuch %}{% else %}{{ w|nosuch }}{% endif %}", true},
      {"{{ a|nosuch if b|nosuch else c|nosuch }}", true},
      {"{% if x %}{% for a in b|nosuch %}{{ a|nosuch }}{% endfor %}{% endif %}", false},
      {"{% if x %}{% for a in b|nosuch %}{% endfor %}{% endif %}", true},
      {"{% block a %}{% endblock %}\n{% block a %}{% endblock %}", false, 2},
      {"{% block a %}{% block b %}{% endblock %}{% endblock %}{% block b %}{% endblock %}", false},
      {"{% macro m(a, a) %}{% endmacro %}", false},
      {"{% macro m(a, b, a=1) %}{% endmacro %}", false},
      {"{% call(a, a) m() %}{% endcall %}", false},
      {"{% for a, a in x %}{% endfor %}{% set b, b = 1, 2 %}", true},
      {"{% for loop in x %}{% endfor %}", false},
      {"{% for x in y %}{% set loop = 1 %}{% endfor %}", false},
      {"{% for x in y %}{% set loop.a = 1 %}{% endfor %}{% set loop = 1 %}", true},
      {"{% for x in y %}{% extends 'a' %}{% endfor %}", false},
      {"{% if x %}{% extends 'a' %}{% endif %}", true},
      {"{% block b %}{% extends 'a' %}{% endblock %}", false},
      {"{{ 1\u0660 }}{{ 1_\u0663 }}{{ 0x1\u0660 }}", true},  // digits of any script after the first
      {"{{ \u0660 }}", false},
      {"{{ 1\u0660.5 }}", false},
      {"{{ '\\N{LINE FEED}\\N{lf}\\N{BYTE ORDER MARK}\\N{VS256}\\N{null}' }}", true},
      {"{{ '\\N{LINE FEED (LF)}' }}", false},
      {"{% set x.y, z = 1, 2 %}{% set a, ns.b = 3, 4 %}", true, 1, false},  // older releases of the reference refuse it
      {"{% macro m(caller) %}{{ caller() }}{% endmacro %}", false},
      {"{% macro m(caller=1) %}{{ caller() }}{% endmacro %}{% macro n(caller) %}x{{ y.caller }}{% endmacro %}", true},
      {"{% macro m(caller) %}{% set caller = 1 %}{{ caller }}{% endmacro %}", true},
      {"{% macro m(caller) %}{{ caller }}{% set caller = 1 %}{% endmacro %}", false},
      {"{% call(caller) m() %}{{ caller }}{% endcall %}", false},
      {"{% macro m(caller) %}{% macro n() %}{{ caller() }}{% endmacro %}{% endmacro %}", false},
      {"{% macro m(caller) %}{% macro n(caller=1) %}{{ caller }}{% endmacro %}{% endmacro %}", true},
      {"{% macro m(caller) %}{% block b %}{{ caller }}{% endblock %}{% endmacro %}", true},
      {"{% macro m(caller, a=1) %}{{ caller }}{% endmacro %}", false},
      {"{% macro m(caller) %}{% for caller in x %}{% endfor %}{{ caller }}{% endmacro %}", true},
      {"{{ f(a=1, a=2) }}", false},
      {"{{ x|default(a=1, a=2) }}", false},
      {"{{ x is sameas(a=1, a=1) }}", false},
      {"{{ f(a=1, b=2) }}{{ g(a=1) }}{{ h(a=1, **k) }}", true},
      {"{% set (x.y) = 1 %}", false},
      {"{% for x.y in z %}{% endfor %}", false},
  };
  return all;
}

// Runs without Python, so the verdicts and lines in the table are enforced on every machine,
// including for the rows the reference is not asked about.
TEST(JinjaSyntax, AcceptsAndRefusesAsTheTemplateLanguageDoes) {
  for (const Case& c : cases()) {
    // Holds a value when the template is refused, so a row passes when `has_value()` is the
    // opposite of `valid`.
    auto e = check_syntax(c.text);
    // The detail is read only when there is an error, so a valid template that was refused shows
    // why, and an invalid one that was accepted shows its text alone. EXPECT lets the remaining
    // rows run after a mismatch.
    EXPECT_EQ(!e.has_value(), c.valid) << c.text << (e ? " -> " + e->detail : std::string());
    // The line means something only when both sides agree on a refusal. Without the second
    // condition, a valid row refused by mistake would fail twice, the second time against a line
    // that was never chosen for it.
    if (e && !c.valid) {
      EXPECT_EQ(e->line, c.line) << c.text << " -> " << e->detail;
    }
  }
}

// Pins the full text built by `describe`: a fixed prefix, the detail, and then the template name
// and line in parentheses. `check_syntax` is given no name, so the caller supplies it only when
// the message is made.
TEST(JinjaSyntax, DescribesTheErrorWithTheTemplateNameAndLine) {
  auto e = check_syntax("{{ version");
  // Stops the test here when no error came back, since the next statement dereferences it.
  ASSERT_TRUE(e);
  EXPECT_EQ(describe(*e, "adoption_instructions"),
            "syntax error: unexpected end of template, expected 'end of print statement'. (in adoption_instructions:1)");
  // The unknown tag stands after one line end, so the message has to end in `t:2`. An error on the
  // first line alone could not tell a counted line from a constant 1.
  auto tag = check_syntax("one\n{% frobnicate %}");
  ASSERT_TRUE(tag);
  EXPECT_EQ(describe(*tag, "t"), "syntax error: Encountered unknown tag 'frobnicate'. (in t:2)");
}

// Compiling's own refusals read as the compiler words them.
TEST(JinjaSyntax, CompileFaultsInTheCompilersWords) {
  // A table of its own, since these rows fix the wording and, where a template holds two faults,
  // which one wins. Of `x|nosuch1|nosuch2` the outer filter `nosuch2` is reported. A filter in the
  // main body is reported before one inside a block, even when the block comes first in the text.
  // A repeated block beats an unknown filter, but an unknown filter in a macro's body beats that
  // macro's repeated argument.
  const struct {
    // Each text here has to be refused, which is why the row carries no verdict.
    std::string text;
    std::string detail;
    std::uint32_t line;
  } cases[] = {
      {"{{ x|defalt(1) }}", "No filter named 'defalt'.", 1},
      {"{{ x|nosuch1|nosuch2 }}", "No filter named 'nosuch2'.", 1},
      {"\n{{ x is defind }}", "No test named 'defind'.", 2},
      {"{{ x|nosuch }}{% block a %}{% endblock %}\n{% block a %}{% endblock %}", "block 'a' defined twice", 2},
      {"{% block a %}{{ x|late }}{% endblock %}{{ y|early }}", "No filter named 'early'.", 1},
      {"{% macro m(a, a) %}{{ x|first }}{% endmacro %}", "duplicate argument 'a' in function definition", 1},
      {"{% macro m(a, a) %}{{ x|nosuch }}{% endmacro %}", "No filter named 'nosuch'.", 1},
      {"{% for x in y %}\n{% set loop = x|nosuch %}{% endfor %}", "Can't assign to special loop variable in for-loop target", 2},
      {"{% for x in y %}{% extends 'a' %}{% endfor %}", "cannot use extend from a non top-level scope", 1},
      {"{{ f(b=1,\n a=1, a=2) }}", "keyword argument repeated: a", 2},
      {"\n{% macro m(caller) %}{{ x|nosuch }}{{ caller }}{% endmacro %}",
       "When defining macros or call blocks the special \"caller\" argument must be omitted or be given a default.", 2},
  };
  for (const auto& c : cases) {
    auto e = check_syntax(c.text);
    // Ends the whole test at the first template accepted by mistake, because the checks after it
    // read the error. The text is printed to tell which row it was.
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e->detail, c.detail) << c.text;
    // Several rows start with a line end or break inside the call, so the expected line is 2. In
    // `{{ f(b=1,\n a=1, a=2) }}` it is the line of the repeated argument, not the line where the
    // expression opens.
    EXPECT_EQ(e->line, c.line) << c.text;
  }
}

TEST(JinjaSyntax, LineEndsOfEveryKindCount) {
  auto e = check_syntax("a\r\nb\rc\n{{ x y }}");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->line, 4u);
}

// The reference: Debian's python3-jinja2, `Environment().compile`.
std::optional<std::string> reference_python() {
  // The system interpreter is tried first because that is where a distribution package installs
  // the module. A `python3` found by name may be another installation without it.
  for (std::string candidate : {"/usr/bin/python3", "python3"}) {
    // Only an absolute path can be tested for existence this way. For the bare name, `exists`
    // would look in the working directory and wrongly drop the candidate.
    if (candidate.front() == '/' && !std::filesystem::exists(candidate)) continue;
    // Importing the module is the real test: an interpreter without jinja2 exits with a nonzero
    // code, and the next candidate is tried.
    auto r = test_support::run({candidate, "-c", "import jinja2"});
    if (r.exit_code == 0) return candidate;
  }
  // No candidate could import jinja2, which the caller turns into a skipped test rather than a
  // failed one.
  return std::nullopt;
}

// Asks the reference about all eligible rows in one Python process, then compares verdict and line
// row by row. The table's own `valid` and `line` are not used here, so a row whose expectation was
// written down wrongly shows up as a failure in this test or in the first one.
TEST(JinjaSyntax, AgreesWithTheReferenceParser) {
  auto python = reference_python();
  if (!python) GTEST_SKIP() << "python3 with jinja2 is not installed";
  // Keeps the rows in the order they were sent. The answers come back as a bare list, so position
  // is the one link between an answer and its template, and a row must be added here exactly when
  // its text is added to the input.
  std::vector<const Case*> asked;
  std::string input = "[";
  for (const Case& c : cases()) {
    if (!c.oracle) continue;
    // `asked` is still empty for the first row sent, whichever row that is, so skipped rows at the
    // start of the table cannot leave a leading comma.
    if (!asked.empty()) input += ",";
    // Writes the text as a JSON string, which carries the quotes, backslashes and line ends in the
    // templates through to Python unchanged.
    records::append_json_string(input, c.text);
    asked.push_back(&c);
  }
  input += "]";
  // The script answers with one number per template: 0 for accepted, the line for a refusal that
  // has one, and -1 for a refusal without a usable line. An exception of another kind is not
  // caught, so it ends the script and loses the answers for the whole batch. That is why a
  // template that may exhaust the reference's stack has to be kept out.
  const std::string script =
      "import sys, json, jinja2\n"
      "env = jinja2.Environment()\n"
      "out = []\n"
      "for t in json.load(sys.stdin):\n"
      "    try:\n"
      "        env.compile(t)\n"
      "        out.append(0)\n"
      "    except jinja2.TemplateSyntaxError as e:\n"
      "        out.append(e.lineno or -1)\n"
      "    except SyntaxError:\n"  // the generated code does not compile
      "        out.append(-1)\n"
      "print(json.dumps(out))\n";
  // The templates travel on standard input, where the script reads them with `json.load`, so their
  // quoting never mixes with that of the script or the command line.
  auto r = test_support::run({*python, "-c", script}, {}, {}, input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto answers = records::parse_json(r.out);
  ASSERT_TRUE(answers) << r.out;
  ASSERT_TRUE(answers->is_array());
  // A missing or extra answer would shift every later comparison to the wrong template, so the
  // lengths have to match before any pairing.
  ASSERT_EQ(answers->as_array().size(), asked.size());
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const auto& a = answers->as_array()[i];
    // The parsed number is either unsigned or signed. Zero and line numbers can arrive as
    // unsigned, while -1 cannot, so both forms are brought to one signed type before comparing.
    long long theirs = a.is_uint() ? static_cast<long long>(a.as_uint()) : a.as_int();
    auto ours = check_syntax(asked[i]->text);
    // Any nonzero answer is a refusal, -1 included.
    EXPECT_EQ(ours.has_value(), theirs != 0) << asked[i]->text << (ours ? " -> " + ours->detail : std::string());
    // Lines are compared only when the reference gave one. For `{% macro m(a, a) %}` the generated
    // Python fails to compile, the answer is -1, and only the refusal itself is compared.
    if (ours && theirs > 0) {
      EXPECT_EQ(static_cast<long long>(ours->line), theirs) << asked[i]->text;
    }
  }
}

}  // namespace
}  // namespace korvel::jinja
