/*
 * Checks a release target's name and returns it unchanged or with the reason it was refused. The
 * option reader passes its text to the same check, so a name is judged alike on the command line
 * and in a declaration.
 */
#include "declaration/target_name.hpp"

#include "text/quote.hpp"
#include "utf8/utf8.hpp"

namespace korvel::declaration {

namespace {
constexpr std::size_t kLimit = 64;
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
Checked<TargetName> refuse(std::string text) { return Checked<TargetName>(std::in_place_index<1>, std::move(text)); }
}  // namespace

Checked<TargetName> validate_target_name(std::string name) {
  if (name.empty()) return refuse("a release target's name cannot be empty");
  if (utf8::count(name) > kLimit)
    return refuse("the release target name " + text::quoted(name) + " is longer than " + std::to_string(kLimit) +
                  " characters");
  if (!ascii_alnum(name[0]))
    return refuse("the release target name " + text::quoted(name) + " must start with a letter or a digit");
  // Works on bytes: no byte of a multi-byte UTF-8 character matches, so "é" is refused even though
  // the length above counts it as one character.
  for (char c : name)
    if (!ascii_alnum(c) && c != '-' && c != '_' && c != '.')
      return refuse("the release target name " + text::quoted(name) +
                    " may hold only letters, digits, '-', '_', and '.'");
  return Checked<TargetName>(std::in_place_index<0>, std::move(name));
}

Checked<TargetName> parse_target_name_arg(const std::string& text) { return validate_target_name(text); }

}  // namespace korvel::declaration
