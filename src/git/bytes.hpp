#pragma once
// git's standard output as the bytes it printed. Reference names, paths and commit messages are
// bytes to git; a reader that must see them all asks here instead of taking an empty text.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git/runner.hpp"

namespace korvel::git {

// As run_git, except that `out` holds what git printed even when it is not valid UTF-8
// (`out_valid` still says which it was).
Result<GitOutput> run_git_bytes(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& dir = {},
                                const EnvPairs& env = {});
// The same, with a non-zero exit made "git {args} failed (exit {code}): {detail}".
Result<GitOutput> run_git_bytes_checked(const std::vector<std::string>& args,
                                        const std::optional<std::filesystem::path>& dir = {}, const EnvPairs& env = {});

// Text for people: valid UTF-8 as it is, every byte that is not part of it as \xNN.
std::string escaped_bytes(std::string_view bytes);

}  // namespace korvel::git
