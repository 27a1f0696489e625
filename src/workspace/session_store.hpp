#pragma once
// The host's session records ({home}/sessions/{token}.json) and the per-session lock
// ({home}/locks/sessions/{token}.lock) that orders every read-modify-write of one record.
// Plain reads and listings take no lock: records are replaced whole.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "locks/locks.hpp"
#include "records/json.hpp"
#include "workspace/session_record.hpp"

namespace korvel::workspace {

// {home}/sessions/{token}.json; the token is not checked.
Result<std::filesystem::path> session_record_path(std::string_view token);
// The exclusive session lock, waited for up to the lock time-out; the token is not checked.
Result<locks::LockGuard> lock_session(std::string_view token);

// Every record of this host sorted by token; one bad record fails the listing.
Result<std::vector<Record>> list_session_records();
// The record with its preserved keys.
Result<Record> read_session_record(std::string_view token);
// Writes the record file atomically (no lock: callers changing a record hold the session lock).
Result<void> store_session_record(const Record& record);
// Writes a new record unless something already exists at its path.
Result<void> create_session_record(const Record& record);
// Opens the session again and makes the current process its owner.
Result<Record> claim_session_record(std::string_view token);

struct SessionChange {
  bool record_change_base = false;
  std::string change_base;
  bool stays_open = true;
};
Result<Record> update_session_record(std::string_view token, const SessionChange& change);

// The newest record of the record's retry chain, or the message naming why there is none.
struct RetryChain {
  bool ok = false;
  Record newest;
  std::string message;
};
RetryChain retry_chain(const Record& record);

// A JSON string value holding a copy of the text.
records::Value json_text(std::string_view text);
// An object's members in their order; anything else gives an empty map.
records::Object json_object_or_empty(records::Value value);

}  // namespace korvel::workspace
