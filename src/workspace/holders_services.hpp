#pragma once
// What the holdings test asks of retirement (the census of an identity and the judgment of a
// branch) and of the status fold (the journal's summaries and the newest recorded copy of a
// branch). Those subsystems answer through this interface; their results stay opaque here.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "records/types.hpp"

namespace korvel::workspace {

struct HoldersContext;

// What an identity holds on this host, as the retirement census found it.
class Census {
 public:
  virtual ~Census() = default;
};

// This host's journal streams as the status fold summarises them.
class StreamSummaries {
 public:
  virtual ~StreamSummaries() = default;
};

// One copy of a branch: where it is held and at which commit.
struct BranchCopy {
  std::string place;  // a holder's path, or "origin"
  std::string tip;
  friend bool operator==(const BranchCopy&, const BranchCopy&) = default;
};

using records::KeepReason;
using records::RetirementClass;

struct BranchJudgment {
  RetirementClass retirement_class = RetirementClass::Keep;
  std::optional<KeepReason> reason;  // present with keep
};

// The judge answered before judging; only its flag is read here.
struct EarlyAnswer {
  bool flag = true;
};

using JudgeAnswer = std::variant<BranchJudgment, EarlyAnswer>;

class HoldingsServices {
 public:
  virtual ~HoldingsServices() = default;
  // This host's stream summaries; nullptr when none are known.
  virtual Result<std::shared_ptr<const StreamSummaries>> read_event_streams() const = 0;
  virtual Result<std::shared_ptr<const Census>> take_census(std::string_view identity,
                                                            const HoldersContext& context) const = 0;
  virtual std::vector<BranchCopy> branch_copies(const Census& census, std::string_view branch) const = 0;
  // The newest copy of the branch recorded in the streams that can speak of it (the session's own
  // stream and the branch's publish-branch, recover and preserve streams).
  virtual std::optional<BranchCopy> newest_branch_record(const StreamSummaries* summaries, std::string_view token,
                                                         std::string_view branch) const = 0;
  // Whether the journal records the branch's retirement: once retired and gone everywhere, the
  // branch is no hold on a session.
  virtual bool retirement_recorded(const StreamSummaries* summaries, std::string_view identity,
                                   std::string_view branch) const = 0;
  virtual Result<JudgeAnswer> judge_branch(const Census& census, std::string_view branch,
                                           const std::vector<BranchCopy>& copies) const = 0;
};

}  // namespace korvel::workspace
