#pragma once
// Recording that another branch superseded a branch and where that other branch landed, so that
// judging can later tell a replaced branch from one that still holds work.

#include <string>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "labels/labels.hpp"
#include "status/branch_records.hpp"

namespace korvel::retire {

struct SupersedeRequest {
  std::string repo;
  std::string branch;
  std::string by;
  std::string landing;
  LabelMap labels;
};

// Records one branch-superseded event on the branch's stream, unless the same supersession (same
// superseding branch and landing) is already recorded.
Result<void> supersede_command(const SupersedeRequest& request);

// A landing: a full commit id as typed, or an http(s) URL as the URL parser writes it.
using Landing = records::fold::SupersessionLanding;
// None when the text is neither.
std::optional<Landing> parse_landing(std::string_view text);
std::string landing_text(const Landing& landing);

bool is_recorded_supersession(const std::vector<status::Supersession>& recorded, std::string_view by,
                              const Landing& landing);

}  // namespace korvel::retire
