#include "publish/change_base.hpp"

#include "git/history.hpp"
#include "git/refs.hpp"
#include "git/runner.hpp"
#include "workspace/session_base_state.hpp"

namespace korvel::publish {

namespace fs = std::filesystem;

const std::string& ChangeBase::base_name() const {
  return std::visit([](const auto& f) -> const std::string& { return f.base; }, form);
}

Result<ChangeBase> session_change_base(const workspace::Record& record, const fs::path& checkout) {
  KORVEL_TRY_ASSIGN(workspace::RecordedBase recorded, workspace::recorded_base(record, checkout));
  if (!recorded.stack) return ChangeBase::named(std::move(recorded.base));
  return ChangeBase{ChangeBase::Stacked{std::move(recorded.base), std::move(recorded.stack->trunk),
                                        std::move(recorded.stack->commit)}};
}

namespace {

enum class Carried { No, InHistory, ByContent };

Result<Carried> base_carries(const fs::path& dir, const std::string& branch, const std::string& base,
                             const std::string& commit) {
  const std::string ref = git::remote_tracking_ref(dir, base);
  if (!git::ref_exists(dir, ref)) return Carried::No;
  const git::RepoPair repo(dir);
  KORVEL_TRY_ASSIGN(bool on_branch, git::is_ancestor(repo, commit, branch));
  if (!on_branch) return Carried::No;
  KORVEL_TRY_ASSIGN(bool in_history, git::is_ancestor(repo, commit, ref));
  if (in_history) return Carried::InHistory;
  KORVEL_TRY_ASSIGN(std::optional<std::string> fork, git::merge_base(repo, ref, commit));
  if (!fork) return Carried::No;
  KORVEL_TRY_ASSIGN(bool same, git::carries_changes(repo, ref, *fork, commit));
  return same ? Carried::ByContent : Carried::No;
}

}  // namespace

Result<bool> base_contains_commit(const fs::path& dir, const std::string& branch, const std::string& base,
                                  const std::string& commit) {
  KORVEL_TRY_ASSIGN(Carried carried, base_carries(dir, branch, base, commit));
  return carried == Carried::ByContent;
}

Result<bool> base_carries_change_below(const fs::path& dir, const std::string& branch, const std::string& base,
                                       const std::string& commit) {
  KORVEL_TRY_ASSIGN(Carried carried, base_carries(dir, branch, base, commit));
  return carried != Carried::No;
}

Result<PublicationBase> publication_change_base(const fs::path& work_checkout, const std::string& branch,
                                                const ChangeBase& base, const TrunkCarries& carries) {
  const auto* stacked = std::get_if<ChangeBase::Stacked>(&base.form);
  if (!stacked) return PublicationBase{base, std::nullopt};
  KORVEL_TRY_ASSIGN(bool landed, carries(work_checkout, branch, stacked->trunk, stacked->commit));
  if (landed) return PublicationBase{ChangeBase::named(stacked->trunk), stacked->commit};
  return PublicationBase{base, std::nullopt};
}

}  // namespace korvel::publish
