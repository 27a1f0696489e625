#pragma once
// Everything a retirement reads from the home directory before it looks at a repository: the
// registry, the trailer vocabulary of the rules, this host's session records and the summary
// of every journal stream. Loaded once per run; nothing in it is written back.

#include <optional>
#include <vector>

#include "error/error.hpp"
#include "registry/document.hpp"
#include "status/summary.hpp"
#include "trailers/trailers.hpp"
#include "workspace/session_record.hpp"

namespace korvel::retire {

struct RetirementContext {
  std::vector<workspace::Record> session_records;
  std::vector<status::Recorded> streams;  // in stream-name order
  trailers::TrailerKeys trailer_keys;
  registry::Registry registry;
  // The streams could not be listed whole, so events may be recorded that `streams` lacks.
  bool streams_unlisted = false;
};

// The caller's session records when given (the sessions directory is then not read), else this
// host's. The first failing load is returned unchanged; warnings about the streams are dropped.
Result<RetirementContext> open_context(std::optional<std::vector<workspace::Record>> session_records = std::nullopt);

}  // namespace korvel::retire
