// Fuzz target: a session record file under the home's sessions, read as the session store reads
// it (by its token, and in the listing of all of them); a record that reads is written back as
// the same text.
#include <string_view>

#include "fuzz_target.hpp"
#include "scratch_home.hpp"

#include "workspace/session_record.hpp"
#include "workspace/session_store.hpp"

KORVEL_FUZZ_TARGET(session_record) {
  using namespace korvel;
  constexpr std::string_view kToken = "s-0123456789ab";
  const auto file = fuzz::lay_out("sessions/s-0123456789ab.json", input);
  (void)workspace::list_session_records();
  auto record = workspace::read_session_record(kToken);
  if (!record) return;
  auto text = workspace::session_record_text(*record);
  if (!text) return;
  auto again = workspace::decode_session_record(*text, file, kToken);
  KORVEL_FUZZ_CHECK(again.ok());
  auto text_again = workspace::session_record_text(*again);
  KORVEL_FUZZ_CHECK(text_again.ok() && *text_again == *text);
}
