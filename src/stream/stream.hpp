#pragma once
// Stream handles: opening a journal stream by name, labelling it, and recording events through it.
// Recording never fails a command: a failure becomes a warning on standard error.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "journal/bus.hpp"
#include "journal/journal_record.hpp"
#include "journal/kinds.hpp"

namespace korvel::stream {

using journal::ArtifactRef;
using journal::EventKind;
using journal::EventOutcome;
using records::Phase;
using journal::Value;

struct EventStream {
  std::string name;
  std::filesystem::path path;
  journal::Labels labels;
  journal::Bus bus;
  // A second bus appending to the stream of an enclosing operation; absent unless attached.
  std::optional<journal::Bus> operation_journal;
  // The publication attempt the gate runs through this handle belong to; found at the first
  // gate run and emptied by the publication drive before each publication.
  std::optional<std::uint64_t> gate_attempt;
};

// {home}/streams/{name}.ndjson; the name must be one safe path component.
Result<std::filesystem::path> stream_path(std::string_view name);
// Creates the streams directory; labels the handle `session` = name. The file is made by the
// first append.
Result<EventStream> open(std::string_view name);
// "releases-" and the identity key's short id, labelled `identity` and without `session`.
Result<EventStream> open_release_stream(std::string_view identity_key);
void with_label(EventStream& s, std::string_view key, std::string_view value);

journal::Bus build_bus(const std::string& name, const std::filesystem::path& path, const journal::Labels& labels);

// Gives the handle a copy of the enclosing stream's bus as its operation journal.
void attach_operation_journal(EventStream& s, const EventStream& enclosing);
void inherit_operation_labels(EventStream& s, const EventStream& parent);

// Appends one event, labelled with its significance; a failure is printed as a warning.
void record_operation_event(EventStream& s, EventKind kind, std::optional<Phase> phase, Value payload,
                            std::vector<ArtifactRef> artifacts, EventOutcome outcome);

// Marks the change request ready (its error is returned and nothing recorded), then records a
// draft-lifted event with {url, id}.
Result<void> record_draft_lifted(const std::function<Result<void>()>& mark_ready, std::string_view url,
                                 std::string_view id, EventStream& s);
// Records base-arrived, on a handle that carries an operation journal only.
void record_base_arrived(EventStream& s, std::string_view base, std::string_view commit,
                         const std::vector<std::string>& branches);

Value significance_value(journal::Significance s);
// Redacts a text against the environment as it is now.
std::string redact_with_environment(std::string_view text);

}  // namespace korvel::stream
