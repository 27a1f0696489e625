#include "boundary/schema.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace korvel::boundary {
namespace {

const records::Value* at(const records::Value& v, std::initializer_list<const char*> path) {
  const records::Value* p = &v;
  for (const char* k : path) {
    p = p->find(k);
    if (!p) return nullptr;
  }
  return p;
}

std::vector<std::string> keys(const records::Value* v) {
  std::vector<std::string> out;
  if (v)
    for (const auto& m : v->as_object()) out.push_back(m.key);
  return out;
}

using Keys = std::vector<std::string>;

TEST(SchemaDocument, MemberOrderOfTheRoots) {
  records::Value doc = schema_document();
  EXPECT_EQ(keys(&doc), (Keys{"schema_version", "inspect", "check"}));
  EXPECT_EQ(keys(at(doc, {"inspect", "input"})),
            (Keys{"type", "additionalProperties", "properties", "required", "description", "title", "$schema"}));
  EXPECT_EQ(keys(at(doc, {"check", "input"})),
            (Keys{"type", "additionalProperties", "properties", "required", "description", "title", "$schema", "$defs"}));
  EXPECT_EQ(keys(at(doc, {"check", "output", "$defs"})), (Keys{"Surface", "Unavailability"}));
  EXPECT_EQ(keys(at(doc, {"check", "input", "properties", "text"})), (Keys{"type", "items", "description", "default"}));
  EXPECT_EQ(keys(at(doc, {"check", "input", "properties", "scope"})), (Keys{"type", "items", "description"}));
  EXPECT_EQ(at(doc, {"check", "input", "$schema"})->as_string(), "https://json-schema.org/draft/2020-12/schema");
  const auto& forms = at(doc, {"check", "output", "oneOf"})->as_array();
  ASSERT_EQ(forms.size(), 3u);
  EXPECT_EQ(keys(forms[1].find("properties")), (Keys{"surface", "verdict"}));
  EXPECT_EQ(forms[1].find("required")->as_array().front().as_string(), "verdict");
  EXPECT_EQ(forms[0].find("additionalProperties"), nullptr);
}

TEST(SchemaDocument, CommandPrintsTheGoldenTextWithOrWithoutJson) {
  std::string golden = test_support::read_file(std::string(KORVEL_TEST_DATA_DIR) + "/boundary/schema.json");
  for (auto args : {std::vector<std::string>{KORVEL_BINARY, "boundary", "schema"},
                    std::vector<std::string>{KORVEL_BINARY, "boundary", "schema", "--json"}}) {
    auto r = test_support::run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, golden);
  }
  EXPECT_EQ(golden.rfind("{\n  \"schema_version\": 1,\n", 0), 0u);
  EXPECT_EQ(golden.substr(golden.size() - 2), "}\n");
  EXPECT_NE(golden.find("found \xE2\x80\x94 the whole"), std::string::npos);
}

}  // namespace
}  // namespace korvel::boundary
