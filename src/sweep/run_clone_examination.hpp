#pragma once
// What a run clone holds that no origin has: the context its examination reads, and the
// examination.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "registry/document.hpp"
#include "status/summary.hpp"
#include "trailers/trailers.hpp"

namespace korvel::sweep {

struct SweepContext {
  registry::Registry registry;
  trailers::TrailerKeys trailer_keys;
  // Every event stream folded, so a merge the journal recorded speaks for a branch.
  std::vector<status::Recorded> streams{};
};

// Loads the registry, the rules (for their trailer prefix) and the event streams; any failure is
// returned as is.
Result<SweepContext> open_context();

// The names of the clone's local branches whose tip is no origin branch's tip, that hold at
// least one commit no origin remote-tracking branch reaches, and whose work neither landed nor
// reads in the base as at their tip, in name order; fails when the clone cannot be asked. With
// `ask_origin`, the clone's copies of the origin's branches are first checked against what the
// origin lists now, and fetched again when they differ: a removal needs that, a release of build
// output, which keeps the clone, does not.
Result<std::vector<std::string>> examine_run_clone(const std::filesystem::path& clone, const SweepContext& context,
                                                   bool ask_origin = true);

// The examination as the end of a publish-branch or recover run asks it, with a context of its
// own: the context's failure is returned; a clone that cannot be asked gives nothing.
Result<std::optional<std::vector<std::string>>> examine_released_run_clone(const std::filesystem::path& clone);

}  // namespace korvel::sweep
