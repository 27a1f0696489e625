// Fuzz target: the JSON reader, its buffered form, the typed binding and the writer round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_target.hpp"

#include "records/bind.hpp"
#include "records/json.hpp"

namespace {
struct Probe {
  std::string name;
  std::optional<std::uint64_t> n;
  std::vector<std::string> list;
};
}  // namespace

template <>
struct korvel::records::JsonCodec<Probe> : RecordCodec<Probe> {
  static constexpr std::string_view type_name = "Probe";
  static const auto& fields() {
    static const auto f = records::fields(field("name", &Probe::name), field("n", &Probe::n),
                                          field("list", &Probe::list).defaulted());
    return f;
  }
};

KORVEL_FUZZ_TARGET(json) {
  using namespace korvel::records;
  std::string_view text = input;
  auto v = parse_json(text);
  if (v.ok()) {
    // What the writer writes must read back as the same value.
    auto again = parse_json(to_compact(*v));
    KORVEL_FUZZ_CHECK(again.ok() && *again == *v);
    auto pretty = parse_json(to_pretty(*v));
    KORVEL_FUZZ_CHECK(pretty.ok() && *pretty == *v);
    (void)describe_found(*v);
  } else {
    (void)v.error().display();
  }
  auto r = from_json_text<Probe>(text);
  if (!r.ok()) (void)json_error_from_str(r.error().display());
}
