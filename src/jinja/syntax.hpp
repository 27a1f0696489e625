#pragma once
// A syntax checker for the Jinja template language, as a default environment reads it (no
// extensions, no line statements, `{{ }}`, `{% %}` and `{# #}` delimiters). It only parses:
// unknown variables, filters, tests and functions are fine, since they are resolved when a
// template is rendered, and nothing here ever renders.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::jinja {

struct SyntaxError {
  std::string detail;      // what is wrong, e.g. "unexpected end of template, expected 'end of print statement'"
  std::uint32_t line = 1;  // from 1
  friend bool operator==(const SyntaxError&, const SyntaxError&) = default;
};

// Nothing when the text parses as a template, else the first syntax error.
std::optional<SyntaxError> check_syntax(std::string_view text);

// "syntax error: {detail} (in {name}:{line})".
std::string describe(const SyntaxError& e, std::string_view template_name);

}  // namespace korvel::jinja
