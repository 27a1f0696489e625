// Fuzz target: a pool slot's slot.json, read as the pool reads it; a record that reads is written
// back as the same text.
#include <string_view>

#include "fuzz_target.hpp"

#include "pool/slot_record.hpp"

KORVEL_FUZZ_TARGET(slot_record) {
  using namespace korvel;
  auto record = pool::parse_slot_record(input);
  if (!record) return;
  auto text = pool::slot_record_text(*record);
  if (!text) return;
  auto again = pool::parse_slot_record(*text);
  KORVEL_FUZZ_CHECK(again.ok());
  auto text_again = pool::slot_record_text(*again);
  KORVEL_FUZZ_CHECK(text_again.ok() && *text_again == *text);
}
