#include "app/handler_context.hpp"

namespace korvel::app {

void write_conflict_report(records::JsonWriter& writer, const ConflictReport& conflict) {
  writer.begin_object();
  writer.key("paths");
  writer.begin_array();
  for (const auto& path : conflict.paths) writer.string(path);
  writer.end_array();
  writer.key("base_commit");
  writer.string(conflict.base_commit);
  writer.key("branch_tip");
  writer.string(conflict.branch_tip);
  writer.end_object();
}

records::JsonResult<std::string> session_answer_json(const SessionAnswer& answer) {
  records::JsonWriter writer(records::JsonWriter::Style::Compact);
  writer.begin_object();
  writer.key("token");
  writer.string(answer.token);
  writer.key("worktree");
  KORVEL_JTRY(writer.path_string(answer.worktree.native()));
  writer.key("branch");
  writer.string(answer.branch);
  writer.key("base");
  writer.string(answer.base);
  if (answer.conflict) {
    writer.key("conflict");
    write_conflict_report(writer, *answer.conflict);
  }
  writer.end_object();
  return std::move(writer).finish();
}

}  // namespace korvel::app
