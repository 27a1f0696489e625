/*
 * Checks the maintenance reader on one-line YAML snippets: the program and default timeout it
 * yields, and the exact error for a missing or repeated field.
 */
#include "workspaces/maintenance_yaml.hpp"

#include <gtest/gtest.h>

namespace korvel::workspaces {
namespace {

// Each text needs a top-level `v`; its value is copied out, so it outlives the parsed document.
records::YamlNode node(std::string_view text) {
  auto doc = records::parse_yaml(text);
  EXPECT_TRUE(doc.ok()) << text;
  return doc.ok() ? *doc->find("v") : records::YamlNode{};
}

TEST(MaintenanceYaml, CommandAndTimeout) {
  auto m = read_maintenance_node(node("v: {command: [make, tidy]}"));
  ASSERT_TRUE(m.ok()) << m.error().display();
  EXPECT_EQ(m->command.program, "make");
  EXPECT_EQ(m->timeout, default_maintenance_timeout());
  EXPECT_EQ(read_maintenance_node(node("v: {timeout: 5m}")).error().message, "missing field `command`");
  EXPECT_EQ(read_maintenance_node(node("v: {command: [a], command: [b]}")).error().message, "duplicate field `command`");
  EXPECT_EQ(yaml_maintenance_value(node("v: ~")).error().message, "missing field `command`");
}

}  // namespace
}  // namespace korvel::workspaces
