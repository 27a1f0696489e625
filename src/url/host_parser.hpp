#pragma once
// The host parser: domains (through IDNA), IPv4, IPv6 and opaque hosts.

#include <string>
#include <string_view>

#include "url/url.hpp"

namespace korvel::url::detail {

struct ParsedHost {
  HostKind kind = HostKind::None;
  std::string text;  // serialised
};

// Parses a host as written in a URL; opaque for non-special schemes.
std::variant<ParsedHost, ParseError> parse_host(std::string_view input, bool opaque);

}  // namespace korvel::url::detail
