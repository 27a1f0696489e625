// Fuzz target: registry.json as the home holds it, read by the program's own reader, and written
// back by its locked update: a registry the reader reads the writer reads too, and what a write
// keeps reads back as what was read.
#include <string_view>

#include "fuzz_target.hpp"
#include "scratch_home.hpp"

#include "registry/store.hpp"

KORVEL_FUZZ_TARGET(registry) {
  using namespace korvel;
  fuzz::lay_out("registry.json", input);
  auto first = registry::load();
  if (!first) return;
  // The writer reads what the reader read: a write that changes nothing goes through, and keeps
  // every identity, checkout and the rules.
  auto wrote = registry::update([](registry::Registry&) -> Result<void> { return ok(); });
  KORVEL_FUZZ_CHECK(wrote.ok());
  auto again = registry::load();
  KORVEL_FUZZ_CHECK(again.ok());
  KORVEL_FUZZ_CHECK(again->identities == first->identities);
  KORVEL_FUZZ_CHECK(again->checkouts == first->checkouts);
  KORVEL_FUZZ_CHECK(again->rules == first->rules);
}
