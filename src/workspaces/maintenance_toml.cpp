#include "workspaces/maintenance_toml.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "registry/unicode_text.hpp"

namespace korvel::workspaces {

std::string toml_found(const toml::node& node) {
  if (auto s = node.as_string()) return "string " + registry::quote_escaped(s->get());
  if (auto i = node.as_integer()) return fmt::format("integer `{}`", i->get());
  if (auto f = node.as_floating_point()) {
    double d = f->get();
    std::string text = fmt::format("{}", d);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return fmt::format("floating point `{}`", text);
  }
  if (auto b = node.as_boolean()) return fmt::format("boolean `{}`", b->get() ? "true" : "false");
  if (node.is_array()) return "sequence";
  if (node.is_table()) return "map";
  return "a datetime";
}

Error toml_invalid_type(const toml::node& node, std::string_view expected) {
  return Error::InvalidInput(fmt::format("invalid type: {}, expected {}", toml_found(node), expected));
}

Result<Span> span_from_toml(const toml::node& node) {
  auto s = node.as_string();
  if (!s) return toml_invalid_type(node, "a string");
  return parse_span(s->get());
}

Result<MaintenanceCommand> command_from_toml(const toml::node& node) {
  auto array = node.as_array();
  if (!array) return toml_invalid_type(node, "a sequence");
  std::vector<std::string> list;
  for (const toml::node& element : *array) {
    auto s = element.as_string();
    if (!s) return toml_invalid_type(element, "a string");
    list.push_back(s->get());
  }
  return command_from_list(list);
}

std::vector<std::pair<std::string, const toml::node*>> entries_in_document_order(const toml::table& table) {
  std::vector<std::pair<std::string, const toml::node*>> entries;
  for (const auto& [key, node] : table) entries.emplace_back(std::string(key.str()), &node);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& sa = a.second->source().begin;
    const auto& sb = b.second->source().begin;
    return sa.line != sb.line ? sa.line < sb.line : sa.column < sb.column;
  });
  return entries;
}

Result<Maintenance> read_maintenance_toml(const toml::node& node) {
  auto table = node.as_table();
  if (!table) return toml_invalid_type(node, "struct Maintenance");
  std::optional<MaintenanceCommand> command;
  std::optional<Span> timeout;
  for (const auto& [key, value] : entries_in_document_order(*table)) {
    if (key == "command") {
      if (command) return Error::InvalidInput("duplicate field `command`");
      KORVEL_TRY_ASSIGN(command, command_from_toml(*value));
    } else if (key == "timeout") {
      if (timeout) return Error::InvalidInput("duplicate field `timeout`");
      KORVEL_TRY_ASSIGN(timeout, span_from_toml(*value));
    }
  }
  if (!command) return Error::InvalidInput("missing field `command`");
  return Maintenance{std::move(*command), timeout.value_or(default_maintenance_timeout())};
}

}  // namespace korvel::workspaces
