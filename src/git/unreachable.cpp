#include "git/unreachable.hpp"

#include "git/git_text.hpp"
#include "git/refs.hpp"
#include "git/runner.hpp"

namespace korvel::git {

bool count_unreachable(const std::filesystem::path& dir, const std::string& commit) {
  if (looks_like_option(commit)) return false;
  auto out = run_git({"rev-list", "--count", commit, "--not", "--all", "--"}, dir);
  return out.ok() && out->code == 0 && out->out_valid && trimmed_text(out->out) == "0";
}

}  // namespace korvel::git
