#include "git/child.hpp"

#include <cerrno>
#include <string_view>

#include "locks/locks.hpp"
#include "processes/processes.hpp"

namespace korvel::git::child {

namespace {

// A reader's failure note without its "(os error N)" suffix: the callers add their own wording.
std::string bare_reason(std::string note) {
  auto at = note.rfind(" (os error ");
  if (at != std::string::npos && !note.empty() && note.back() == ')') note.erase(at);
  return note;
}

void take_problem(std::optional<std::string>& failure, std::vector<std::string>& problem) {
  if (failure) problem.push_back(bare_reason(std::move(*failure)));
}

}  // namespace

std::string seconds_text(std::chrono::nanoseconds limit) {
  return locks::format_seconds(static_cast<double>(limit.count()) / 1e9);
}

Outcome run(const Spec& spec) {
  Outcome result;
  platform::ProcessSpec p;
  p.argv.reserve(spec.args.size() + 1);
  p.argv.push_back(spec.program);
  p.argv.insert(p.argv.end(), spec.args.begin(), spec.args.end());
  p.cwd = spec.dir;
  p.own_process_group = spec.own_process_group;
  p.contain_descendants = spec.contain_descendants;
  // Removals first, then the settings in order (a later setting of one name wins).
  for (const auto& name : spec.unset) p.env_overrides[name] = std::nullopt;
  for (const auto& [name, value] : spec.set) p.env_overrides[name] = value;

  // A limit beyond any real wait is no limit (and keeps the deadline arithmetic in range).
  std::optional<std::chrono::milliseconds> timeout;
  if (spec.limit < std::chrono::hours(24 * 365 * 100)) timeout = std::chrono::ceil<std::chrono::milliseconds>(spec.limit);

  const auto start = std::chrono::steady_clock::now();
  int start_errno = 0;
  auto ran = processes::run(p, timeout, spec.keep, &start_errno);
  if (!ran) {
    result.err_no = start_errno;
    return result;
  }
  if (ran->timed_out) {
    result.fail = Fail::TimedOut;
    result.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
  }
  if (ran->stdout_overflowed || ran->stderr_overflowed) {
    result.fail = Fail::Overflow;
    result.on_stdout = ran->stdout_overflowed;
    return result;
  }
  const processes::ChildExit& exit = ran->exit;
  // The platform layer reports a child it could not reap as having exited with -1.
  if (exit == processes::ChildExit::exited(-1)) {
    result.fail = Fail::Collect;
    result.err_no = ECHILD;
    return result;
  }
  Finished f;
  f.out = std::move(ran->stdout_bytes);
  f.err = std::move(ran->stderr_bytes);
  take_problem(ran->stdout_failure, f.out_problem);
  take_problem(ran->stderr_failure, f.err_problem);
  f.code = exit.form == processes::ChildExit::Form::Exited ? exit.value : 128 + exit.value;
  result.done = std::move(f);
  return result;
}

}  // namespace korvel::git::child
