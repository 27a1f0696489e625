#pragma once
// A whole message about to be printed, with the control characters it took from outside texts
// escaped as quoted() escapes them.

#include <string>
#include <string_view>

namespace korvel::text {

// escaped_controls, keeping line feeds and tabs as they are: the message's own lines are its
// layout, but no escape sequence or carriage return in it reaches the terminal.
std::string escaped_terminal_controls(std::string_view s);

}  // namespace korvel::text
