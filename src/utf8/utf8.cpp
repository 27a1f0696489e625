/*
 * Reads, checks and writes UTF-8 on plain byte strings. One decoder does the strict work: next()
 * exposes it, count() and lossy() step through next(), and valid() calls it for sequences of three
 * or four bytes and for bad lead bytes, after quicker paths for ASCII and two-byte text.
 */
#include "utf8/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace korvel::utf8 {

namespace {

// Decodes one code point; `ok` tells a well-formed U+FFFD from a replacement.
char32_t decode(std::string_view s, std::size_t& i, bool& ok) {
  ok = false;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    ok = true;
    return b0;
  }
  std::size_t need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // C0 and C1 are left out because they could only encode ASCII in two bytes. They end in the last
  // branch with stray continuation bytes and F5 to FF, each consuming one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // A smaller second byte after E0 would encode a value below U+0800, which has a shorter form.
    // F0 below has the same rule for U+10000, and F4 is capped so that nothing exceeds U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return kReplacement;
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) {
      i = j;
      return kReplacement;
    }
    const auto b = static_cast<unsigned char>(s[j]);
    const unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
    if (b < l || b > h) {
      // Leaves the offending byte unread, since it may start a character: E2 82 41 reads as one
      // U+FFFD and then "A".
      i = j;
      return kReplacement;
    }
    // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  ok = true;
  return cp;
}

}  // namespace

char32_t next(std::string_view s, std::size_t& i) {
  bool ok;
  return decode(s, i, ok);
}

void append(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      // Long ASCII stretches 32, then eight bytes at a time.
      while (i + 32 <= s.size()) {
        std::uint64_t w[4];
        // memcpy because the text may start at any address; reading through a cast pointer could
        // be misaligned.
        std::memcpy(w, s.data() + i, 32);
        // A set top bit marks a non-ASCII byte. On a hit i stays put, and the smaller steps and
        // then the outer loop find the exact byte.
        if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) break;
        i += 32;
      }
      while (i + 8 <= s.size()) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if (word & 0x8080808080808080ull) break;
        i += 8;
      }
      continue;
    }
    // Two-byte sequences (most of Latin, Greek, Cyrillic) without the general decoder.
    if (b >= 0xC2 && b <= 0xDF) {
      if (i + 1 >= s.size() || (static_cast<unsigned char>(s[i + 1]) & 0xC0) != 0x80) return false;
      i += 2;
      continue;
    }
    bool ok;
    decode(s, i, ok);
    // The returned value alone is not enough, because well-formed EF BF BD also decodes to U+FFFD.
    if (!ok) return false;
  }
  return true;
}

std::string lossy(std::string_view s) {
  if (valid(s)) return std::string(s);
  std::string out;
  // Only a starting size: one bad byte grows to three, so the string may still reallocate.
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) append(out, next(s, i));
  return out;
}

std::size_t count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) next(s, i);
  return n;
}

}  // namespace korvel::utf8
