// Fuzz target: the template syntax checker that adoption instructions from any repository reach.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_target.hpp"

#include "jinja/syntax.hpp"

KORVEL_FUZZ_TARGET(jinja) {
  std::string_view text = input;
  if (auto e = korvel::jinja::check_syntax(text)) (void)korvel::jinja::describe(*e, "fuzz");
}
