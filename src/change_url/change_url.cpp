/*
 * Turns the text of a change request's web address into a ChangeUrl, and a ChangeUrl back into one
 * fixed spelling. parse sends the text through the URL parser, checks scheme, path shape and
 * segment characters, then fills a record whose host is lower case. A refusal passes its text
 * through without_user_info, which works on raw text because the input may be something the URL
 * parser rejected.
 */
#include "change_url/change_url.hpp"

#include "text/quote.hpp"
#include "text/text.hpp"
#include "url/url.hpp"

namespace korvel::change_url {
namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

Error refusal(std::string_view text) {
  return Error::InvalidInput(text::quoted(without_user_info(text)) +
                             " is neither a session token nor a change request's URL; a URL names one as "
                             "https://<host>/<owner>/<name>/pull/<number>");
}

}  // namespace

// A change request's number is a number: /pull/007 and /pull/7 are one change request, written
// the way the host writes it.
std::string ChangeUrl::canonical() const {
  // "007" gives index 2 and so "7"; "000" has no other digit and gives "0".
  const std::size_t digits = number.find_first_not_of('0');
  const std::string plain = digits == std::string::npos ? std::string("0") : number.substr(digits);
  return "https://" + host + "/" + owner + "/" + name + "/pull/" + plain;
}

bool is_segment(std::string_view text) {
  if (text.empty() || text.front() == '-') return false;
  for (char c : text) {
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

Result<ChangeUrl> parse(std::string_view text) {
  const auto parsed = url::parse(text::trim_white_space(text));
  if (!parsed.ok()) return refusal(text);
  const url::Url& u = *parsed;
  if (u.scheme() != "https" || !u.has_host() || u.has_opaque_path()) return refusal(text);
  const auto& pieces = u.path_segments();
  // Only the first four segments are looked at, so /o/n/pull/7/files is accepted as number 7.
  if (pieces.size() < 4 || pieces[2] != "pull") return refusal(text);
  if (!is_segment(pieces[0]) || !is_segment(pieces[1])) return refusal(text);
  const std::string& number = pieces[3];
  if (number.empty()) return refusal(text);
  for (char c : number) {
    if (!ascii_digit(c)) return refusal(text);
  }
  ChangeUrl out;
  out.host = u.hostname();
  // Host names ignore case but the record's == does not, so the case is folded before
  // repository_key is built from the host.
  for (char& c : out.host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  out.owner = pieces[0];
  out.name = pieces[1];
  // The digits are stored as written, so records for /pull/007 and /pull/7 differ under == but
  // share canonical().
  out.number = number;
  out.repository_key = out.host + "/" + out.owner + "/" + out.name;
  return out;
}

std::string without_user_info(std::string_view text) {
  // Find "scheme:" after any leading blanks and controls.
  std::size_t i = 0;
  while (i < text.size() && (static_cast<unsigned char>(text[i]) <= 0x20 || text[i] == '\x7f')) ++i;
  const std::size_t scheme_begin = i;
  if (i >= text.size() || !ascii_alpha(text[i])) return std::string(text);
  while (i < text.size() && (ascii_alpha(text[i]) || ascii_digit(text[i]) || text[i] == '+' || text[i] == '-' ||
                             text[i] == '.'))
    ++i;
  if (i >= text.size() || text[i] != ':') return std::string(text);
  std::string scheme(text.substr(scheme_begin, i - scheme_begin));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  ++i;
  // The web schemes take an authority after any run of slashes (even none); the others only after "//".
  const bool special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
                       scheme == "ftp" || scheme == "file";
  if (special) {
    while (i < text.size() && (text[i] == '/' || text[i] == '\\' || text[i] == '\t' || text[i] == '\n' ||
                               text[i] == '\r'))
      ++i;
  } else if (text.substr(i, 2) == "//") {
    i += 2;
  } else {
    // Without an authority, as in "mailto:a@b", the "@" does not end user information and the text
    // stays whole.
    return std::string(text);
  }
  const std::size_t authority_begin = i;
  const std::size_t authority_end = std::min(text.find_first_of("/\\?#", i), text.size());
  const std::size_t at = text.substr(authority_begin, authority_end - authority_begin).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, authority_begin));
  out += text.substr(authority_begin + at + 1);
  return out;
}

}  // namespace korvel::change_url
