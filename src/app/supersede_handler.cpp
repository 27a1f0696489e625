// `korvel supersede`: records that another branch superseded a branch, and where it landed.

#include <fmt/format.h>

#include "app/frame.hpp"
#include "app/handlers.hpp"
#include "labels/labels.hpp"
#include "retire/supersede.hpp"

namespace korvel::app {

HandlerResult supersede(const cli::SupersedeArgs& args) {
  KORVEL_TRY_ASSIGN(LabelMap labels, labels::parse_labels(args.label));
  KORVEL_TRY(retire::supersede_command(retire::SupersedeRequest{args.repo, args.branch, args.by, args.landing,
                                                                std::move(labels)}));
  out_line(fmt::format("recorded: {} is superseded by {}, which landed at {}", args.branch, args.by, args.landing));
  return ExitByte{0};
}

}  // namespace korvel::app
