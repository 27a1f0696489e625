/*
 * Works out the base name of a session, through an installed answer if there is one and otherwise
 * from the record and its clone. In the second case recorded_base reads the recorded facts, and
 * recorded_session_base_state then decides whether a stacked base has given way to the default
 * branch.
 */
#include "workspace/session_base_state.hpp"

#include <fmt/format.h>

#include "git/history.hpp"
#include "git/refs.hpp"
#include "shell_words/shell_words.hpp"

namespace korvel::workspace {

namespace {

// One answer for the whole process, not one per thread; it starts empty, which session_base_state
// tests before calling it.
SessionBaseState& current() {
  static SessionBaseState answer;
  return answer;
}

}  // namespace

Result<RecordedBase> recorded_base(const workspace::Record& record, const std::filesystem::path& checkout) {
  RecordedBase recorded{record.change_base.value_or(record.base), std::nullopt};
  if (!record.stack_tip) return recorded;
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
  // A stack is reported only when the default branch is known and differs from the base, since
  // otherwise there is nothing to collapse onto.
  if (!trunk.ok() || trunk->empty() || *trunk == recorded.base) return recorded;
  recorded.stack = RecordedBase::Stack{std::move(*trunk), std::move(*commit)};
  return recorded;
}

Result<std::string> recorded_session_base_state(const workspace::Record& record) {
  KORVEL_TRY_ASSIGN(RecordedBase recorded, recorded_base(record, record.publication_checkout));
  if (!recorded.stack) return recorded.base;
  // The change below has landed once the default branch holds the commit this branch was cut from.
  const auto& [trunk, commit] = *recorded.stack;
  auto trunk_commit = git::resolve_commit(record.clone, git::remote_tracking_ref(record.clone, trunk));
  if (!trunk_commit) return recorded.base;
  KORVEL_TRY_ASSIGN(bool landed, git::object_exists_and_ancestor(record.clone, commit, *trunk_commit));
  // With base "feature-a" and trunk "main", the answer is "main" once main's commit descends from
  // or equals the cut-from commit, and "feature-a" until then.
  return landed ? trunk : recorded.base;
}

Result<std::string> session_base_state(const workspace::Record& record) {
  if (current()) return current()(record);
  return recorded_session_base_state(record);
}

SessionBaseStateOverride::SessionBaseStateOverride(SessionBaseState answer) : previous_(std::move(current())) {
  current() = std::move(answer);
}

// Puts back what was installed at construction, so nested overrides must end in reverse order of
// their creation.
SessionBaseStateOverride::~SessionBaseStateOverride() { current() = std::move(previous_); }

}  // namespace korvel::workspace
