#include "host/standings/github/checks_in_force.hpp"

#include <algorithm>

namespace korvel::host::standings::github {

RequiredChecks required_checks_in_force(const RequiredChecks& declared, const ChecksReading* reading) {
  if (!reading || declared.state != RequiredChecks::State::Unreadable) return declared;
  const bool none_marked = reading->carries_marks && !reading->checks.empty() &&
                           std::none_of(reading->checks.begin(), reading->checks.end(),
                                        [](const host::HostCheck& c) { return c.required; });
  return none_marked ? RequiredChecks::none() : declared;
}

}  // namespace korvel::host::standings::github
