#pragma once
// What a publication ends with.

#include <optional>
#include <string>
#include <variant>

#include "error/error.hpp"
#include "host/remote_host.hpp"

namespace korvel::publish {

struct NothingToPublish {
  friend bool operator==(const NothingToPublish&, const NothingToPublish&) = default;
};
struct ChangeOpened {
  // Open and able to land; a draft, which cannot land while it is one; or a draft whose checks
  // are green, kept for its user's review.
  enum class Standing { Open, Draft, KeptForReview };
  std::string url;
  Standing standing = Standing::Open;
  friend bool operator==(const ChangeOpened&, const ChangeOpened&) = default;
};
struct Landed {
  std::string commit;
  std::optional<std::string> url{};  // the change request that landed, when one did
  friend bool operator==(const Landed&, const Landed&) = default;
};
// Armed to merge itself, but its required checks had not settled; carries its own explanation.
struct MergeArmedWaiting {
  host::ChangeRequest change;
  std::string head;
  std::string explanation;
  ErrorKind kind = ErrorKind::ChecksUnsettled;
  friend bool operator==(const MergeArmedWaiting&, const MergeArmedWaiting&) = default;
};
struct ArmedNotMergedYet {
  host::ChangeRequest change;
  friend bool operator==(const ArmedNotMergedYet&, const ArmedNotMergedYet&) = default;
};
struct LeftOpen {
  host::ChangeRequest change;
  friend bool operator==(const LeftOpen&, const LeftOpen&) = default;
};

using PublicationOutcome = std::variant<NothingToPublish, ChangeOpened, Landed, MergeArmedWaiting, ArmedNotMergedYet, LeftOpen>;

}  // namespace korvel::publish
