/*
 * Derives the commit-trailer keys from one prefix and decides whether a prefix can begin such a
 * key. The two steps are not linked: from_prefix takes any text, so a caller with a configured
 * prefix has to run check_prefix itself.
 */
#include "trailers/trailers.hpp"

#include "text/quote.hpp"
#include "utf8/utf8.hpp"

namespace korvel::trailers {

TrailerKeys TrailerKeys::from_prefix(std::string_view prefix) {
  const std::string p(prefix);
  // The values are matched to the fields by position, and as all are strings a swapped pair would
  // still compile. Keep this order equal to the declaration.
  return TrailerKeys{p,
                     p + "Status: incomplete",
                     p + "Change-Base:",
                     p + "Recovered-Incomplete:",
                     p + "Change-Url:",
                     p + "Landed-Commit:",
                     p + "Stack-Base:"};
}

TrailerKeys TrailerKeys::defaults() { return from_prefix(kDefaultPrefix); }

namespace {

bool allowed(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

PrefixCheck refuse(std::string_view prefix, const std::string& reason) {
  return {false, text::quoted(prefix) + " cannot spell a git trailer key: " + reason};
}

}  // namespace

PrefixCheck check_prefix(std::string_view prefix) {
  if (prefix.empty()) {
    return refuse(prefix,
                  "it is empty, and the prefix is what keeps a repository's own trailers from being mistaken for "
                  "provenance");
  }
  // Decoding whole characters, not bytes, lets the refusal show the complete offending character.
  for (std::size_t i = 0; i < prefix.size();) {
    const char32_t c = utf8::next(prefix, i);
    if (!allowed(c)) {
      return refuse(prefix, text::quoted_char(c) +
                                " is not a character a git trailer key may carry; use letters, digits, and '-'");
    }
  }
  // front() needs the empty prefix to be refused already, as it is above.
  if (prefix.front() == '-') return refuse(prefix, "a git trailer key starts with a letter or a digit");
  return {true, std::string(prefix)};
}

}  // namespace korvel::trailers
