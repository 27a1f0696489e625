#pragma once
// Whether a directory's references already reach every commit of a revision.

#include <filesystem>
#include <string>

namespace korvel::git {

// `git rev-list --count {commit} --not --all --` in dir: true only when git succeeds and
// counts 0; any failure (an unknown commit included) answers false.
bool count_unreachable(const std::filesystem::path& dir, const std::string& commit);

}  // namespace korvel::git
