#pragma once
// Journal lines as writers leave them, for folding in tests.

#include <filesystem>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace korvel::status::testing {

inline constexpr const char* kStamp = "2026-03-01T10:00:00.000Z";
inline constexpr const char* kSha = "0123456789abcdef0123456789abcdef01234567";
inline constexpr const char* kSha2 = "89abcdef0123456789abcdef0123456789abcdef";

struct Line {
  std::string stream;
  std::string kind;
  std::string payload = "{}";
  std::string ts = kStamp;
  std::string identity{};  // the "identity" label; none when empty
  int v = 1;

  std::string text() const {
    std::string labels = identity.empty() ? "{}" : "{\"identity\":\"" + identity + "\"}";
    return "{\"v\":" + std::to_string(v) + ",\"ts\":\"" + ts + "\",\"stream\":\"" + stream +
           "\",\"seq\":1,\"source\":\"vcs\",\"kind\":\"" + kind + "\",\"labels\":" + labels +
           ",\"payload\":" + payload + "}";
  }
};

inline void write_stream(const std::filesystem::path& streams, const std::string& name,
                         const std::vector<Line>& lines) {
  std::string text;
  for (const auto& l : lines) text += l.text() + "\n";
  std::filesystem::create_directories(streams);
  test_support::write_file(streams / (name + ".ndjson"), text);
}

}  // namespace korvel::status::testing
