#include "vcs/session_base_state.hpp"

#include <fmt/format.h>

#include "git/history.hpp"
#include "git/refs.hpp"
#include "shell_words/shell_words.hpp"

namespace korvel::vcs {

namespace {

SessionBaseState& current() {
  static SessionBaseState answer;
  return answer;
}

}  // namespace

Result<std::string> recorded_session_base_state(const workspace::Record& record) {
  std::string base = record.change_base.value_or(record.base);
  if (!record.stack_tip) return base;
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
  auto trunk = git::default_branch_of_origin(record.publication_checkout);
  if (!trunk.ok() || *trunk == base) return base;
  // The change below has landed once the default branch holds the commit this branch was cut from.
  auto trunk_commit = git::resolve_commit(record.clone, git::prefer_remote_tracking(record.clone, *trunk));
  if (!trunk_commit) return base;
  KORVEL_TRY_ASSIGN(bool landed, git::object_exists_and_ancestor(record.clone, *commit, *trunk_commit));
  return landed ? *trunk : base;
}

Result<std::string> session_base_state(const workspace::Record& record) {
  if (current()) return current()(record);
  return recorded_session_base_state(record);
}

SessionBaseStateOverride::SessionBaseStateOverride(SessionBaseState answer) : previous_(std::move(current())) {
  current() = std::move(answer);
}

SessionBaseStateOverride::~SessionBaseStateOverride() { current() = std::move(previous_); }

}  // namespace korvel::vcs
