#pragma once
// The JSON answer of a comments read, also one element of a standings read with its review.

#include "host/remote_host.hpp"
#include "records/json.hpp"

namespace korvel::app {

// One compact object: change_url, comments, marker, unchanged, cost.
void write_change_comments(records::JsonWriter& w, const host::ChangeComments& comments);

}  // namespace korvel::app
