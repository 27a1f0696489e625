/*
 * Sorts a text into commit id, web address or neither, testing the shape of a commit id before
 * trying the URL parser.
 */
#include "text/landing_reference.hpp"

namespace korvel::text {
namespace {

bool full_commit_id(std::string_view s) {
  // These are the lengths of git's SHA-1 and SHA-256 ids in hexadecimal; an abbreviated id does
  // not pass.
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

LandingReference parse_landing_reference(std::string_view text) {
  LandingReference out;
  if (full_commit_id(text)) {
    out.kind = LandingReference::Kind::CommitId;
    out.commit_id = std::string(text);
    return out;
  }
  auto parsed = url::parse(text);
  // A failed parse or another scheme leaves kind at Neither and url empty.
  if (parsed.ok() && (parsed->scheme() == "http" || parsed->scheme() == "https")) {
    out.kind = LandingReference::Kind::WebUrl;
    out.url = std::move(parsed).value();
  }
  return out;
}

}  // namespace korvel::text
