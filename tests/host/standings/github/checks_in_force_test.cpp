/*
 * Pins how the required marks carried by a list of checks may refine an answer about which checks
 * a base requires. Each test passes a prior answer and an optional reading to
 * required_checks_in_force. An unreadable answer turns into none when a non-empty reading carries
 * marks and all of them say not required, while declared and none answers come back as they went
 * in.
 */
#include "host/standings/github/checks_in_force.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvel::host::standings::github {
namespace {

host::HostCheck check(std::string name, bool required) {
  host::HostCheck c;
  c.name = std::move(name);
  c.status = "completed";
  c.conclusion = "success";
  c.required = required;
  return c;
}

TEST(RequiredChecksInForce, UnreadableTurnsNoneOnlyWhenEveryCarriedMarkSaysNotRequired) {
  const std::vector<host::HostCheck> unmarked = {check("a", false), check("b", false)};
  const std::vector<host::HostCheck> one_marked = {check("a", false), check("b", true)};
  const std::vector<host::HostCheck> empty;
  struct Case {
    const char* what;
    const std::vector<host::HostCheck>* checks;  // null: no reading
    bool carries_marks;
    RequiredChecks want;
  };
  const RequiredChecks unreadable = RequiredChecks::unreadable("the rulesets could not be read");
  const Case cases[] = {
      {"no reading", nullptr, true, unreadable},
      {"no checks yet", &empty, true, unreadable},
      {"all marked not required", &unmarked, true, RequiredChecks::none()},
      {"one marked required", &one_marked, true, unreadable},
      {"marks not carried", &unmarked, false, unreadable},
  };
  for (const auto& c : cases) {
    // For the null case an empty span is built just to fill the struct; the call below passes
    // nullptr instead, which keeps "no reading" apart from "a reading with no checks".
    ChecksReading reading{c.checks ? std::span<const host::HostCheck>(*c.checks) : std::span<const host::HostCheck>(),
                          c.carries_marks};
    EXPECT_EQ(required_checks_in_force(unreadable, c.checks ? &reading : nullptr), c.want) << c.what;
  }
}

TEST(RequiredChecksInForce, DeclaredAndNoneAreNeverChangedByMarks) {
  const std::vector<host::HostCheck> marked = {check("x", true)};
  const std::vector<host::HostCheck> unmarked = {check("a", false)};
  for (const auto* checks : {&marked, &unmarked}) {
    ChecksReading reading{*checks, true};
    EXPECT_EQ(required_checks_in_force(RequiredChecks::declared({"a", "b"}), &reading),
              RequiredChecks::declared({"a", "b"}));
    EXPECT_EQ(required_checks_in_force(RequiredChecks::none(), &reading), RequiredChecks::none());
  }
}

}  // namespace
}  // namespace korvel::host::standings::github
