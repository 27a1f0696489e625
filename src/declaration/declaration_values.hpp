#pragma once
// The value checks of a repository's release declaration: one line of prose, and a path
// relative to the repository root.

#include <string>
#include <string_view>

#include "declaration/target_name.hpp"

namespace korvel::declaration {

// Not blank, at most 400 characters, no control character; held with its white space.
using DeclarationProse = std::string;
// Not empty, not absolute ("/", a backslash, a drive), no ".." component; held as written.
using DeclarationPath = std::string;

// Not empty, an ASCII letter or digit first, then ASCII letters, digits, "-", "." and "_".
bool is_identifier(std::string_view text);

declaration::Checked<DeclarationProse> validate_prose(std::string text);
declaration::Checked<DeclarationPath> validate_path(std::string path);

}  // namespace korvel::declaration
