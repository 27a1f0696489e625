#include "workspace/opened_payload.hpp"

#include "git/runner.hpp"

namespace korvel::workspace {

using records::Value;

Value session_opened_payload(const Record& record, OpenedMark mark, bool slot_created,
                             const std::optional<BranchPrefix>& prefix, const std::optional<OpenedConflict>& conflict) {
  Value placement = Value::object();
  if (record.slot) {
    placement.set("kind", Value("slot"));
    placement.set("slot", Value(*record.slot));
    placement.set("created", Value(slot_created));
  } else {
    placement.set("kind", Value("run-root"));
  }
  Value payload = Value::object();
  payload.set("token", Value(record.token));
  payload.set("identity", Value(record.identity));
  payload.set("branch", Value(record.branch));
  payload.set("base", Value(record.base));
  payload.set("worktree", Value(git::path_text(record.worktree)));
  payload.set("clone", Value(git::path_text(record.clone)));
  payload.set("execution_checkout", Value(git::path_text(record.execution_checkout)));
  payload.set("publication_checkout", Value(git::path_text(record.publication_checkout)));
  payload.set("placement", std::move(placement));
  if (mark == OpenedMark::Continued) payload.set("continued", Value(true));
  if (mark == OpenedMark::Reused) payload.set("reused", Value(true));
  if (prefix) {
    Value p = Value::object();
    p.set("prefix", Value(prefix->prefix));
    p.set("from", Value(prefix->from));
    payload.set("branch_prefix", std::move(p));
  }
  if (conflict) {
    Value paths = Value::array();
    for (const std::string& path : conflict->paths) paths.push(Value(path));
    Value c = Value::object();
    c.set("paths", std::move(paths));
    c.set("base_commit", Value(conflict->base_commit));
    c.set("branch_tip", Value(conflict->branch_tip));
    payload.set("conflict", std::move(c));
  }
  return payload;
}

}  // namespace korvel::workspace
