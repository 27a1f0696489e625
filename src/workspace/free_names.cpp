#include "workspace/free_names.hpp"

#include <set>

#include <fmt/format.h>

#include "git/refs.hpp"
#include "git/runner.hpp"
#include "git/verbs.hpp"
#include "native_refs/native_refs.hpp"
#include "text/quote.hpp"
#include "workspace/places.hpp"

namespace korvel::workspace {

namespace fs = std::filesystem;

namespace {

Result<void> add_origin_branches(const fs::path& execution_checkout, std::set<std::string>& taken) {
  if (auto refs = native_refs::origin_remote_refs(execution_checkout)) {
    for (const auto& [name, tip] : *refs) taken.insert(name);
    return ok();
  }
  KORVEL_TRY_ASSIGN(git::GitOutput out, git::origin_branch_names_checked(execution_checkout));
  // Names that are not text would be lost from the taken set.
  if (!out.out_valid)
    return Error::InvalidInput(fmt::format("git for-each-ref in {} listed origin branch names that are not valid text",
                                           git::path_text(execution_checkout)));
  std::string_view rest = out.out;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty()) taken.insert(std::string(line));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return ok();
}

}  // namespace

Result<locks::LockGuard> lock_branch_names(std::string_view identity_key) {
  return locks::acquire("branch-names:" + std::string(identity_key));
}

Result<std::string> free_branch_name(const registry::Registry& registry, const registry::ResolvedRepository& resolved,
                                     const fs::path& execution_checkout, std::string_view asked,
                                     const std::string& composed) {
  KORVEL_TRY_ASSIGN(std::vector<fs::path> places, identity_checkouts(registry, resolved));
  std::set<std::string> taken;
  for (const fs::path& place : places) {
    if (!git::is_work_tree(place)) continue;
    auto names = git::local_branch_names(place);
    if (!names.ok()) continue;  // one unreadable place adds nothing
    taken.insert(names->begin(), names->end());
  }
  KORVEL_TRY(add_origin_branches(execution_checkout, taken));
  for (unsigned n = 1; n <= kLastBranchNumber; ++n) {
    std::string candidate = n == 1 ? composed : fmt::format("{}-{}", composed, n);
    if (taken.count(candidate)) continue;
    git::CheckedBranchName checked = git::checked_branch_name(candidate);
    if (!checked.ok) return Error::InvalidInput(checked.text + ": it is not a valid branch name");
    return candidate;
  }
  return Error::InvalidInput(fmt::format(
      "the branch name {} is taken, and so is every name from {}-2 to {}-{}: {} has a thousand branches of that name "
      "already. Propose a name that says which piece of work this is",
      text::quoted(asked), composed, composed, kLastBranchNumber, resolved.identity));
}

}  // namespace korvel::workspace
