/*
 * Reads a version text into its parts and orders two such versions. Parsing peels the text from
 * the right: the build part after the first '+', then the pre-release part after the first '-' in
 * what is left, then three dotted numbers. Numbers stay digit strings throughout, so no size
 * overflows, and comparing them by length relies on parsing having refused leading zeros.
 */
#include "release/semver.hpp"

#include "text/text.hpp"

namespace korvel::release {

namespace {

// "0" and "10" pass, "01" does not. Since each value then has a single spelling, compare_numbers
// can go by length.
bool number(std::string_view s) { return text::all_ascii_digits(s) && (s.size() == 1 || s[0] != '0'); }

bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Splits on dots and gives nothing if one piece is bad. An empty piece counts as bad, so an empty
// text, "a..b" and "a." are all refused. With `pre` set, a piece made of digits must also have no
// leading zero: "rc.01" fails as a pre-release but passes as a build part.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool pre) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return std::nullopt;
    for (char c : part)
      if (!identifier_char(c)) return std::nullopt;
    if (pre && text::all_ascii_digits(part) && !number(part)) return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Without leading zeros the longer number is the larger one, so "10" beats "9" by length, where a
// plain text comparison would put "10" first. Only numbers of equal length are compared digit by
// digit.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

// The first differing pair decides. A numeric identifier sorts before one with other characters,
// so "1" comes before "alpha". When the shared pairs are equal the longer list is greater: "alpha"
// comes before "alpha.1".
std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = text::all_ascii_digits(a[i]), bn = text::all_ascii_digits(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (an && bn) c = compare_numbers(a[i], b[i]);
    else if (an) c = std::strong_ordering::less;
    else if (bn) c = std::strong_ordering::greater;
    else c = a[i].compare(b[i]) <=> 0;
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::optional<SemanticVersion> parse_semver(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  // The '+' must be cut off before '-' is looked for, because a build part may itself hold dashes:
  // "1.0.0+a-b" has no pre-release part.
  std::size_t plus = core.find('+');
  if (plus != std::string_view::npos) {
    auto b = identifiers(core.substr(plus + 1), false);
    if (!b) return std::nullopt;
    v.build = std::move(*b);
    core = core.substr(0, plus);
  }
  std::size_t dash = core.find('-');
  if (dash != std::string_view::npos) {
    auto p = identifiers(core.substr(dash + 1), true);
    if (!p) return std::nullopt;
    v.pre = std::move(*p);
    core = core.substr(0, dash);
  }
  std::size_t d1 = core.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  std::size_t d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  std::string_view a = core.substr(0, d1), b = core.substr(d1 + 1, d2 - d1 - 1), c = core.substr(d2 + 1);
  if (!number(a) || !number(b) || !number(c)) return std::nullopt;
  v.major = a;
  v.minor = b;
  v.patch = c;
  return v;
}

bool is_semver(std::string_view text) { return parse_semver(text).has_value(); }

std::strong_ordering compare_semver(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = compare_numbers(a.major, b.major); c != 0) return c;
  if (auto c = compare_numbers(a.minor, b.minor); c != 0) return c;
  if (auto c = compare_numbers(a.patch, b.patch); c != 0) return c;
  // This has to come before the list comparison, which would rank an empty pre-release list lowest
  // and put 1.0.0 before 1.0.0-rc.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_identifiers(a.build, b.build);
}

}  // namespace korvel::release
