#include "publish/change_base.hpp"

#include <fmt/format.h>

#include "git/history.hpp"
#include "git/refs.hpp"
#include "git/runner.hpp"
#include "shell_words/shell_words.hpp"

namespace korvel::publish {

namespace fs = std::filesystem;

const std::string& ChangeBase::base_name() const {
  return std::visit([](const auto& f) -> const std::string& { return f.base; }, form);
}

Result<ChangeBase> session_change_base(const workspace::Record& record, const fs::path& checkout) {
  std::string base = record.change_base.value_or(record.base);
  if (!record.stack_tip) return ChangeBase::named(std::move(base));
  auto commit = git::resolve_commit(record.clone, *record.stack_tip);
  if (!commit) {
    std::string command = shell_words::command_line(
        {"korvel", "publish-branch", record.branch, "--repo", git::path_text(record.publication_checkout)});
    return Error::InvalidInput(fmt::format(
        "the record for session {} names {} as the commit branch {} was cut from, and the clone at {} does not have "
        "it, so nothing can tell which of that branch's commits belong to the change below it. The branch is whole — "
        "publish it by name with `{}`, which reads the stack off the branch instead",
        record.token, *record.stack_tip, record.branch, git::path_text(record.clone), command));
  }
  auto trunk = git::default_branch_of_origin(checkout);
  if (!trunk.ok() || trunk->empty() || *trunk == base) return ChangeBase::named(std::move(base));
  return ChangeBase{ChangeBase::Stacked{std::move(base), std::move(*trunk), std::move(*commit)}};
}

Result<std::optional<bool>> trunk_has_commit(const fs::path& checkout, const std::string& branch,
                                             const std::string& trunk, const std::string& commit) {
  std::string name = git::prefer_remote_tracking(checkout, trunk);
  std::string ref = name == trunk ? "refs/heads/" + trunk : "refs/remotes/" + name;
  if (!git::ref_exists(checkout, ref)) return std::optional<bool>{};
  KORVEL_TRY_ASSIGN(bool on_branch, git::object_exists_and_ancestor(checkout, commit, branch));
  if (!on_branch) return std::optional<bool>(false);
  KORVEL_TRY_ASSIGN(bool carried, git::object_exists_and_ancestor(checkout, commit, ref));
  return std::optional<bool>(carried);
}

Result<PublicationBase> publication_change_base(const fs::path& work_checkout, const std::string& branch,
                                                const ChangeBase& base, const TrunkCarries& carries) {
  const auto* stacked = std::get_if<ChangeBase::Stacked>(&base.form);
  if (!stacked) return PublicationBase{base, std::nullopt};
  KORVEL_TRY_ASSIGN(std::optional<bool> landed, carries(work_checkout, branch, stacked->trunk, stacked->commit));
  if (landed && *landed) return PublicationBase{ChangeBase::named(stacked->trunk), stacked->commit};
  return PublicationBase{base, std::nullopt};
}

}  // namespace korvel::publish
