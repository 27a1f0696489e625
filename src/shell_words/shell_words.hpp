#pragma once
// Suggested commands printed ready to paste into a POSIX shell.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::shell_words {

// The word unchanged when it is not empty and holds only ASCII letters, digits and "-_./=:+,@";
// else in single quotes, each embedded single quote written '\''.
std::string quote(std::string_view word);

// The quoted words joined by single blanks.
std::string command_line(std::initializer_list<std::string_view> words);
std::string command_line(const std::vector<std::string>& words);

}  // namespace korvel::shell_words
