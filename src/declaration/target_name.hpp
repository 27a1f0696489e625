#pragma once
// Release target names: checked where a name is read, on the command line or in a declaration.

#include <string>
#include <variant>

namespace korvel::declaration {

// A checked value (index 0) or the refusal message of its check (index 1).
template <class T>
using Checked = std::variant<T, std::string>;

template <class T>
bool refused(const Checked<T>& c) {
  return c.index() == 1;
}

// A release target's short name: 1 to 64 characters, ASCII letters, digits, "-", "_" and ".",
// starting with a letter or a digit.
using TargetName = std::string;

// The name unchanged when it is a valid release target name, else the refusal text.
Checked<TargetName> validate_target_name(std::string name);
// The command-line reader of `--target`: the same check on a copy of the option's text.
Checked<TargetName> parse_target_name_arg(const std::string& text);

}  // namespace korvel::declaration
