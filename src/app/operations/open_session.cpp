#include "app/handler_context.hpp"
#include "branch_locate/locate_branch_copies.hpp"
#include "labels/labels.hpp"
#include "pool/acquire.hpp"
#include "registry/store.hpp"
#include "workspace/open.hpp"
#include "git/read_cache.hpp"

namespace korvel::app {

Result<SessionAnswer> ProgramOperations::open_session(const cli::SessionOpenArgs& request) const {
  // One read scope for the whole open: a question is asked of git once until something that may
  // change its answer runs (a git command that may write, a lock granted, a program that is not
  // git, a directory removed).
  git::NativeScope scope;
  KORVEL_TRY_ASSIGN(registry::Registry registry, registry::load());
  KORVEL_TRY_ASSIGN(LabelMap labels, labels::parse_labels(request.label));
  workspace::SessionOpenArgs args;
  args.repo = request.repo;
  args.branch = request.branch;
  args.branch_name = request.branch_name;
  args.branch_prefix = request.branch_prefix;
  args.base = request.base;
  args.execution_checkout = request.execution_checkout;
  args.pool = request.pool;
  args.overflow = request.overflow;
  args.labels = std::move(labels);
  args.refuse_conflicts = request.refuse_conflicts;
  const workspace::OpenServices services{pool::admit_to_pool, branch_locate::locate_branch_copies};
  KORVEL_TRY_ASSIGN(workspace::OpenedSession opened, workspace::open_session(registry, args, false, services));
  SessionAnswer answer{opened.record.token, opened.record.worktree, opened.record.branch, opened.record.base, {}};
  if (opened.conflict)
    answer.conflict = ConflictReport{opened.conflict->paths, opened.conflict->merge_head, opened.conflict->continued_tip};
  return answer;
}

}  // namespace korvel::app
