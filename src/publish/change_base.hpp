#pragma once
// What a session's branch is published against: a base branch by name, or, for a branch cut
// from the tip of another change not yet in the trunk, that base together with the trunk and the
// commit the branch was cut from, so that only the work above that commit is published.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "error/error.hpp"
#include "workspace/session_record.hpp"

namespace korvel::publish {

struct ChangeBase {
  // Published against `base` by name.
  struct Named {
    std::string base;
    friend bool operator==(const Named&, const Named&) = default;
  };
  // Cut from `commit`, the tip of the change below, which is published into `base`; `trunk` is
  // origin's default branch that the change below lands in (never equal to `base`).
  struct Stacked {
    std::string base;
    std::string trunk;
    std::string commit;
    friend bool operator==(const Stacked&, const Stacked&) = default;
  };
  std::variant<Named, Stacked> form;

  static ChangeBase named(std::string base) { return ChangeBase{Named{std::move(base)}}; }
  // The base name of either form.
  const std::string& base_name() const;
  bool stacked() const { return std::holds_alternative<Stacked>(form); }
  friend bool operator==(const ChangeBase&, const ChangeBase&) = default;
};

// From a session record; origin's default branch is read in `checkout` (the session's
// publication checkout). Refuses a recorded stack tip that the session's clone lacks; any
// trouble reading the default branch publishes against the base by name.
Result<ChangeBase> session_change_base(const workspace::Record& record, const std::filesystem::path& checkout);

// Whether the trunk already carries the change below, up to the commit, asked in a checkout for a
// branch: (checkout, branch, trunk, commit) -> yes, no, or no answer (none).
using TrunkCarries = std::function<Result<std::optional<bool>>(const std::filesystem::path&, const std::string&,
                                                               const std::string&, const std::string&)>;
// The trunk (its remote-tracking branch when there is one, else the local branch) has the commit
// in its history, and the branch still stands on it; no answer when neither reference exists.
Result<std::optional<bool>> trunk_has_commit(const std::filesystem::path& checkout, const std::string& branch,
                                             const std::string& trunk, const std::string& commit);

struct PublicationBase {
  ChangeBase base;
  std::optional<std::string> landed;  // the commit the branch is moved off, when the change below landed
  friend bool operator==(const PublicationBase&, const PublicationBase&) = default;
};

// When a publication starts: a stacked base whose change below the trunk already carries becomes
// the trunk by name, with that commit as the landed one; anything else is kept as it is.
Result<PublicationBase> publication_change_base(const std::filesystem::path& work_checkout, const std::string& branch,
                                                const ChangeBase& base, const TrunkCarries& carries = trunk_has_commit);

}  // namespace korvel::publish
