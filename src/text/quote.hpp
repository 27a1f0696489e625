#pragma once
// How a user's text appears inside a message: in double quotes (a single character in single
// quotes) with backslash escapes, so that blanks, quotes and invisible characters stay visible.

#include <string>
#include <string_view>

namespace korvel::text {

// s in double quotes: `"` and `\` are preceded by `\`; tab, carriage return, line feed and NUL
// are written \t, \r, \n and \0; other non-printable characters (controls, format characters,
// separators other than the blank, unassigned code points) and combining marks as \u{hex}. Ill-formed UTF-8 reads
// as U+FFFD.
std::string quoted(std::string_view s);

// s as it stands, except that control characters (U+0000 to U+001F, U+007F to U+009F) are
// escaped as in quoted(); no quotes are added and other bytes, ill-formed ones included, are
// kept. For texts that are printed as written (paths) but come from files nobody vetted.
std::string escaped_controls(std::string_view s);

// One character in single quotes, escaped as above, with `'` (not `"`) preceded by `\`.
std::string quoted_char(char32_t c);

}  // namespace korvel::text
