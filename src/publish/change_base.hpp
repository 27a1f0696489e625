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

// Whether `base` (its remote-tracking branch when there is one, else the local branch) carries,
// by content, the changes of `commit` that `branch` was stacked on, when the base does not hold
// that commit in its history: the change below landed by a squash or a rebase. False when the
// base is missing, when the branch no longer stands on the commit, and when the base's history
// holds it.
Result<bool> base_contains_commit(const std::filesystem::path& dir, const std::string& branch,
                                  const std::string& base, const std::string& commit);

// Whether `base` already carries the change below, up to `commit`, in its history or by content
// (`base_contains_commit`), while `branch` still stands on that commit; false when the base is
// missing. What both a stacked publication and the branch read-out move a branch off.
Result<bool> base_carries_change_below(const std::filesystem::path& dir, const std::string& branch,
                                       const std::string& base, const std::string& commit);

// The question as a publication asks it: (checkout, branch, trunk, commit) -> carried.
using TrunkCarries = std::function<Result<bool>(const std::filesystem::path&, const std::string&,
                                                const std::string&, const std::string&)>;

struct PublicationBase {
  ChangeBase base;
  std::optional<std::string> landed;  // the commit the branch is moved off, when the change below landed
  friend bool operator==(const PublicationBase&, const PublicationBase&) = default;
};

// When a publication starts: a stacked base whose change below the trunk already carries becomes
// the trunk by name, with that commit as the landed one; anything else is kept as it is.
Result<PublicationBase> publication_change_base(const std::filesystem::path& work_checkout, const std::string& branch,
                                                const ChangeBase& base,
                                                const TrunkCarries& carries = base_carries_change_below);

}  // namespace korvel::publish
