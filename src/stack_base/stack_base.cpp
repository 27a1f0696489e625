/*
 * Recognises a stack base by its branch name alone, split at the slashes.
 */
#include "stack_base/stack_base.hpp"

#include <vector>

namespace korvel::stack_base {

bool is_stack_base_branch(std::string_view branch) {
  std::vector<std::string_view> parts;
  // Empty parts are kept, so a trailing or doubled slash shows up as an empty part and is refused
  // below.
  std::size_t start = 0;
  for (;;) {
    auto slash = branch.find('/', start);
    parts.push_back(branch.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // x/stack-base/p/n has two parts after the match and passes; stack-base/p has one and fails.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] != "stack-base") continue;
    // Only the first such component counts.
    if (parts.size() - i - 1 < 2) return false;
    for (std::size_t j = i + 1; j < parts.size(); ++j)
      if (parts[j].empty()) return false;
    return true;
  }
  return false;
}

}  // namespace korvel::stack_base
