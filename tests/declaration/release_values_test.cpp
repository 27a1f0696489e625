/*
 * Pins which release-target names, identifiers and adoption instructions are accepted, and the
 * exact refusal text for the rest. The name and identifier tests each run a table through one
 * loop: an empty refusal column means the value must come back from std::get<0>, while a filled
 * one must match word for word. Some inputs break several rules at once, so the text they get
 * shows which rule speaks first.
 */
#include "declaration/release_values.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/checked_refusal.hpp"

namespace korvel::declaration {
namespace {

// Shared tail for names whose first character is fine but a later one is not. A bad first
// character has its own wording, even for '-' and '_', which are allowed further in.
const std::string kOnly = " may hold only letters, digits, '-', '_', and '.'";

TEST(TargetName, RulesInTheirOrder) {
  std::string accented;
  // Each pass adds one UTF-8 letter of two bytes, giving 40 characters in 80 bytes, so a limit of
  // 64 counted in bytes would refuse this name for its length instead.
  for (int i = 0; i < 40; ++i) accented += "\xC3\xA9";
  const struct {
    std::string name;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {std::string(64, 'a'), ""},
      {"1.0-final", ""},
      {"Web_App", ""},
      {"", "a release target's name cannot be empty"},
      {std::string(65, 'a'), "the release target name \"" + std::string(65, 'a') + "\" is longer than 64 characters"},
      // Counted in characters: forty two-byte letters are not too long, they fail on the first one.
      {accented, "the release target name \"" + accented + "\" must start with a letter or a digit"},
      {"-rc", "the release target name \"-rc\" must start with a letter or a digit"},
      {"_x", "the release target name \"_x\" must start with a letter or a digit"},
      {"a b", "the release target name \"a b\"" + kOnly},
      {"a/b", "the release target name \"a/b\"" + kOnly},
  };
  for (const auto& c : cases) {
    auto r = validate_target_name(c.name);
    if (c.refusal.empty()) {
      // Stops the test on a refusal, so the next line reads the accepted value only when there is
      // one.
      ASSERT_FALSE(refused(r)) << c.name << ": " << refusal(r);
      EXPECT_EQ(std::get<0>(r), c.name);
    } else {
      EXPECT_EQ(refusal(r), c.refusal) << c.name;
    }
  }
  // The argument parser must word an empty name just as the validator does.
  EXPECT_EQ(refusal(parse_target_name_arg("")), "a release target's name cannot be empty");
}

// The 129 letters also lack a colon, so their refusal shows that length is checked before the
// registry is looked for. The split is at the first colon: "maven:group:artifact" gives the name
// "group:artifact", and its remaining colon gets it refused.
TEST(TargetIdentifier, RulesInTheirOrder) {
  const std::string no_registry =
      " names no registry; spell every identifier as <registry>:<name>, e.g. crate:korvel, because one name published "
      "to two registries is two artifacts";
  const std::string not_served =
      ", which is not a name a registry serves; spell the name exactly as its registry does, and an npm scoped package "
      "as @scope/name";
  // Slashes are fine in "go:a/b/c", but a name that begins with '@' needs one non-empty scope and
  // one non-empty name, so "@a/b/c" fails. An '@' further in, as in "pkg@next", has no such
  // effect.
  const struct {
    std::string id;
    std::string registry, name;  // when accepted
    std::string refusal;
  } cases[] = {
      {"npm:@scope/name", "npm", "@scope/name", ""},
      {"go:a/b/c", "go", "a/b/c", ""},
      {"npm:pkg@next", "npm", "pkg@next", ""},
      {"crate:Korvel", "crate", "Korvel", ""},
      {"-:x", "-", "x", ""},
      {"9reg:x", "9reg", "x", ""},
      {std::string(129, 'a'), "", "", "the release-target identifier \"" + std::string(129, 'a') + "\" is longer than 128 characters"},
      {"pypi", "", "", "the release-target identifier \"pypi\"" + no_registry},
      {":foo", "", "",
       "the release-target identifier \":foo\" has nothing before its colon; spell every identifier as "
       "<registry>:<name>, e.g. pypi:korvel-cli"},
      {"PyPI:foo", "", "",
       "the release-target identifier \"PyPI:foo\" names the registry \"PyPI\", which is not one word of lowercase "
       "letters, digits, and '-'"},
      {"py_pi:foo", "", "",
       "the release-target identifier \"py_pi:foo\" names the registry \"py_pi\", which is not one word of lowercase "
       "letters, digits, and '-'"},
      {"pypi:", "", "", "the release-target identifier \"pypi:\" names \"\"" + not_served},
      {"npm:@scope", "", "", "the release-target identifier \"npm:@scope\" names \"@scope\"" + not_served},
      {"npm:@/name", "", "", "the release-target identifier \"npm:@/name\" names \"@/name\"" + not_served},
      {"npm:@scope/", "", "", "the release-target identifier \"npm:@scope/\" names \"@scope/\"" + not_served},
      {"npm:@a/b/c", "", "", "the release-target identifier \"npm:@a/b/c\" names \"@a/b/c\"" + not_served},
      {"maven:group:artifact", "", "",
       "the release-target identifier \"maven:group:artifact\" names \"group:artifact\"" + not_served},
      {"crate:\x1b[31m", "", "", "the release-target identifier \"crate:\\u{1b}[31m\" names \"\\u{1b}[31m\"" + not_served},
  };
  for (const auto& c : cases) {
    auto r = validate_identifier(c.id);
    if (c.refusal.empty()) {
      ASSERT_FALSE(refused(r)) << c.id << ": " << refusal(r);
      EXPECT_EQ(std::get<0>(r).registry, c.registry);
      EXPECT_EQ(std::get<0>(r).name, c.name);
      // The parts must join back into the input: "npm" and "@scope/name" give "npm:@scope/name".
      EXPECT_EQ(std::get<0>(r).text(), c.id);
    } else {
      EXPECT_EQ(refusal(r), c.refusal) << c.id;
    }
  }
}

TEST(AdoptionInstructions, LengthThenTemplate) {
  EXPECT_EQ(refusal(validate_adoption_instructions("")),
            "a release target's adoption instructions are what a consumer does when a release of it arrives, so an "
            "empty template says less than declaring none at all");
  // Only a template of no bytes counts as empty; a single space passes.
  EXPECT_FALSE(refused(validate_adoption_instructions(" ")));
  // 4000 bytes is the last accepted length, and the 4001 below is the first refused one.
  EXPECT_FALSE(refused(validate_adoption_instructions(std::string(4000, 'a'))));
  EXPECT_EQ(refusal(validate_adoption_instructions(std::string(4001, 'a'))),
            "a release target's adoption instructions are longer than 4000 bytes; they are the paragraph a consumer acts "
            "on, and the reasoning behind them belongs in a comment");
  // Over the limit and broken: the length is the rule that speaks.
  EXPECT_NE(refusal(validate_adoption_instructions("{{" + std::string(4000, 'a'))).find("longer than 4000"),
            std::string::npos);
  EXPECT_EQ(refusal(validate_adoption_instructions("Bump to {{ version")),
            "a release target's adoption instructions are not a Jinja template: syntax error: unexpected end of "
            "template, expected 'end of print statement'. (in adoption_instructions:1)");
  // Filter names are resolved during validation, so an unknown one is refused although the braces
  // balance.
  EXPECT_EQ(refusal(validate_adoption_instructions("Bump {{ version | nosuchfilter }} \n")),
            "a release target's adoption instructions are not a Jinja template: syntax error: No filter named "
            "'nosuchfilter'. (in adoption_instructions:1)");
  auto kept = validate_adoption_instructions("Bump {{ version | lower }} \n");
  ASSERT_FALSE(refused(kept));
  // The template comes back unrendered, with its trailing space and newline intact.
  EXPECT_EQ(std::get<0>(kept), "Bump {{ version | lower }} \n");
}

}  // namespace
}  // namespace korvel::declaration
