#include "sweep/run_clone.hpp"

#include "git/refs.hpp"
#include "policy/rules.hpp"
#include "registry/store.hpp"

namespace korvel::sweep {

Result<SweepContext> open_context() {
  KORVEL_TRY_ASSIGN(registry::Registry reg, registry::load());
  KORVEL_TRY_ASSIGN(policy::LoadedRules rules, policy::load_rules(reg));
  auto keys = rules.rules.trailer_prefix ? trailers::TrailerKeys::from_prefix(*rules.rules.trailer_prefix)
                                         : trailers::TrailerKeys::defaults();
  return SweepContext{std::move(reg), std::move(keys)};
}

Result<std::vector<std::string>> examine_run_clone(const std::filesystem::path& clone, const SweepContext&) {
  // A clone whose origin's default branch cannot be told has no base to hold its work against.
  KORVEL_TRY(git::default_branch_of_origin(clone));
  KORVEL_TRY_ASSIGN(auto tips, git::unpushed_branches(clone));
  std::vector<std::string> names;
  names.reserve(tips.size());
  for (auto& t : tips) names.push_back(std::move(t.name));
  return names;
}

}  // namespace korvel::sweep
