#include "records/toml.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>

namespace korvel::records {

namespace {

std::string line_of(std::string_view text, std::uint64_t line) {
  std::size_t start = 0;
  for (std::uint64_t l = 1; l < line; ++l) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  std::size_t end = text.find('\n', start);
  std::string_view s = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string TomlError::display() const {
  if (line == 0) return message;
  std::string num = std::to_string(line);
  std::string pad(num.size(), ' ');
  std::uint64_t caret = column == 0 ? 0 : column - 1;
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}\n", line, column, pad, num,
                     source_line, pad, std::string(caret, ' '), message);
}

Error toml_error_text(const TomlError& e) { return Error::InvalidInput(e.display()); }

TomlResult<toml::table> toml_parse(std::string_view text) {
  toml::parse_result r = toml::parse(text);
  if (!r) {
    const toml::parse_error& err = r.error();
    TomlError e;
    e.message = std::string(err.description());
    e.line = err.source().begin.line;
    e.column = err.source().begin.column;
    if (e.line == 0) e.line = 1;
    e.source_line = line_of(text, e.line);
    return e;
  }
  return std::move(r).table();
}

TomlError toml_error_at(std::string_view text, const toml::source_position& pos, std::string message) {
  TomlError e;
  e.message = std::move(message);
  e.line = pos.line;
  e.column = pos.column;
  if (e.line != 0) e.source_line = line_of(text, e.line);
  return e;
}

TomlError toml_error_at(std::string_view text, const toml::node& node, const JsonError& je) {
  return toml_error_at(text, node.source().begin, je.message);
}

std::vector<std::pair<std::string_view, const toml::node*>> toml_entries_in_order(const toml::table& t) {
  std::vector<std::pair<std::string_view, const toml::node*>> out;
  for (auto&& [k, v] : t) out.emplace_back(k.str(), &v);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.second->source().begin;
    const auto& pb = b.second->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return out;
}

std::string toml_found(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return found_string(*n.value<std::string_view>());
    case toml::node_type::integer: return fmt::format("integer `{}`", *n.value<std::int64_t>());
    case toml::node_type::floating_point: return found_float(*n.value<double>());
    case toml::node_type::boolean: return *n.value<bool>() ? "boolean `true`" : "boolean `false`";
    case toml::node_type::array: return "sequence";
    default: return "map";
  }
}

JsonResult<std::string> toml_value_any(const toml::node& n) {
  if (auto s = n.value<std::string>(); s && n.is_string()) return std::move(*s);
  return invalid_type(toml_found(n), "a string");
}

JsonResult<std::vector<std::string>> toml_value_any_seq(const toml::node& n) {
  const toml::array* a = n.as_array();
  if (!a) return invalid_type(toml_found(n), "a sequence");
  std::vector<std::string> out;
  for (const toml::node& e : *a) {
    auto s = toml_value_any(e);
    if (!s) return std::move(s).error();
    out.push_back(std::move(s).value());
  }
  return out;
}

JsonResult<std::uint32_t> toml_value_u32(const toml::node& n) {
  if (!n.is_integer()) return invalid_type(toml_found(n), "u32");
  std::int64_t v = *n.value<std::int64_t>();
  if (v < 0 || v > 4294967295LL) return invalid_value(toml_found(n), "u32");
  return static_cast<std::uint32_t>(v);
}

JsonResult<bool> toml_value_bool(const toml::node& n) {
  if (!n.is_boolean()) return invalid_type(toml_found(n), "a boolean");
  return *n.value<bool>();
}

JsonError toml_table_visit_text() { return invalid_type("map", "a string"); }
JsonError toml_table_visit_u32() { return invalid_type("map", "u32"); }
JsonError toml_table_visit_terms_file(std::string_view wanted) { return invalid_type("map", wanted); }

JsonResult<TomlValue> toml_value_from_any(const toml::node& n) {
  TomlValue v;
  v.line = n.source().begin.line;
  v.column = n.source().begin.column;
  switch (n.type()) {
    case toml::node_type::string:
      v.kind = TomlValue::Kind::String;
      v.text = *n.value<std::string>();
      break;
    case toml::node_type::integer:
      v.kind = TomlValue::Kind::Integer;
      v.integer = *n.value<std::int64_t>();
      break;
    case toml::node_type::floating_point:
      v.kind = TomlValue::Kind::Float;
      v.floating = *n.value<double>();
      break;
    case toml::node_type::boolean:
      v.kind = TomlValue::Kind::Boolean;
      v.boolean = *n.value<bool>();
      break;
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: {
      v.kind = TomlValue::Kind::Datetime;
      std::ostringstream os;
      n.visit([&](auto&& x) { os << x; });
      v.text = os.str();
      break;
    }
    case toml::node_type::array:
      v.kind = TomlValue::Kind::Array;
      for (const toml::node& e : *n.as_array()) {
        auto c = toml_value_from_any(e);
        if (!c) return std::move(c).error();
        v.array.push_back(std::move(c).value());
      }
      break;
    case toml::node_type::table:
      v.kind = TomlValue::Kind::Table;
      for (auto&& [k, e] : *n.as_table()) {
        auto c = toml_value_from_any(e);
        if (!c) return std::move(c).error();
        v.table.emplace(std::string(k.str()), std::move(c).value());
      }
      break;
    default:
      return json_error_from_str("unsupported TOML value");
  }
  return v;
}

}  // namespace korvel::records
