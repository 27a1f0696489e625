#pragma once
// What a release probe says of one target: released with a version, no release, or no answer
// and why. The release verbs write it out.

#include <string>
#include <variant>

namespace korvel::probe {

struct Released {
  std::string version;
};
struct NoRelease {};
struct NotAnswered {
  std::string reason;
};
// "released" with its version, "no-release", or "not-answered" with why.
using ReleaseAnswer = std::variant<Released, NoRelease, NotAnswered>;

}  // namespace korvel::probe
