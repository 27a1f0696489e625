#pragma once
// The session record: what a session is between invocations. One pretty JSON document per
// session; reading checks it and keeps the parts this build does not write.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "labels/labels.hpp"
#include "records/json.hpp"
#include "records/unknown_keys.hpp"
#include "workspace/session_state_kind.hpp"

namespace korvel::workspace {

// The one record format this build reads and writes.
inline constexpr std::uint32_t kSessionRecordVersion = 3;

struct Record {
  std::uint32_t version = kSessionRecordVersion;
  std::string token;
  std::string identity;
  std::string alias;
  std::string branch;
  std::string base;
  std::optional<std::string> change_base;
  std::optional<std::string> stack_tip;
  std::filesystem::path worktree;
  std::filesystem::path clone;
  std::filesystem::path run_root;
  std::optional<std::uint32_t> slot;
  std::filesystem::path execution_checkout;
  std::filesystem::path publication_checkout;
  SessionState state = SessionState::Open;
  std::uint32_t owner_pid = 0;
  std::optional<std::uint64_t> owner_started;  // never 0
  std::optional<std::string> retried_by;
  LabelMap labels;
  // What the stored document held that this build would not write again; never a key itself.
  records::UnknownKeys preserved_keys;
};

std::string_view session_state_word(SessionState state);

// Whether two readings of a record are still the session as it was judged: not adopted, resumed,
// closed or retargeted in between.
bool same_session(const Record& judged, const Record& now);

// The record's members in their written order, without the preserved keys. Fails with the
// writer's "path contains invalid UTF-8 characters" for a path that is not text.
records::JsonResult<records::Value> encode_session_record(const Record& record);

// The file's text: the members, the preserved keys put back, pretty-printed, one line feed.
records::JsonResult<std::string> session_record_text(const Record& record);

// Decodes and checks the bytes of the record file at `path` asked for as `token`.
Result<Record> decode_session_record(std::string_view bytes, const std::filesystem::path& path,
                                     std::string_view token);

// The JSON value readers the record binds its tokens and branches with.
records::JsonResult<std::string> token_from_json(const records::Value& value);
records::JsonResult<std::string> branch_from_json(const records::Value& value);

}  // namespace korvel::workspace
