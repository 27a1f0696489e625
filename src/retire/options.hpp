#pragma once
// What judging and retiring are told about a run (`RetirementOptions`) and what one branch's
// retirement did or would do (`RetirementReport`), with the words both are written in.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/remote_host.hpp"
#include "records/json.hpp"
#include "retire/retirement_vocabulary.hpp"

namespace korvel::retire {

// Where verdict files are read and written, and the verdicts of this run that could not be.
struct VerdictDirectory {
  std::filesystem::path path;
  std::vector<std::string> unrecorded;  // "{branch} of {identity}: {error}"
};

// A branch kept whatever its evidence says.
struct Exclusion {
  std::string identity;
  std::string branch;
  friend bool operator==(const Exclusion&, const Exclusion&) = default;
};

struct RetirementOptions {
  // Absent: the host is never asked about change requests.
  const host::HostFactory* host_factory = nullptr;
  std::vector<Exclusion> exclusions;
  // Absent: every verdict is derived afresh, and no verdict file is read, written or removed.
  VerdictDirectory* verdict_directory = nullptr;
  bool may_fetch = false;
  bool record_reported_landing = false;
  bool ask_origin_before_deleting = false;
  bool discard_worktree_state = false;
};

// Everything off: the examination and the holdings view only judge.
inline RetirementOptions judging_only_options() { return RetirementOptions{}; }

enum class RetirementOutcome { Retired, WouldRetire, AlreadyRetired, Kept, Incomplete };
enum class VerdictDerivation { Derived, Reused };

std::string_view outcome_word(RetirementOutcome outcome);
std::string_view derivation_word(VerdictDerivation derivation);

struct RetirementReport {
  AnyRetirement verdict;
  std::vector<BranchHolder> deleted;
  std::vector<FailedHolder> failed;
  std::vector<std::string> slots_returned;
  std::vector<std::string> run_roots_removed;
  std::vector<std::string> sessions_closed;
  // What a removal took out of use and could not all delete; a re-run finds nothing to retire there.
  std::vector<std::string> left_behind;
  VerdictDerivation derivation = VerdictDerivation::Derived;
  RetirementOutcome outcome = RetirementOutcome::Kept;
  std::string why;  // for a kept branch: what the reason word alone does not explain (prose only)
  friend bool operator==(const RetirementReport&, const RetirementReport&) = default;
};

}  // namespace korvel::retire
