#pragma once
// File-name-safe forms of branch and identity names.

#include <string>
#include <string_view>

namespace korvel::naming {

// "/" becomes "-"; when the result holds only ASCII letters, digits, ".", "_" and "-" it is the
// answer (the empty name gives the empty text), else the short id of the name as given. An answer
// longer than 200 bytes keeps its first 187, then "-" and the short id of the name as given.
std::string path_safe_name(std::string_view name);

}  // namespace korvel::naming
