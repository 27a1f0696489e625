#pragma once
// The publishing layer's answer to "what is this session's work measured against". Everything
// below publishing asks it through this one seam; the program installs publishing's answer
// at start, and without one (code below publishing, run on its own) the record and the
// session's clone give it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "workspace/session_record.hpp"

namespace korvel::workspace {

using SessionBaseState = std::function<Result<std::string>(const workspace::Record&)>;

// The base name of the session's change base: the record's change base, else its base; a stacked
// base whose cut-from commit the origin's default branch already holds collapses onto that
// branch. Fails when the record names a cut-from commit its clone does not have.
Result<std::string> session_base_state(const workspace::Record& record);

// What a record says the session's work is measured against: the base name (its change base,
// else its base) and, for a branch cut from the tip of another change, that commit as the clone
// has it with origin's default branch read in `checkout`, when that branch is another one. Fails
// when the record names a cut-from commit its clone does not have; any trouble reading the
// default branch leaves the base by name.
struct RecordedBase {
  std::string base;
  struct Stack {
    std::string trunk;
    std::string commit;
  };
  std::optional<Stack> stack;
};
Result<RecordedBase> recorded_base(const workspace::Record& record, const std::filesystem::path& checkout);

// The answer from the record and the clone alone.
Result<std::string> recorded_session_base_state(const workspace::Record& record);

// Replaces the answer for as long as it lives (the program, tests).
class SessionBaseStateOverride {
 public:
  explicit SessionBaseStateOverride(SessionBaseState answer);
  ~SessionBaseStateOverride();
  SessionBaseStateOverride(const SessionBaseStateOverride&) = delete;
  SessionBaseStateOverride& operator=(const SessionBaseStateOverride&) = delete;

 private:
  SessionBaseState previous_;
};

}  // namespace korvel::workspace
