#pragma once
// TOML for the files a repository carries (toml++, no exceptions). Errors are shown as a block:
//
//   TOML parse error at line 1, column 5
//     |
//   1 | a = [
//     |     ^
//   invalid array
//
// Quick use:
//   auto doc = records::toml_parse(text);               // TomlResult<toml::table>
//   if (!doc) return records::toml_error_text(doc.error());
//   for (auto& [key, node] : records::toml_entries_in_order(*doc)) ...   // document order
//   auto name = records::toml_value_any(*node);          // JsonResult<std::string> ("a string")
//   if (!name) return records::toml_error_at(text, *node, name.error());   // block at the value

#include <toml++/toml.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "records/json.hpp"

namespace korvel::records {

struct TomlError {
  std::string message;
  std::uint64_t line = 0;  // from 1; 0 = no position
  std::uint64_t column = 0;
  std::string source_line;  // the offending line, without its line feed
  // The position block, or the message alone when there is no position.
  std::string display() const;
};

Error toml_error_text(const TomlError& e);

template <class T>
using TomlResult = Outcome<T, TomlError>;

TomlResult<toml::table> toml_parse(std::string_view text);

// A record-level failure (a JsonError text) placed at a node of the parsed text.
TomlError toml_error_at(std::string_view text, const toml::node& node, const JsonError& e);
TomlError toml_error_at(std::string_view text, const toml::source_position& pos, std::string message);

// The members of a table in document order (toml++ keeps tables sorted).
std::vector<std::pair<std::string_view, const toml::node*>> toml_entries_in_order(const toml::table& t);

// {found} of a TOML value: "string \"x\"", "integer `5`", "floating point `1.5`",
// "boolean `true`", "sequence", "map" (tables and date-times).
std::string toml_found(const toml::node& n);

// One text: a string gives it, any other kind "invalid type: {found}, expected a string".
JsonResult<std::string> toml_value_any(const toml::node& n);
// A list of texts read element by element.
JsonResult<std::vector<std::string>> toml_value_any_seq(const toml::node& n);
JsonResult<std::uint32_t> toml_value_u32(const toml::node& n);
JsonResult<bool> toml_value_bool(const toml::node& n);

// The refusal of a table where another shape is expected.
JsonError toml_table_visit_text();                    // expected a string
JsonError toml_table_visit_u32();                     // expected u32
JsonError toml_table_visit_terms_file(std::string_view wanted);  // expected {wanted}

// Generic TOML value tree; tables hand out their keys in ascending byte order.
struct TomlValue {
  enum class Kind { String, Integer, Float, Boolean, Datetime, Array, Table };
  Kind kind = Kind::String;
  std::string text;  // String; Datetime in its TOML spelling
  std::int64_t integer = 0;
  double floating = 0;
  bool boolean = false;
  std::vector<TomlValue> array;
  std::map<std::string, TomlValue> table;
  std::uint64_t line = 0, column = 0;  // where the value stands
};
JsonResult<TomlValue> toml_value_from_any(const toml::node& n);

}  // namespace korvel::records
