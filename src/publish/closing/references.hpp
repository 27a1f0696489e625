#pragma once
// Issue-closing references in commit messages ("Fixes #12", "closes acme/tool#7", an issue URL
// on the GitHub host), so that a local-direct landing closes the same issues a merged change
// request would.

#include <string>
#include <string_view>
#include <vector>

namespace korvel::publish::closing {

struct ClosingReference {
  std::string keyword;    // as written, first letter upper case, the rest lower case ("Fixes")
  std::string reference;  // "#{number}", "{owner}/{name}#{number}", or another host's issue URL
  friend bool operator==(const ClosingReference&, const ClosingReference&) = default;
};

// The references of the messages, in order of first appearance; a reference equal to an earlier
// one without regard to case is dropped.
std::vector<ClosingReference> closing_references(const std::vector<std::string>& messages);

// The text alone without lines; else "{text}\n\n{lines}", the lines joined by single newlines.
std::string with_detail_lines(std::string_view text, const std::vector<std::string>& lines);

}  // namespace korvel::publish::closing
