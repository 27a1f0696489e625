// Fuzz target: the YAML reader (aliases, depth, scalars) and the record helpers on its nodes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_target.hpp"

#include "records/yaml.hpp"

namespace {
void walk(const korvel::records::YamlNode& n, int budget) {
  using namespace korvel::records;
  if (budget <= 0) return;
  (void)yaml_found(n);
  (void)yaml_read_u64(n);
  (void)yaml_read_f64(n);
  for (const auto& i : n.items) walk(i, budget - 1);
  for (const auto& e : n.entries) {
    walk(e.key, budget - 1);
    walk(e.value, budget - 1);
  }
}
}  // namespace

KORVEL_FUZZ_TARGET(yaml) {
  using namespace korvel::records;
  std::string_view text = input;
  auto doc = parse_yaml(text);
  if (!doc.ok()) {
    (void)doc.error().display();
    return;
  }
  walk(*doc, 64);
  YamlRecordSpec spec{"struct Probe", {"a", "b"}, true, {"a"}};
  (void)read_mapping(*doc, spec, [](std::size_t, const YamlNode& v) -> YamlStatus {
    auto s = yaml_read_string(v);
    if (!s) return std::move(s).error();
    return {};
  });
}
