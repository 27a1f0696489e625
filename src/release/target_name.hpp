#pragma once
// Release target names: checked where a name is read, on the command line or in a declaration.

#include <string>
#include <variant>

namespace korvel::release {

// The name unchanged when it is a valid release target name, else the refusal text.
std::variant<std::string, std::string> validate_target_name(std::string name);
// The command-line reader of `--target`: the same check on a copy of the option's text.
std::variant<std::string, std::string> parse_target_name_arg(const std::string& text);

}  // namespace korvel::release
