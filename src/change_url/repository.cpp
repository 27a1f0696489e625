/*
 * Derives a host-and-path key from a change request's address by splitting the path into its
 * non-empty segments and matching them against two shapes, and compares texts with ASCII case
 * folded. The key is not case-folded here, so two keys may differ in case alone.
 */
#include "change_url/repository.hpp"

#include <vector>

#include "text/text.hpp"
#include "url/url.hpp"

namespace korvel::change_url {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::optional<std::string> change_url_repository(std::string_view address) {
  const auto parsed = url::parse(address);
  if (!parsed.ok() || !parsed->has_host()) return std::nullopt;
  const std::string path = parsed->pathname();
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string_view> segments;
  std::string_view rest = std::string_view(path).substr(1);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto piece = rest.substr(0, slash);
    if (!piece.empty()) segments.push_back(piece);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const std::string& host = parsed->hostname();
  const std::size_t n = segments.size();
  // The count must be exact: /o/n/pull/7/ still has four segments because empty ones are dropped,
  // but /o/n/pull/7/files has five and names nothing.
  if (n == 4 && segments[2] == "pull" && text::all_ascii_digits(segments[3]))
    return host + "/" + std::string(segments[0]) + "/" + std::string(segments[1]);
  if (n >= 5 && text::all_ascii_digits(segments[n - 1]) && segments[n - 2] == "merge_requests" && segments[n - 3] == "-") {
    std::string out = host;
    // For /g/sub/proj/-/merge_requests/9, n is 6 and the loop takes the first three.
    for (std::size_t i = 0; i + 3 < n; ++i) out += "/" + std::string(segments[i]);
    return out;
  }
  return std::nullopt;
}

}  // namespace korvel::change_url
