// Fuzz target: the TOML bridge (parse, error block, document order, value tree).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records/toml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel::records;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = toml_parse(text);
  if (!doc.ok()) {
    (void)doc.error().display();
    return 0;
  }
  for (auto& [key, node] : toml_entries_in_order(*doc)) {
    auto s = toml_value_any(*node);
    if (!s) (void)toml_error_at(text, *node, s.error()).display();
    (void)toml_value_any_seq(*node);
  }
  (void)toml_value_from_any(*doc);
  return 0;
}
