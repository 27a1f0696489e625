#include "stream/core_services.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace korvel::stream::core {

Result<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("KORVEL_HOME")) {
    if (*h == '\0') return Error::InvalidInput("KORVEL_HOME is set but empty; unset it or give it a directory");
    return std::filesystem::path(h);
  }
  if (const char* p = std::getenv("HOME"); p && *p) return std::filesystem::path(p) / ".korvel";
  return Error::InvalidInput("cannot find a home directory; set KORVEL_HOME to a directory");
}

bool is_safe_component(std::string_view t) {
  if (t.empty() || t == "." || t == "..") return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string short_id(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < 6 && i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string unique_suffix() {
  static std::atomic<std::uint64_t> counter{0};
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  if (nanos < 0) nanos = 0;
  return std::to_string(::getpid()) + "-" + std::to_string(nanos) + "-" + std::to_string(counter.fetch_add(1));
}

}  // namespace korvel::stream::core
