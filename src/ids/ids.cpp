#include "ids/ids.hpp"

#include <atomic>
#include <cstdio>
#include <openssl/sha.h>

#include "platform/system.hpp"

namespace korvel::ids {

bool is_safe_component(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  for (unsigned char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return false;  // every byte of a non-ASCII character is refused too
  }
  return true;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

std::string short_id(std::string_view text) { return sha256_hex(text).substr(0, 12); }

namespace {
std::atomic<std::uint64_t> scratch_counter{0};
}

std::uint64_t next_counter() { return scratch_counter.fetch_add(1, std::memory_order_relaxed); }

std::string nanos_since_epoch_text(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns < 0) return "0";
  return std::to_string(static_cast<unsigned long long>(ns));
}

std::string unique_suffix() {
  std::string time = nanos_since_epoch_text(platform::system_now());
  std::uint64_t counter = next_counter();
  return std::to_string(platform::current_pid()) + "-" + time + "-" + std::to_string(counter);
}

std::string new_session_token() { return "s-" + short_id(unique_suffix()); }

std::string timestamp(std::chrono::sys_time<std::chrono::nanoseconds> instant) {
  using namespace std::chrono;
  auto day = floor<days>(instant);
  year_month_day ymd{day};
  auto in_day = instant - day;
  hh_mm_ss<nanoseconds> hms{in_day};
  int y = static_cast<int>(ymd.year());
  if (!ymd.ok() || y < 0 || y > 9999) return "1970-01-01T00:00:00.000Z";
  char buf[32];
  long long ms = static_cast<long long>(hms.subseconds().count() / 1000000);
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03lldZ", y,
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()), ms);
  if (n != 24) return "1970-01-01T00:00:00.000Z";
  return std::string(buf, 24);
}

std::string timestamp(const OffsetDateTime& instant) {
  using namespace std::chrono;
  return timestamp(sys_time<nanoseconds>(instant.local.time_since_epoch()) - instant.offset);
}

}  // namespace korvel::ids
