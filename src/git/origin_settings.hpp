#pragma once
// The origin's URL settings as its configuration writes them, asked of git (native_refs reads
// the same in process where it can).

#include <filesystem>

#include "error/error.hpp"
#include "git/runner.hpp"

namespace korvel::git {

// git config --get-all remote.origin.url: every value before git's url.* rewriting, in order;
// exit code 1 when there is none.
Result<GitOutput> origin_url_values(const std::filesystem::path& dir);
// Every remote.origin.url and remote.origin.pushurl value before git's url.* rewriting, as
// `git config -z --get-regexp` writes them ("{key}\n{value}\0" each); exit code 1 when there is
// none.
Result<GitOutput> origin_url_settings(const std::filesystem::path& dir);

}  // namespace korvel::git
