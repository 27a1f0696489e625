#pragma once
// Appending events to a journal stream file: the one writer of stream files.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/filter/filter.hpp"
#include "journal/journal_record.hpp"
#include "journal/kinds.hpp"
#include "records/redact.hpp"

namespace korvel::journal {

inline constexpr std::size_t kPayloadTextLimit = 4096;
inline constexpr std::string_view kFallbackTimestamp = "1970-01-01T00:00:00.000Z";

// What an append works from. Copies share the sink, the filter and the redactor.
struct Bus {
  Labels labels;
  std::string stream;
  std::string source = "vcs";
  std::shared_ptr<const std::filesystem::path> sink;
  std::shared_ptr<const filter::Filter> filter;
  std::shared_ptr<const records::redact::Redactor> redactor;
  std::uint32_t version = 1;
};

// The given labels first, then the bus's labels they lack; the given value wins on a shared key.
Bus with_labels(Bus bus, const Labels& labels);

struct RecordError {
  enum class Reason { Io, NotJson, Order };
  Reason reason;
  Envelope envelope;    // the event that was not written
  std::string path;     // the stream file
  std::string error;    // the inner error's text (operating system or JSON writer)
  // The message of the reason.
  std::string message() const;
};

// Redacts and caps the payload, asks the filter, stamps the time, then under an exclusive lock on
// the stream file heals a torn tail, numbers the record one past the complete lines and writes it
// with one write. A refused event is numbered but not written.
std::variant<Envelope, RecordError> record_event(const Bus& bus, EventKind kind, std::optional<Phase> phase,
                                                 Value payload, std::vector<ArtifactRef> artifacts);

// With the file open and locked: cuts a torn last line back to the last line feed (with a note
// on standard error) and returns the number of complete lines; leaves the position at the end.
// Only the tail is read when the last complete line is a record of `stream` (its sequence number
// is its line number, as every append writes it); any other last line makes it count them all.
// On failure returns nullopt with errno set.
std::optional<std::uint64_t> heal_torn_tail(int fd, const std::string& path, std::string_view stream = {});

std::string now_timestamp();
Value cap_payload(Value payload);

}  // namespace korvel::journal
