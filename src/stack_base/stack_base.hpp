#pragma once
// Stack bases: a branch that merges a root and two or more unlanded parents so that further work
// can stand on all of them at once. The examination never lists one.

#include <string_view>

namespace korvel::stack_base {

// A component "stack-base" followed by at least two further non-empty components.
bool is_stack_base_branch(std::string_view branch);

}  // namespace korvel::stack_base
