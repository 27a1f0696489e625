#pragma once
// How a user's text appears inside a message: in double quotes (a single character in single
// quotes) with backslash escapes, so that blanks, quotes and invisible characters stay visible.

#include <string>
#include <string_view>

namespace korvel::text {

// s in double quotes: `"` and `\` are preceded by `\`; tab, carriage return, line feed and NUL
// are written \t, \r, \n and \0; other non-printable characters (controls, format characters,
// separators other than the blank, unassigned code points) as \u{hex}. Ill-formed UTF-8 reads
// as U+FFFD.
std::string quoted(std::string_view s);

// One character in single quotes, escaped as above, with `'` (not `"`) preceded by `\`.
std::string quoted_char(char32_t c);

}  // namespace korvel::text
