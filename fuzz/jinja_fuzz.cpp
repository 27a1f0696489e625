// Fuzz target: the template syntax checker that adoption instructions from any repository reach.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jinja/syntax.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto e = korvel::jinja::check_syntax(text)) (void)korvel::jinja::describe(*e, "fuzz");
  return 0;
}
