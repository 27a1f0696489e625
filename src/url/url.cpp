/*
 * Turns text into a Url and writes a Url back out as text. parse() builds a one-use Parser, whose
 * constructor trims the input and whose run() walks it as a state machine, filling url_ on the way
 * and handing it out at the end, or stopping at the first ParseError. The states share the cursor
 * p_, a text buffer and the base URL; url_.special_ steers many of them, so it has to be set
 * before they run. The Url members at the end join the stored parts without encoding anything
 * again.
 */
#include "url/url.hpp"

#include "url/host_parser.hpp"
#include "url/percent.hpp"

namespace korvel::url {

using detail::append_encoded;

std::string_view describe(ParseError e) {
  switch (e) {
    case ParseError::EmptyHost: return "empty host";
    case ParseError::InvalidInternationalDomainName: return "invalid international domain name";
    case ParseError::InvalidPort: return "invalid port number";
    case ParseError::InvalidIpv4Address: return "invalid IPv4 address";
    case ParseError::InvalidIpv6Address: return "invalid IPv6 address";
    case ParseError::InvalidDomainCharacter: return "invalid domain character";
    case ParseError::RelativeUrlWithoutBase: return "relative URL without a base";
    case ParseError::RelativeUrlWithOpaqueBase: return "relative URL with a base that cannot be a base";
  }
  // Reached only for a value outside the enumerators, since each enumerator returns above.
  return "invalid URL";
}

// Compares exactly, so the scheme must already be in lower case. The Port state uses this to drop
// a port that equals the default, and "file" has none to drop.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

namespace {

// Expects lower case, which the Scheme state guarantees by lowering each letter as it buffers it.
bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Takes an int so that the end marker kEof (-1) can be tested like a byte; it is neither a letter
// nor a digit.
bool alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(int c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The encoded spellings are compared too because the path encode set leaves "%" alone, so "%2E"
// from the input reaches the segment buffer unchanged.
bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Accepts "C:" and the older "C|"; the Path state rewrites the second form to the first, which is
// the one normalized_drive_letter() looks for in stored paths.
bool drive_letter(std::string_view s) { return s.size() == 2 && alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool normalized_drive_letter(std::string_view s) { return s.size() == 2 && alpha(s[0]) && s[1] == ':'; }
// The two characters count only when they form a whole segment: "C:", "C:/x" and "C|?q" match,
// "C:x" does not.
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The input without leading and trailing C0 controls and blanks, and without tabs and line breaks.
std::string_view clean(std::string_view in, std::string& storage) {
  while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  // Looks for breaks first, so that input without them is returned as a view and nothing is
  // copied; storage is filled only when bytes have to be dropped from the middle.
  bool breaks = false;
  for (char c : in) breaks = breaks || c == '\t' || c == '\n' || c == '\r';
  if (!breaks) return in;
  storage.reserve(in.size());
  for (char c : in) {
    if (c != '\t' && c != '\n' && c != '\r') storage += c;
  }
  return storage;
}

}  // namespace

// Stays outside the unnamed namespace because the friend declaration in Url names
// korvel::url::Parser; a class inside it would be a different type without access to the private
// fields.
class Parser {
 public:
  // in_ is set in the body, not in the initialiser list, because storage_ is declared after it and
  // would not be constructed yet. in_ may view either the caller's text or storage_, so the
  // caller's text must outlive run() and a Parser must not be copied or moved before it.
  Parser(std::string_view input, const Url* base) : base_(base) { in_ = clean(input, storage_); }

  // Call once per Parser: it moves url_ out and leaves the cursor at the end.
  ParseResult run();

 private:
  enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
    SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
    PathStart, Path, OpaquePath, Query, Fragment,
  };

  static constexpr int kEof = -1;
  // The byte goes through unsigned char so that 0xFF reads as 255 and cannot be mistaken for kEof.
  // p_ may be -1 between a step back and the loop's increment, which is why it is signed and
  // checked at both ends.
  int c() const { return p_ < static_cast<std::ptrdiff_t>(in_.size()) && p_ >= 0 ? static_cast<unsigned char>(in_[p_]) : kEof; }
  // What follows the current character.
  std::string_view remaining() const {
    const auto next = static_cast<std::size_t>(p_ + 1);
    return next <= in_.size() ? in_.substr(next) : std::string_view();
  }
  std::string_view from_here() const {
    return static_cast<std::size_t>(p_) <= in_.size() ? in_.substr(static_cast<std::size_t>(p_)) : std::string_view();
  }
  // A backslash counts as a slash only once url_.special_ is set, so a state that inherits its
  // scheme from the base has to copy that flag before asking.
  bool slash_like(int ch) const { return ch == '/' || (url_.special_ && ch == '\\'); }
  // The end of the run of bytes from the current one that holds none of stops, nor "\\" in a
  // special URL. Lets the states take ordinary text in one step.
  struct Stops {
    std::uint64_t bits[2] = {0, 0};  // ASCII only
    constexpr explicit Stops(std::string_view chars) {
      // The top bits of the byte pick the word and the low six the bit: "?" (63) is bit 63 of word
      // 0, "@" (64) is bit 0 of word 1. A stop of 128 or more would index past the array.
      for (char c : chars) bits[static_cast<unsigned char>(c) >> 6] |= std::uint64_t{1} << (c & 63);
    }
    constexpr bool has(unsigned char c) const { return c < 128 && ((bits[c >> 6] >> (c & 63)) & 1); }
  };
  // Callers make sure that the current byte is not a stop itself, so the run holds at least one
  // byte. An empty run would make take_run() step back and the loop read the same byte forever.
  std::size_t run_end(const Stops& stops) const {
    std::size_t j = static_cast<std::size_t>(p_);
    for (; j < in_.size(); ++j) {
      const auto b = static_cast<unsigned char>(in_[j]);
      if (stops.has(b) || (b == '\\' && url_.special_)) break;
    }
    return j;
  }
  // Takes the run up to j (exclusive); the loop's step then reads the byte at j.
  std::string_view take_run(std::size_t j) {
    const auto run = in_.substr(static_cast<std::size_t>(p_), j - static_cast<std::size_t>(p_));
    // One short of j because the loop adds one: with p_ at 7 and j at 12, bytes 7 to 11 are taken,
    // p_ becomes 11 and the next step reads byte 12.
    p_ = static_cast<std::ptrdiff_t>(j) - 1;
    return run;
  }

  // At "?" or "#": starts the query or the fragment.
  bool begins_query_or_fragment(int ch, State& state) {
    if (ch == '?') {
      url_.query_.emplace();
      state = State::Query;
      return true;
    }
    if (ch == '#') {
      url_.fragment_.emplace();
      state = State::Fragment;
      return true;
    }
    return false;
  }

  // Needs a base. The relative states are entered only after a null check, in Scheme or in
  // NoScheme.
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.host_kind_ = base_->host_kind_;
    url_.port_ = base_->port_;
  }
  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && normalized_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }
  // Parses as an opaque host unless the scheme is special, so special_ must be final by now. On
  // failure url_ keeps its former host and the error goes back to the state, which returns it.
  std::optional<ParseError> set_host(std::string_view text) {
    auto h = detail::parse_host(text, !url_.special_);
    if (h.index() == 1) return std::get<1>(h);
    auto& host = std::get<0>(h);
    url_.host_kind_ = host.kind;
    url_.host_ = std::move(host.text);
    return std::nullopt;
  }

