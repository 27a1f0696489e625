#include "boundary/derive/terms_file.hpp"

#include <gtest/gtest.h>

namespace korvel::boundary::derive {
namespace {

std::string refusal(std::string_view text) {
  auto r = parse_terms_file(text);
  if (auto* m = std::get_if<std::string>(&r)) return *m;
  return "<read>";
}

TEST(TermsFile, Refusals) {
  const std::string p = "private-terms.toml does not parse: ";
  struct Case {
    std::string text, message;
  } cases[] = {
      {"", p + "missing field `schema_version`"},
      {"schema_version = 2\n", "private-terms.toml declares schema_version 2; this build reads 1"},
      {"schema_version = 0\n", "private-terms.toml declares schema_version 0; this build reads 1"},
      {"schema_version = 2\nzzz = 1\n", p + "unknown field `zzz`, expected one of `schema_version`, `terms`, `exceptions`"},
      {"schema_version = 1\nterm = []\n", p + "unknown field `term`, expected one of `schema_version`, `terms`, `exceptions`"},
      {"schema_version = 1\nzeta = 1\nalpha = 2\n", p + "unknown field `alpha`, expected one of `schema_version`, `terms`, `exceptions`"},
      {"schema_version = 1\nterms = \"acme\"\n", p + "invalid type: string \"acme\", expected a sequence"},
      {"schema_version = 1\nterms = [{a = 1}]\n", p + "invalid type: map, expected a string"},
      {"schema_version = 1\nterms = [5]\n", p + "invalid type: integer `5`, expected a string"},
      {"schema_version = \"1\"\n", p + "invalid type: string \"1\", expected u32"},
      {"schema_version = 4294967296\n", p + "invalid value: integer `4294967296`, expected u32"},
      {"schema_version = 1\n[[exceptions]]\nterm = \"x\"\naction = \"Drop\"\n",
       p + "unknown variant `Drop`, expected one of `drop`, `whole-word`, `case-sensitive`, `owner-name-only`"},
      {"schema_version = 1\n[[exceptions]]\nterm = \"x\"\naction = \"drop\"\nwhy = \"\"\n",
       p + "unknown field `why`, expected `term` or `action`"},
      {"schema_version = 1\n[[exceptions]]\naction = \"drop\"\n", p + "missing field `term`"},
      {"schema_version = 1\n[[exceptions]]\nterm = \"x\"\n", p + "missing field `action`"},
      {"schema_version = 1\nexceptions = [[\"x\"]]\n",
       p + "invalid length 1, expected struct TermException with 2 elements"},
      {"schema_version = 1\n[exceptions]\nterm = \"x\"\n", p + "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(refusal(c.text), c.message);
  }
  EXPECT_EQ(refusal("schema_version = [").rfind(p, 0), 0u);
}

TEST(TermsFile, ReadForms) {
  auto only = parse_terms_file("schema_version = 1\n");
  ASSERT_TRUE(std::holds_alternative<TermsFile>(only));
  EXPECT_EQ(std::get<TermsFile>(only), (TermsFile{1, {}, {}}));
  auto full = parse_terms_file(
      "schema_version = 1\nterms = [\" Gizmo \", \"  \", \"gizmo\"]\n"
      "exceptions = [{term = \"a\", action = \"whole-word\"}, [\"b\", \"case-sensitive\", \"ignored\"],\n"
      "  {action = \"owner-name-only\", term = \"c\"}]\n");
  ASSERT_TRUE(std::holds_alternative<TermsFile>(full)) << std::get<std::string>(full);
  EXPECT_EQ(std::get<TermsFile>(full),
            (TermsFile{1,
                       {" Gizmo ", "  ", "gizmo"},
                       {{"a", TermAction::WholeWord}, {"b", TermAction::CaseSensitive}, {"c", TermAction::OwnerNameOnly}}}));
}

}  // namespace
}  // namespace korvel::boundary::derive
