#pragma once
// The journal stream of one branch of one identity: where a retirement and a supersession of
// the branch are recorded.

#include <string>
#include <string_view>

#include "error/error.hpp"
#include "stream/stream.hpp"

namespace korvel::retire {

// "branch-{path-safe branch}-{short id of the identity key}".
std::string branch_stream_name(std::string_view identity, std::string_view branch);
// Opens that stream, labelled `identity` with the identity key.
Result<stream::EventStream> open_branch_stream(std::string_view identity, std::string_view branch);

}  // namespace korvel::retire
