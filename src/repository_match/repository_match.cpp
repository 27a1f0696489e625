/*
 * Decides whether a rule's patterns fit one repository. `matches` tries host, owner and name
 * against the key, then the expanded path pattern against the checkout path, and `wildcard_match`
 * does each comparison.
 */
#include "repository_match/repository_match.hpp"

#include <cstdlib>
#include <vector>

#include "registry/unicode_text.hpp"

namespace korvel::repository_match {

// Cuts the pattern at each "*"; the first piece must start the text, the last must end it, and
// those between are searched in order. Taking the leftmost hit leaves the most text for later
// pieces. "a*b*c" on "axbyc" leaves "xbyc", then "yc", which ends in "c".
bool wildcard_match(std::string_view pattern, std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t at; (at = pattern.find('*', start)) != std::string_view::npos; start = at + 1)
    pieces.push_back(pattern.substr(start, at - start));
  pieces.push_back(pattern.substr(start));
  if (pieces.size() == 1) return text == pattern;
  std::string_view first = pieces.front(), last = pieces.back();
  if (text.substr(0, first.size()) != first) return false;
  std::string_view rest = text.substr(first.size());
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    std::size_t at = rest.find(pieces[i]);
    if (at == std::string_view::npos) return false;
    rest.remove_prefix(at + pieces[i].size());
  }
  // The size test stops the last piece from reusing matched characters: "ab*ba" does not fit
  // "aba", where only "a" is left.
  return rest.size() >= last.size() && rest.substr(rest.size() - last.size()) == last;
}

// The user profile directory is HOME on this platform.
std::string expand_path_pattern(std::string_view pattern) {
  if (pattern.substr(0, 2) != "~/") return std::string(pattern);
  const char* profile = std::getenv("HOME");
  if (!profile || !*profile) return std::string(pattern);
  std::string dir = profile;
  if (dir.back() != '/') dir += '/';
  return dir + std::string(pattern.substr(2));
}

bool matches(const RepositoryMatch& match, const registry::IdentityKey& key, std::string_view checkout_path) {
  auto part_fits = [&](const std::optional<std::string>& pattern, const std::string& part) {
    if (!pattern) return true;
    // A key that is not hosted fails on any set pattern, even "*".
    return key.hosted() && wildcard_match(*pattern, part);
  };
  if (!part_fits(match.host, key.host) || !part_fits(match.owner, key.owner) || !part_fits(match.name, key.name))
    return false;
  if (match.path &&
      !wildcard_match(registry::lossy_utf8(expand_path_pattern(*match.path)), registry::lossy_utf8(checkout_path)))
    return false;
  return true;
}

}  // namespace korvel::repository_match
