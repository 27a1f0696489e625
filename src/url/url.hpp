#pragma once
// URLs as the WHATWG URL Standard parses and serialises them: schemes, user information,
// hosts (domains through IDNA, IPv4 in all its number forms, IPv6, opaque hosts), ports,
// special and opaque paths, queries and fragments, resolved against an optional base.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvel::url {

enum class HostKind : std::uint8_t {
  None,    // no host at all (mailto:x, a:/path)
  Empty,   // the empty host (file:///x, sc:///x)
  Domain,  // an ASCII domain after IDNA
  Ipv4,
  Ipv6,
  Opaque,  // the host of a non-special scheme, percent-encoded as written
};

// Why a text is not a URL.
enum class ParseError : std::uint8_t {
  EmptyHost,
  InvalidInternationalDomainName,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
  RelativeUrlWithOpaqueBase,
};

// A short lower-case description ("relative URL without a base").
std::string_view describe(ParseError e);

class Url {
 public:
  // The whole URL serialised.
  std::string href() const;

  // Lower case, without the ":".
  const std::string& scheme() const { return scheme_; }
  // http, https, ws, wss, ftp or file.
  bool is_special() const { return special_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }

  HostKind host_kind() const { return host_kind_; }
  bool has_host() const { return host_kind_ != HostKind::None; }
  // The serialised host (IPv6 in brackets); empty when there is none.
  const std::string& hostname() const { return host_; }
  // The port unless it is absent or the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }

  bool has_opaque_path() const { return opaque_path_; }
  // The path's segments; empty for an opaque path.
  const std::vector<std::string>& path_segments() const { return path_; }
  // The serialised path: "/a/b" or the opaque path as written.
  std::string pathname() const;

  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The component getters of the Standard's API: "https:", "host:port", "8080", "?q", "#f".
  std::string protocol() const { return scheme_ + ":"; }
  std::string host() const;
  std::string port_text() const { return port_ ? std::to_string(*port_) : std::string(); }
  std::string search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }
  std::string hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }
  // "scheme://host[:port]" for the web schemes, "null" for an opaque origin.
  std::string origin() const;

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend class Parser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  std::string opaque_;  // the path when opaque_path_
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::optional<std::uint16_t> port_;
  HostKind host_kind_ = HostKind::None;
  bool special_ = false;
  bool opaque_path_ = false;
};

// A parsed Url or the reason the text is not one.
class ParseResult {
 public:
  ParseResult(Url u) : v_(std::move(u)) {}
  ParseResult(ParseError e) : v_(e) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const Url& value() const& { return std::get<0>(v_); }
  Url&& value() && { return std::get<0>(std::move(v_)); }
  const Url& operator*() const& { return value(); }
  Url&& operator*() && { return std::move(*this).value(); }
  const Url* operator->() const { return &value(); }
  ParseError error() const { return std::get<1>(v_); }
  std::string_view reason() const { return describe(error()); }

 private:
  std::variant<Url, ParseError> v_;
};

// Parses input, relative to base when one is given (a relative input without one is refused).
ParseResult parse(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme (80 for http), absent for other schemes and file.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace korvel::url
