#pragma once
// The release record of one identity: {home}/releases/{id}.json. For each target and landing
// commit it holds the release at landing (baseline), the release a person acknowledged, and the
// first release observed to carry the landing. Readers take no lock; every change is a whole
// read-modify-write under the lock "releases:{identity}" and an atomic replace of the file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "records/json.hpp"
#include "records/tagged.hpp"
#include "records/unknown_keys.hpp"

namespace korvel::release {

using StoredBaseline = records::StoredBaseline;
using records::BaselineAt;
using records::BaselineNoRelease;
using records::BaselineUnestablished;

struct SupersededRelease {
  std::string version;
  std::string recorded_at;
  std::string actor;
  friend bool operator==(const SupersededRelease&, const SupersededRelease&) = default;
};

struct StoredAcknowledgement {
  std::string version;
  std::string recorded_at;
  std::string actor;
  std::vector<SupersededRelease> superseded;  // oldest first
  friend bool operator==(const StoredAcknowledgement&, const StoredAcknowledgement&) = default;
};

template <class T>
using ByTargetAndLanding = std::map<std::string, std::map<std::string, T>>;

struct ReleaseRecord {
  std::uint32_t version = 1;
  std::string identity;
  ByTargetAndLanding<StoredBaseline> baselines;
  ByTargetAndLanding<StoredAcknowledgement> acknowledgements;
  ByTargetAndLanding<std::string> observed;
  // What the file held that this build does not write; put back on every rewrite.
  records::UnknownKeys extra;
};

// 1 to 128 characters, none of them a control character (C0, DEL, C1).
bool names_an_actor(std::string_view text);
// Not blank after trimming white space, and no control character.
bool is_printable_line(std::string_view text);
// YYYY-MM-DDTHH:MM:SS.mmmZ by shape only.
bool has_timestamp_shape(std::string_view text);
// The text made one printable line: every control character becomes a space, runs of white
// space are not touched; a text left blank becomes `fallback`.
std::string one_printable_line(std::string_view text, std::string_view fallback = "no reason was given");

Result<std::filesystem::path> record_path(std::string_view identity);
Result<ReleaseRecord> read_record(const std::filesystem::path& path, std::string_view identity);
Result<ReleaseRecord> load_record(std::string_view identity);
Result<void> check_record_entries(const std::filesystem::path& path, const ReleaseRecord& record);
records::JsonResult<records::Value> record_to_json(const ReleaseRecord& record);
Error record_serialize_error(const records::JsonError& e);
Error record_unanswerable_error(const std::filesystem::path& path, std::string_view detail);

// The file's bytes: the record, its extra members put back, pretty JSON and one line feed.
Result<std::string> record_text(const ReleaseRecord& record);
// Takes the record lock, reads the record, lets `change` edit it (a failure writes nothing),
// writes it back whole and releases the lock on every path.
Result<void> update_record(std::string_view identity, const std::function<Result<void>(ReleaseRecord&)>& change);

std::optional<StoredBaseline> baseline_at(const ByTargetAndLanding<StoredBaseline>& baselines,
                                          std::string_view target, std::string_view landing);
std::optional<StoredAcknowledgement> acknowledgement_at(
    const ByTargetAndLanding<StoredAcknowledgement>& acknowledgements, std::string_view target,
    std::string_view landing);

}  // namespace korvel::release
