/*
 * Renders argument lists as POSIX shell text: both command_line overloads hand their words to
 * join, which passes each through quote.
 */
#include "shell_words/shell_words.hpp"

namespace korvel::shell_words {
namespace {

bool safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_./=:+,@").find(c) != std::string_view::npos;
}

template <class Words>
std::string join(const Words& words) {
  // An empty list gives an empty string.
  std::string out;
  bool first = true;
  for (const auto& w : words) {
    if (!first) out += ' ';
    first = false;
    out += quote(w);
  }
  return out;
}

}  // namespace

std::string quote(std::string_view word) {
  // An empty word counts as not plain and becomes '', since printed bare it would vanish as an
  // argument.
  bool plain = !word.empty();
  for (char c : word) plain = plain && safe(c);
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    // Nothing can be escaped inside single quotes, so the quote is closed and reopened: it's
    // becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string command_line(std::initializer_list<std::string_view> words) { return join(words); }
std::string command_line(const std::vector<std::string>& words) { return join(words); }

}  // namespace korvel::shell_words
