/*
 * Turns the host part of a URL into normalised text with its kind, or into a ParseError.
 * parse_host picks the path: brackets mean IPv6, an opaque host is only percent-encoded, and
 * anything else is percent-decoded, mapped to an ASCII domain, checked for forbidden characters
 * and read as IPv4 if its last label is a number. Domains that need IDNA share one ICU handle,
 * opened on first use and kept.
 */
#include "url/host_parser.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <optional>

#include "url/percent.hpp"

namespace korvel::url::detail {
namespace {

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// This is applied after percent-decoding, so a '%' found here is a literal one, such as "%25"
// leaves behind.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// ---- IPv6 ----

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  // piece is the next slot to fill. compress is the slot from which pieces move to the end once
  // "::" has been seen, and -1 until then.
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = in.size();
  // Reading past the end gives -1, so looking ahead needs no bounds check of its own.
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };
  auto is_digit = [](int c) { return c >= '0' && c <= '9'; };

  // A leading colon is valid only as part of "::". Slot 0 is skipped and stays zero.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A single separator is consumed further down, so a colon met here completes a "::". A
      // second one is refused because the zeros could not be divided between the two.
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // Stops after four digits; a fifth is then neither '.' nor ':' and is refused below.
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex were really the first decimal number of an IPv4 tail, so step
      // back and read them again.
      p -= static_cast<std::size_t>(length);
      // The IPv4 tail fills two of the eight slots and so has to start at slot 6 or earlier.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const int number = at(p) - '0';
          if (v4 == -1) {
            v4 = number;
          } else if (v4 == 0) {
            // A digit after a leading zero is refused, so "0" passes and "01" does not.
            return std::nullopt;
          } else {
            v4 = v4 * 10 + number;
          }
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one slot: 192 and 168 give 192 * 256 + 168 = 49320, which is
        // c0a8.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // An address may not end in a single colon. In "1::" the second colon is still there, so it
      // passes.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    if (piece == 8) return std::nullopt;
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces written after "::" to the end, last one first. For "1::2", compress is 2
    // and piece is 3, so one swap moves the 2 from slot 2 to slot 7 and leaves zeros between.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight pieces have to be written out.
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs, and best starting at 1 leaves a
    // single zero piece uncompressed.
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // The piece before has already written its own ':', so one more completes the "::". At index
      // 0 there is no such piece and both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    const unsigned v = a[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 15;
      // Leading zeros are dropped, but the last digit is always written so that a zero piece gives
      // "0".
      if (d != 0 || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- IPv4 ----

// Values above 2^32 are capped: every such value is refused the same way.
constexpr std::uint64_t kCap = std::uint64_t{1} << 40;

std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  // The prefix sets the radix: "0x10" is 16, "010" is 8 and "10" is 10. A bare "0x" leaves no
  // digits and counts as 0.
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    radix = 16;
    in.remove_prefix(2);
  } else if (in.size() >= 2 && in[0] == '0') {
    radix = 8;
    in.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : in) {
    const int d = hex_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(d);
    // Capping after each digit keeps the next multiplication, by 16 at most, well within 64 bits.
    if (value > kCap) value = kCap;
  }
  return value;
}

bool ends_in_a_number(std::string_view in) {
  if (!in.empty() && in.back() == '.') in.remove_suffix(1);
  const auto dot = in.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? in : in.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && c >= '0' && c <= '9';
  // The digit test is needed beside the parser: "09" is not valid octal, yet it must count as a
  // number so that the host is refused as IPv4 and not accepted as a domain.
  return digits || parse_ipv4_number(last).has_value();
}

std::variant<ParsedHost, ParseError> parse_ipv4(std::string_view in) {
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  if (!in.empty() && in.back() == '.') in.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    const auto dot = in.find('.', start);
    const std::string_view part = in.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A fifth part is refused before it is stored, so numbers is never overrun.
    if (count == 4) return ParseError::InvalidIpv4Address;
    const auto n = parse_ipv4_number(part);
    if (!n) return ParseError::InvalidIpv4Address;
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return ParseError::InvalidIpv4Address;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - count));
  if (numbers[count - 1] >= limit) return ParseError::InvalidIpv4Address;
  std::uint64_t ipv4 = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  ParsedHost h{HostKind::Ipv4, {}};
  for (int shift = 24; shift >= 0; shift -= 8) {
    h.text += std::to_string((ipv4 >> shift) & 0xFF);
    if (shift) h.text += '.';
  }
  return h;
}

// ---- domains ----

const UIDNA* idna() {
  // The initialiser runs once, so a failed open is remembered as null and not tried again.
  static const UIDNA* instance = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* u = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &err);
    return U_SUCCESS(err) ? u : nullptr;
  }();
  return instance;
}

bool needs_idna(std::string_view domain) {
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  // An ASCII domain only needs lower-casing unless a label claims to be Punycode.
  std::size_t start = 0;
  // start can equal the size after a trailing dot but never exceeds it, so the subtraction below
  // cannot wrap.
  while (start <= domain.size()) {
    if (domain.size() - start >= 4 && (domain[start] == 'x' || domain[start] == 'X') &&
        (domain[start + 1] == 'n' || domain[start + 1] == 'N') && domain[start + 2] == '-' && domain[start + 3] == '-')
      return true;
    const auto dot = domain.find('.', start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return false;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  if (!needs_idna(domain)) {
    std::string out(domain);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  const UIDNA* u = idna();
  if (u == nullptr) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t len = uidna_nameToASCII_UTF8(u, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                               static_cast<int32_t>(out.size()), &info, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU reports the length it needs, so the second attempt runs with a buffer of
      // that size plus one.
      out.assign(static_cast<std::size_t>(len) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err)) return std::nullopt;
    // Hyphen placement and DNS lengths are not checked for URLs.
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // ICU reports faults in the name itself through info.errors and not through err, so both have
    // to be checked.
    if ((info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(len));
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::variant<ParsedHost, ParseError> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return ParseError::InvalidIpv6Address;
    const auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return ParseError::InvalidIpv6Address;
    return ParsedHost{HostKind::Ipv6, serialize_ipv6(*a)};
  }
  // An opaque host is neither decoded nor lower-cased nor read as IPv4. A '%' is let through, so
  // escapes already in it are not refused.
  if (opaque) {
    for (char c : input) {
      if (forbidden_host(static_cast<unsigned char>(c))) return ParseError::InvalidDomainCharacter;
    }
    ParsedHost h{HostKind::Opaque, {}};
    append_encoded(h.text, input, kC0Control);
    return h;
  }
  // Decoding comes first so that escaped letters are mapped like plain ones: "%41.com" becomes
  // "A.com" and then "a.com".
  const std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ParseError::InvalidInternationalDomainName;
  if (ascii->empty()) return ParseError::EmptyHost;
  // The check runs on the final text because decoding can bring in characters that the input did
  // not show, such as '/' from "%2F".
  for (char c : *ascii) {
    if (forbidden_domain(static_cast<unsigned char>(c))) return ParseError::InvalidDomainCharacter;
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ParsedHost{HostKind::Domain, std::move(*ascii)};
}

}  // namespace korvel::url::detail
