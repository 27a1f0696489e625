#pragma once
// What a landing names: a full commit id, a web address, or neither.

#include <optional>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace korvel::text {

struct LandingReference {
  enum class Kind : std::uint8_t { CommitId, WebUrl, Neither };
  Kind kind = Kind::Neither;
  std::string commit_id;        // CommitId: the text unchanged
  std::optional<url::Url> url;  // WebUrl: the parsed http or https address
};

// 40 or 64 hexadecimal digits (either case) are a commit id; else an absolute http(s) URL is a
// web URL; anything else is neither. Nothing is trimmed. Never fails.
LandingReference parse_landing_reference(std::string_view text);

}  // namespace korvel::text
