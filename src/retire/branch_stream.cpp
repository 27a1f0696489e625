/*
 * Names and opens a branch's journal stream. The name is the lookup key, so changing its form
 * would lead to a different stream, and the identity's short id tells apart equal branch names of
 * different identities.
 */
#include "retire/branch_stream.hpp"

#include "ids/ids.hpp"
#include "naming/naming.hpp"

namespace korvel::retire {

std::string branch_stream_name(std::string_view identity, std::string_view branch) {
  return "branch-" + naming::path_safe_name(branch) + "-" + ids::short_id(identity);
}

Result<stream::EventStream> open_branch_stream(std::string_view identity, std::string_view branch) {
  KORVEL_TRY_ASSIGN(stream::EventStream s, stream::open(branch_stream_name(identity, branch)));
  stream::with_label(s, "identity", identity);
  return s;
}

}  // namespace korvel::retire
