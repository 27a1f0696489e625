#pragma once
// Percent-encoding sets and helpers shared by the URL parser's states and its host parser.

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::url::detail {

// One bit per ASCII byte that an encode set encodes; every byte above 0x7E is encoded too.
struct EncodeSet {
  std::uint64_t lo = 0;  // bytes 0x00-0x3F
  std::uint64_t hi = 0;  // bytes 0x40-0x7F
  constexpr bool has(unsigned char c) const {
    if (c >= 0x7F) return true;
    return c < 0x40 ? (lo >> c) & 1 : (hi >> (c - 0x40)) & 1;
  }
  constexpr EncodeSet with(std::string_view chars) const {
    EncodeSet s = *this;
    for (char ch : chars) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x40) {
        s.lo |= std::uint64_t{1} << c;
      } else {
        s.hi |= std::uint64_t{1} << (c - 0x40);
      }
    }
    return s;
  }
};

inline constexpr EncodeSet kC0Control{0xFFFFFFFFull, 0};
inline constexpr EncodeSet kFragment = kC0Control.with(" \"<>`");
inline constexpr EncodeSet kQuery = kC0Control.with(" \"#<>");
inline constexpr EncodeSet kSpecialQuery = kQuery.with("'");
inline constexpr EncodeSet kPath = kQuery.with("?`{}");
inline constexpr EncodeSet kUserinfo = kPath.with("/:;=@[\\]^|");

inline void append_encoded(std::string& out, unsigned char c, const EncodeSet& set) {
  if (set.has(c)) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  } else {
    out += static_cast<char>(c);
  }
}

inline void append_encoded(std::string& out, std::string_view s, const EncodeSet& set) {
  std::size_t run = 0;  // start of the pending run of bytes that stay as they are
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!set.has(c)) continue;
    out.append(s.data() + run, i - run);
    append_encoded(out, c, set);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%41" becomes "A"; a "%" not followed by two hexadecimal digits stays as it is.
inline std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int h = hex_value(s[i + 1]), l = hex_value(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace korvel::url::detail