  std::string_view in_;
  std::string storage_;
  const Url* base_;
  Url url_;
  std::ptrdiff_t p_ = 0;
};

ParseResult Parser::run() {
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const auto n = static_cast<std::ptrdiff_t>(in_.size());

  // A state that wants the next one to see the same character steps p_ back, which cancels this
  // increment. The end of input is also handled as a character (kEof), so a state reached at the
  // end still runs once: stepping back from n leaves p_ below n and keeps the loop going.
  for (;; ++p_) {
    const int ch = c();
    switch (state) {
      case State::SchemeStart:
        if (alpha(ch)) {
          buffer += lower(static_cast<char>(ch));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p_;
        }
        break;

      case State::Scheme:
        if (alpha(ch) || digit(ch) || ch == '+' || ch == '-' || ch == '.') {
          buffer += lower(static_cast<char>(ch));
        } else if (ch == ':') {
          url_.scheme_ = std::move(buffer);
          // A moved-from string has an unspecified value, and the following states expect an empty
          // buffer.
          buffer.clear();
          url_.special_ = special_scheme(url_.scheme_);
          if (url_.scheme_ == "file") {
            state = State::File;
          } else if (url_.special_ && base_ != nullptr && base_->scheme_ == url_.scheme_) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url_.special_) {
            state = State::SpecialAuthoritySlashes;
          } else if (!remaining().empty() && remaining().front() == '/') {
            // Skips the first slash here, so PathOrAuthority looks at the character after it: a
            // second slash starts an authority, anything else belongs to the path.
            state = State::PathOrAuthority;
            ++p_;
          } else {
            url_.opaque_path_ = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // What was buffered is no scheme after all, as in "foo/bar", where "/" ends the attempt.
          // The increment turns -1 into 0 and NoScheme starts over from the first character.
          p_ = -1;
        }
        break;

      case State::NoScheme:
        if (base_ == nullptr) return ParseError::RelativeUrlWithoutBase;
        // A base such as "mailto:x" has no segments to resolve against, so only a fragment can be
        // applied to it.
        if (base_->opaque_path_ && ch != '#') return ParseError::RelativeUrlWithOpaqueBase;
        if (base_->opaque_path_) {
          url_.scheme_ = base_->scheme_;
          url_.special_ = base_->special_;
          url_.opaque_path_ = true;
          url_.opaque_ = base_->opaque_;
          url_.query_ = base_->query_;
          // p_ stays on the "#", which the increment then skips.
          url_.fragment_ = "";
          state = State::Fragment;
        } else if (base_->scheme_ != "file") {
          state = State::Relative;
          --p_;
        } else {
          state = State::File;
          --p_;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (ch == '/' && !remaining().empty() && remaining().front() == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state = State::Relative;
          --p_;
        }
        break;

      case State::PathOrAuthority:
        if (ch == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p_;
        }
        break;

      case State::Relative:
        url_.scheme_ = base_->scheme_;
        url_.special_ = base_->special_;
        if (ch == '/') {
          state = State::RelativeSlash;
        } else if (url_.special_ && ch == '\\') {
          state = State::RelativeSlash;
        } else {
          copy_authority_from_base();
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          // With nothing left to read, the result keeps the base's path and query but not its
          // fragment. Other text replaces the last segment: "x" against "/a/b?q" gives "/a/x".
          if (!begins_query_or_fragment(ch, state) && ch != kEof) {
            url_.query_.reset();
            shorten_path();
            state = State::Path;
            --p_;
          }
        }
        break;

      case State::RelativeSlash:
        if (url_.special_ && (ch == '/' || ch == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (ch == '/') {
          state = State::Authority;
        } else {
          copy_authority_from_base();
          state = State::Path;
          --p_;
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (ch == '/' && !remaining().empty() && remaining().front() == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          // Missing slashes are tolerated for special schemes. This step back hands the character
          // to the next state, which skips slashes and backslashes of either number before the
          // authority.
          state = State::SpecialAuthorityIgnoreSlashes;
          --p_;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (ch != '/' && ch != '\\') {
          state = State::Authority;
          --p_;
        }
        break;

      case State::Authority:
        if (ch == '@') {
          // A further "@" shows that the previous one belonged to the credentials, so it is put
          // back encoded: "a@b@h" gives the user name "a%40b" and the host "h". The "%" is not in
          // the user information set and is therefore not encoded twice.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first ":" separates name and password. Later ones go into the password as
            // "%3A", and the flag outlives this "@", so text before a later "@" joins the password
            // too.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password_ : url_.username_, static_cast<unsigned char>(b),
                           detail::kUserinfo);
          }
          buffer.clear();
        } else if (ch == kEof || ch == '?' || ch == '#' || slash_like(ch)) {
          if (at_sign_seen && buffer.empty()) return ParseError::EmptyHost;
          p_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += take_run(run_end(Stops("@/?#")));
        }
        break;

      case State::Host:
        // Inside brackets a colon belongs to an IPv6 address, so in "[::1]:80" just the one after
        // "]" starts the port.
        if (ch == ':' && !inside_brackets) {
          if (buffer.empty()) return ParseError::EmptyHost;
          if (auto e = set_host(buffer)) return *e;
          buffer.clear();
          state = State::Port;
        } else if (ch == kEof || ch == '?' || ch == '#' || slash_like(ch)) {
          --p_;
          if (url_.special_ && buffer.empty()) return ParseError::EmptyHost;
          if (buffer.empty()) {
            url_.host_kind_ = HostKind::Empty;
            url_.host_.clear();
          } else if (auto e = set_host(buffer)) {
            return *e;
          }
          buffer.clear();
          state = State::PathStart;
        } else if (ch == '[' || ch == ']' || ch == ':') {
          if (ch != ':') inside_brackets = ch == '[';
          buffer += static_cast<char>(ch);
        } else {
          buffer += take_run(run_end(Stops(":[]/?#")));
        }
        break;

      case State::Port:
        if (digit(ch)) {
          buffer += static_cast<char>(ch);
        } else if (ch == kEof || ch == '?' || ch == '#' || slash_like(ch)) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Checked after each digit, so port stays at or below 655359 before a refusal and
              // cannot overflow however many digits follow. Leading zeros are harmless: "00080" is
              // 80.
              if (port > 65535) return ParseError::InvalidPort;
            }
            const auto dflt = default_port(url_.scheme_);
            if (dflt && *dflt == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p_;
        } else {
          return ParseError::InvalidPort;
        }
        break;

      case State::File:
        url_.scheme_ = "file";
        url_.special_ = true;
        url_.host_kind_ = HostKind::Empty;
        url_.host_.clear();
        if (ch == '/' || ch == '\\') {
          state = State::FileSlash;
        } else if (base_ != nullptr && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.host_kind_ = base_->host_kind_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (!begins_query_or_fragment(ch, state) && ch != kEof) {
            url_.query_.reset();
            // The base's directory is kept unless the input brings its own drive letter; then the
            // whole base path goes, so that the new drive becomes the first segment.
            if (!starts_with_drive_letter(from_here())) {
              shorten_path();
            } else {
              url_.path_.clear();
            }
            state = State::Path;
            --p_;
          }
        } else {
          state = State::Path;
          --p_;
        }
        break;

      case State::FileSlash:
        if (ch == '/' || ch == '\\') {
          state = State::FileHost;
        } else {
          if (base_ != nullptr && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            url_.host_kind_ = base_->host_kind_;
            if (!starts_with_drive_letter(from_here()) && !base_->path_.empty() &&
                normalized_drive_letter(base_->path_[0])) {
              url_.path_.push_back(base_->path_[0]);
            }
          }
          state = State::Path;
          --p_;
        }
        break;

      case State::FileHost:
        if (ch == kEof || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
          --p_;
          if (drive_letter(buffer)) {
            state = State::Path;  // the buffer becomes the first path segment
          } else if (buffer.empty()) {
            url_.host_kind_ = HostKind::Empty;
            url_.host_.clear();
            state = State::PathStart;
          } else {
            if (auto e = set_host(buffer)) return *e;
            if (url_.host_ == "localhost") {
              url_.host_kind_ = HostKind::Empty;
              url_.host_.clear();
            }
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(ch);
        }
        break;

      case State::PathStart:
        if (url_.special_) {
          state = State::Path;
          if (ch != '/' && ch != '\\') --p_;
        } else if (!begins_query_or_fragment(ch, state) && ch != kEof) {
          state = State::Path;
          if (ch != '/') --p_;
        }
        break;

      case State::Path:
        if (ch == kEof || slash_like(ch) || ch == '?' || ch == '#') {
          const bool slash = slash_like(ch);
          if (double_dot(buffer)) {
            shorten_path();
            // A dot segment at the end leaves an empty last segment to keep the trailing slash:
            // "/a/b/.." becomes "/a/". When a slash follows, the next segment fills that place.
            if (!slash) url_.path_.emplace_back();
          } else if (single_dot(buffer)) {
            if (!slash) url_.path_.emplace_back();
          } else {
            // Runs before the push, while the path is still empty, so only a first segment "C|" is
            // turned into "C:".
            if (url_.scheme_ == "file" && url_.path_.empty() && drive_letter(buffer)) buffer[1] = ':';
            url_.path_.push_back(std::move(buffer));
          }
          buffer.clear();
          begins_query_or_fragment(ch, state);
        } else {
          append_encoded(buffer, take_run(run_end(Stops("/?#"))), detail::kPath);
        }
        break;

      case State::OpaquePath:
        if (!begins_query_or_fragment(ch, state) && ch != kEof) {
          std::size_t j = static_cast<std::size_t>(p_);
          while (j < in_.size() && in_[j] != '?' && in_[j] != '#') ++j;
          append_encoded(url_.opaque_, take_run(j), detail::kC0Control);
        }
        break;

      case State::Query: {
        // Everything up to the fragment is taken at once.
        const auto rest = from_here();
        const auto hash = rest.find('#');
        const auto part = rest.substr(0, hash);
        append_encoded(*url_.query_, part, url_.special_ ? detail::kSpecialQuery : detail::kQuery);
        if (hash == std::string_view::npos) {
          p_ = n;
        } else {
          // Lands on the "#", so the increment moves to the first byte of the fragment. Both this
          // state and Fragment rely on their optional having been filled before they append.
          p_ += static_cast<std::ptrdiff_t>(hash);
          url_.fragment_ = "";
          state = State::Fragment;
        }
        break;
      }

      case State::Fragment:
        if (ch != kEof) {
          append_encoded(*url_.fragment_, from_here(), detail::kFragment);
          p_ = n;
        }
        break;
    }
    // Tested after the state has run, so the end of input gets handled and a state that stepped
    // back gets its successor run.
    if (p_ >= n) break;
  }
  return std::move(url_);
}

ParseResult parse(std::string_view input, const Url* base) { return Parser(input, base).run(); }

std::string Url::pathname() const {
  if (opaque_path_) return opaque_;
  std::string out;
  // One empty segment gives "/", and no segments give an empty string.
  for (const auto& seg : path_) {
    out += '/';
    out += seg;
  }
  return out;
}

std::string Url::host() const {
  if (host_kind_ == HostKind::None) return {};
  if (!port_) return host_;
  return host_ + ":" + std::to_string(*port_);
}

std::string Url::href() const {
  std::string out = scheme_;
  out += ':';
  if (host_kind_ != HostKind::None) {
    out += "//";
    if (has_credentials()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += host_;
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    out += "/.";
  }
  out += pathname();
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

std::string Url::origin() const {
  // A blob URL takes the origin of the URL held in its path. The recursion ends after one level
  // because the inner scheme has to be http or https.
  if (scheme_ == "blob") {
    const auto inner = parse(pathname());
    if (inner.ok() && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
    return "null";
  }
  if (!special_ || scheme_ == "file") return "null";
  return scheme_ + "://" + host();
}

}  // namespace korvel::url
