#pragma once
// The repository library's error in the words the boundary records privately.

#include <string>

namespace korvel::boundary {

// The last libgit2 error: its message, then "; class={class}; code={code}" when it has them.
std::string git_error_text(int code);

}  // namespace korvel::boundary
