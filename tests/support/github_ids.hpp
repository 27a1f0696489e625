#pragma once
// GitHub's node id of a comment as the test host makes them: the kind's prefix ("PRRC", "IC",
// "PRR"), "_", and the URL-safe base64 of the MessagePack array [0, 1, database id].

#include <cstdint>
#include <string>

#include "base64/encode.hpp"

namespace korvel::test_support {

inline std::string comment_node_id(const std::string& prefix, std::uint64_t database_id) {
  std::string bytes = "\x93";
  bytes += '\x00';
  bytes += '\x01';
  bytes += '\xCF';
  for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((database_id >> shift) & 0xFF);
  return prefix + "_" + base64::encode_url_unpadded(bytes);
}

}  // namespace korvel::test_support
