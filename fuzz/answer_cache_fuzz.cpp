// Fuzz target: the records of the recovery-answer cache (an answer entry and an object-store
// listing), as a later run reads them back; what reads is written again as the same text.
#include <string_view>

#include "fuzz_target.hpp"

#include "recovery_cache/recovery_cache.hpp"

KORVEL_FUZZ_TARGET(answer_cache) {
  using namespace korvel::recovery_cache;
  if (auto entry = decode_entry(input)) {
    auto text = encode_entry(*entry);
    if (text) {
      auto again = decode_entry(*text);
      KORVEL_FUZZ_CHECK(again && *again == *entry);
    }
  }
  if (auto listing = decode_listing(input)) {
    auto text = encode_listing(*listing);
    if (text) {
      auto again = decode_listing(*text);
      KORVEL_FUZZ_CHECK(again && *again == *listing);
    }
  }
}
