#pragma once
// The journal record: one compact JSON object per line of a stream file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/kinds.hpp"
#include "records/json.hpp"

namespace korvel::journal {

using records::JsonError;
using records::JsonResult;
using records::Value;

// Six optional fixed labels, then extra labels in insertion order.
struct Labels {
  std::optional<std::string> run_id;
  std::optional<std::uint64_t> round;
  std::optional<std::string> node;
  std::optional<std::string> step;
  std::optional<std::string> member;
  std::optional<std::string> persona;
  records::Object extra;

  const Value* find_extra(std::string_view key) const;
  // A present key keeps its position and takes the new value; a new key goes last.
  void set_extra(std::string_view key, Value value);
  void remove_extra(std::string_view key);
  friend bool operator==(const Labels&, const Labels&) = default;
};

struct ArtifactRef {
  std::string id;
  std::string kind;
  std::uint64_t bytes = 0;
  friend bool operator==(const ArtifactRef&, const ArtifactRef&) = default;
};

struct Envelope {
  std::uint32_t v = 1;
  std::string ts;
  std::string stream;
  std::uint64_t seq = 0;
  std::string source;
  std::string kind;
  std::optional<Phase> phase;
  Labels labels;
  Value payload = Value::object();
  std::vector<ArtifactRef> artifacts;
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// The record's line: the compact object and one line feed.
JsonResult<std::string> write_journal_record(const Envelope& e);
// How a record's payload is read: built, or only checked as JSON and kept as its text (a raw
// value), for a reader that looks at everything but the payload.
enum class PayloadReading : std::uint8_t { Built, Checked };
// Parses one line (surrounding whitespace allowed) into an Envelope.
JsonResult<Envelope> read_record(std::string_view text, PayloadReading payload = PayloadReading::Built);

void write_phase(Phase phase, records::JsonWriter& w);
Value labels_to_json(const Labels& labels);
JsonResult<Labels> labels_from_json(const Value& value);

}  // namespace korvel::journal
