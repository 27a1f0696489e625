/*
 * Pins the rules for the prose, paths and identifier parts of a release declaration. Prose and
 * paths go through tables in which an empty refusal means the input must be returned unchanged,
 * and identifier parts get a plain yes or no. The refusal texts are compared in full, including
 * how control characters are escaped in them.
 */
#include "declaration/declaration_values.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/checked_refusal.hpp"

namespace korvel::declaration {
namespace {

TEST(DeclarationProse, BlankThenLengthThenControl) {
  const std::string blank =
      "a release declaration's `what`, `published_by`, and `why` are each what a reader learns from the entry they "
      "describe, so none of them may be blank";
  const std::string too_long =
      "a release declaration's prose is longer than 400 characters; it is rendered on one line beside the entry it "
      "describes, and the reasoning behind it belongs in a comment";
  // Takes the prose as it should appear in the message, already quoted and escaped, so each row
  // spells out its own escaping.
  auto control = [](const std::string& shown) {
    return "the release declaration prose " + shown + " carries a control character; it is rendered on one line, so it must be one";
  };
  std::string two_byte;
  // 300 characters in 600 bytes: accepted only because the limit of 400 counts characters.
  for (int i = 0; i < 300; ++i) two_byte += "\xC3\xA9";
  // A lone tab between spaces is refused as blank, so that rule comes before the one on control
  // characters. Surrounding spaces are neither trimmed nor left out of the count: 1 + 399 + 1 is
  // 401, one too many.
  const struct {
    std::string text, refusal;
  } cases[] = {
      {"", blank},
      {" \t ", blank},                  // blank, not a control character
      {"\xE3\x80\x80\xC2\xA0", blank},  // Unicode white space alone
      {" the CLI ", ""},
      {two_byte, ""},
      {std::string(400, 'x'), ""},
      {" " + std::string(399, 'x') + " ", too_long},  // the ends count
      {"one\nline", control("\"one\\nline\"")},
      {"a\tb", control("\"a\\tb\"")},
      {"a\xC2\x85" "b", control("\"a\\u{85}b\"")},
  };
  for (const auto& c : cases) {
    auto r = validate_prose(c.text);
    if (c.refusal.empty()) {
      ASSERT_FALSE(declaration::refused(r)) << c.text << ": " << refusal(r);
      EXPECT_EQ(std::get<0>(r), c.text);
    } else {
      EXPECT_EQ(refusal(r), c.refusal) << c.text;
    }
  }
}

TEST(DeclarationPath, RefusedAndAcceptedForms) {
  const std::string root = "; it is a path relative to the repository root, because it names something the repository being released carries";
  // Backslashes separate components just as slashes do, so "a\..\b" is refused. A ".." counts only
  // as a whole component, which lets "..x", "x.." and ".../y" through, yet "dir/../x" is refused
  // even though it would resolve inside the root. A drive is a letter and a colon, so "1:x" is an
  // ordinary path.
  const struct {
    std::string path, refusal;
  } cases[] = {
      {"", "a release declaration names an empty path"},
      {"/x", "the release declaration path /x is absolute" + root},
      {"\\x", "the release declaration path \\x is absolute" + root},
      {"\\\\server\\share\\x", "the release declaration path \\\\server\\share\\x is absolute" + root},
      {"C:x", "the release declaration path C:x names a drive on the reader's own machine" + root},
      {"c:\\x", "the release declaration path c:\\x names a drive on the reader's own machine" + root},
      {"a\\..\\b",
       "the release declaration path a\\..\\b leaves the repository root; it names something the repository being "
       "released carries"},
      {"..", "the release declaration path .. leaves the repository root; it names something the repository being released carries"},
      {"dir/../x",
       "the release declaration path dir/../x leaves the repository root; it names something the repository being "
       "released carries"},
      // Printed as written, but a control character cannot reach the terminal as it is.
      {"/\x1b]0;title\x07",
       "the release declaration path /\\u{1b}]0;title\\u{7} is absolute" + root},
      {"1:x", ""},
      {"./x", ""},
      {"x//y", ""},
      {"dir/", ""},
      {"..x", ""},
      {"x..", ""},
      {".../y", ""},
      {"C", ""},
  };
  for (const auto& c : cases) {
    auto r = validate_path(c.path);
    if (c.refusal.empty()) {
      ASSERT_FALSE(declaration::refused(r)) << c.path << ": " << refusal(r);
      // Nothing is normalised: "./x" and "x//y" must come back as written.
      EXPECT_EQ(std::get<0>(r), c.path);
    } else {
      EXPECT_EQ(refusal(r), c.refusal) << c.path;
    }
  }
}

TEST(DeclarationIdentifierPart, CharacterRule) {
  EXPECT_TRUE(is_identifier("a"));
  EXPECT_TRUE(is_identifier("9.x-y_z"));
  EXPECT_FALSE(is_identifier(""));
  // A dash is allowed inside an identifier, as in the accepted case above, but not as its first
  // character.
  EXPECT_FALSE(is_identifier("-a"));
  EXPECT_FALSE(is_identifier("a/b"));
  EXPECT_FALSE(is_identifier("a@b"));
}

}  // namespace
}  // namespace korvel::declaration
