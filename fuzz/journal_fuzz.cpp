// Fuzz target: a journal stream file under the home's streams, read as `events` and the readers'
// stream fold read it, then appended to, which heals a torn last line first: an append keeps
// every complete line the stream held and leaves it ending in a complete line.
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.hpp"
#include "scratch_home.hpp"

#include "journal/bus.hpp"
#include "status/streams.hpp"
#include "stream/reader.hpp"
#include "stream/stream.hpp"

KORVEL_FUZZ_TARGET(journal) {
  using namespace korvel;
  fuzz::clear("streams");
  const auto file = fuzz::lay_out("streams/s-0123456789ab.ndjson", input);
  if (auto reader = stream::open_event_reader("s-0123456789ab", std::nullopt)) (void)stream::read_events(*reader);
  std::vector<std::string> warnings;
  (void)status::read_event_streams(warnings);

  auto handle = stream::open("s-0123456789ab");
  if (!handle) return;
  auto appended = journal::record_event(handle->bus, journal::EventKind::SessionOpened, std::nullopt,
                                        records::Value::object(), {});
  if (!std::holds_alternative<journal::Envelope>(appended)) return;
  std::ifstream in(file, std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t complete = input.rfind('\n') == std::string_view::npos ? 0 : input.rfind('\n') + 1;
  KORVEL_FUZZ_CHECK(after.size() > complete && after.compare(0, complete, input.substr(0, complete)) == 0);
  KORVEL_FUZZ_CHECK(after.back() == '\n');
  if (auto reader = stream::open_event_reader("s-0123456789ab", std::nullopt)) (void)stream::read_events(*reader);
}
