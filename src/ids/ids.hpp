#pragma once
// Small naming services: safe path components, SHA-256 digests, short ids, unique
// suffixes, session tokens and timestamps. None of them fails.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::ids {

// Non-empty, not "." or "..", only ASCII letters, digits, "-", "." and "_".
bool is_safe_component(std::string_view text);

// 64 lower-case hex digits of the SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);
// The first 12 digits of sha256_hex.
std::string short_id(std::string_view text);

// The process-wide scratch counter: the value before an atomic increment. Everyone who
// composes a unique suffix draws from this one counter.
std::uint64_t next_counter();
// Nanoseconds since 1970 from the system clock (0 before 1970), in decimal.
std::string nanos_since_epoch_text(std::chrono::system_clock::time_point t);
// "{pid}-{nanoseconds since 1970}-{counter}".
std::string unique_suffix();

// "s-" and the short id of a fresh unique suffix.
std::string new_session_token();

// An instant as local date-time with its UTC offset.
struct OffsetDateTime {
  std::chrono::local_time<std::chrono::nanoseconds> local;
  std::chrono::minutes offset{0};
};
// RFC 3339 UTC with milliseconds (truncated): YYYY-MM-DDTHH:MM:SS.mmmZ.
std::string timestamp(std::chrono::sys_time<std::chrono::nanoseconds> instant);
std::string timestamp(const OffsetDateTime& instant);

}  // namespace korvel::ids
