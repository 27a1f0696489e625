// Fuzz target: the TOML bridge (parse, error block, document order, value tree).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_target.hpp"

#include "records/toml.hpp"

KORVEL_FUZZ_TARGET(toml) {
  using namespace korvel::records;
  std::string_view text = input;
  auto doc = toml_parse(text);
  if (!doc.ok()) {
    (void)doc.error().display();
    return;
  }
  for (auto& [key, node] : toml_entries_in_order(*doc)) {
    auto s = toml_value_any(*node);
    if (!s) (void)toml_error_at(text, *node, s.error()).display();
    (void)toml_value_any_seq(*node);
  }
  (void)toml_value_from_any(*doc);
}
