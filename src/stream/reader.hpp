#pragma once
// Reading journal streams back by byte position, one complete line at a time, without a lock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "journal/filter/filter.hpp"
#include "journal/journal_record.hpp"
#include "journal/kinds.hpp"

namespace korvel::stream {

struct StreamReader {
  std::filesystem::path path;
  std::uint64_t position = 0;    // 0, or just after a line feed
  std::uint64_t lines_read = 0;  // complete lines handed back since opening
};

struct LineRecord {
  std::variant<journal::Envelope, std::string> entry;  // the record, or why the line is not one
  std::string raw;                                     // the line without its line feed (lossy UTF-8)
  std::uint64_t line = 0;
};

// A decoded record. Known: the whole envelope, its phase defaulted from the kind. Unknown: only
// v, ts, stream and the kind text are kept.
struct StreamEvent {
  std::optional<journal::EventKind> kind;
  journal::Envelope envelope;
  bool known() const { return kind.has_value(); }
};

struct EventReader {
  std::string stream;
  StreamReader reader;
  std::optional<journal::filter::Filter> filter;
};

struct EventLine {
  std::optional<StreamEvent> event;  // absent: an unreadable line
  std::string raw;
};

Result<StreamReader> open_for_reading(std::string_view name);
// With PayloadReading::Checked, each record's payload is checked but left as its text.
Result<std::vector<LineRecord>> read_line_records(StreamReader& reader,
                                                  journal::PayloadReading payload = journal::PayloadReading::Built);
StreamEvent decode_event(journal::Envelope envelope);
Result<StreamEvent> check_envelope(std::variant<StreamEvent, std::string> entry, std::string_view name,
                                   std::uint64_t line);
Result<EventReader> open_event_reader(std::string_view name, std::optional<journal::filter::Filter> filter);
// A reader that only prints the lines may leave their payloads as checked text (Checked): such a
// payload holds nothing to look into.
Result<std::vector<EventLine>> read_events(EventReader& reader,
                                           journal::PayloadReading payload = journal::PayloadReading::Built);

std::chrono::sys_time<std::chrono::milliseconds> now_utc_millis();

// Why a byte string is not UTF-8, in the reader's words; nullopt when it is. `offset` is where
// the bytes stand in what they were read from, for the index the words name.
std::optional<std::string> utf8_problem(std::string_view bytes, std::uint64_t offset = 0);

}  // namespace korvel::stream
