#include "registry/identity_key.hpp"
#include "registry/public_destination.hpp"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "git/git_text.hpp"
#include "registry/unicode_text.hpp"

namespace korvel::registry {
namespace {

std::vector<std::string_view> split(std::string_view text, char sep) { return git::split_all(text, sep); }

std::string_view strip_git_suffixes(std::string_view text) {
  while (text.size() >= 4 && text.substr(text.size() - 4) == ".git") text.remove_suffix(4);
  return text;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

IdentityKey path_key(std::string_view t) {
  std::string p(starts_with(t, "file://") ? t.substr(7) : t);
  std::error_code ec;
  if (!p.empty() && std::filesystem::exists(p, ec)) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), &std::free);
    if (real) p = real.get();
  }
  std::string text = lossy_utf8(p);
  return IdentityKey{std::string(strip_git_suffixes(text)), {}, {}, {}};
}

// The part of an address after its scheme, or user@host/owner/name of an scp-like one.
bool hosted_from_rest(std::string_view rest, IdentityKey& out) {
  std::size_t at = rest.find('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  auto pieces = split(rest, '/');
  if (pieces.size() != 3) return false;
  std::string_view authority = pieces[0];
  std::string_view host = authority.substr(0, authority.find(':'));
  std::string_view owner = pieces[1];
  std::string_view name = strip_git_suffixes(pieces[2]);
  if (host.empty() || owner.empty() || name.empty()) return false;
  out.host = host;
  out.owner = owner;
  out.name = name;
  out.key = out.host + "/" + out.owner + "/" + out.name;
  return true;
}

}  // namespace

std::optional<std::string> IdentityKey::slug() const {
  if (host != kGithubHost || owner.empty() || name.empty()) return std::nullopt;
  return owner + "/" + name;
}

IdentityKey parse_identity_key(std::string_view text) {
  std::string_view t = trim_unicode_white_space(text);
  if (t.find(':') == std::string_view::npos && !starts_with(t, "/")) {
    auto pieces = split(t, '/');
    if (pieces.size() == 3 && pieces[0].find('.') != std::string_view::npos && !pieces[1].empty() &&
        !pieces[2].empty())
      return IdentityKey{std::string(t), std::string(pieces[0]), std::string(pieces[1]), std::string(pieces[2])};
    return path_key(t);
  }
  IdentityKey out;
  for (std::string_view scheme : {"https://", "http://", "ssh://"}) {
    if (starts_with(t, scheme)) {
      if (hosted_from_rest(t.substr(scheme.size()), out)) return out;
      return path_key(t);
    }
  }
  std::size_t colon = t.find(':');
  std::string_view before = t.substr(0, colon);
  std::string_view after = t.substr(colon + 1);
  if (before.find('/') != std::string_view::npos || starts_with(after, "/")) return path_key(t);
  std::string rest = std::string(before) + "/" + std::string(after);
  if (hosted_from_rest(rest, out)) return out;
  return path_key(t);
}

bool url_is_local(std::string_view url) {
  // A leading scheme, as git reads one: a letter, then letters, digits, "+", "-" and ".".
  auto scheme_char = [](char c, bool first) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return letter || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
  };
  std::size_t end = 0;
  while (end < url.size() && scheme_char(url[end], end == 0)) ++end;
  if (end > 0 && starts_with(url.substr(end), "::")) return false;  // a transport helper
  if (end > 0 && starts_with(url.substr(end), "://")) return url.substr(0, end) == "file";
  const std::size_t colon = url.find(':');
  return colon == std::string_view::npos || url.substr(0, colon).find('/') != std::string_view::npos;
}

bool names_local_path(const IdentityKey& key) { return !key.hosted() && url_is_local(key.key); }

bool stays_local(const IdentityKey& key, std::optional<bool> urls_local) {
  return names_local_path(key) && urls_local.value_or(true);
}

IdentityKey identity_key_parts(std::string_view identity, std::string_view origin) {
  if (!origin.empty()) {
    IdentityKey from_origin = parse_identity_key(origin);
    if (from_origin.key == identity) return from_origin;
  }
  IdentityKey from_text = parse_identity_key(identity);
  // A key text is the key as registered, even where reading it again would canonicalize a path.
  if (from_text.key != identity) return IdentityKey{std::string(identity), {}, {}, {}};
  return from_text;
}

std::string display_origin(std::string_view origin) {
  std::string_view scheme;
  for (std::string_view s : {"https://", "http://", "ssh://"})
    if (starts_with(origin, s)) scheme = s;
  if (scheme.empty()) return std::string(origin);
  std::string_view rest = origin.substr(scheme.size());
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(origin);
  std::string_view userinfo = authority.substr(0, at);
  std::string_view after = rest.substr(at + 1);
  std::string shown;
  if (scheme == "ssh://") {
    // An ssh user name is no secret and selects the account; a password is.
    std::size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos) return std::string(origin);
    shown = std::string(scheme) + std::string(userinfo.substr(0, colon)) + "@" + std::string(after);
  } else {
    shown = std::string(scheme) + std::string(after);
  }
  if (parse_identity_key(shown).key == parse_identity_key(origin).key) return shown;
  // Dropping the user information would move the key; keep a marker in its place.
  return std::string(scheme) + "***@" + std::string(after);
}

}  // namespace korvel::registry
