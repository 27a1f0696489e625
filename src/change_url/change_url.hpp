#pragma once
// A change request named by its web address: https://<host>/<owner>/<name>/pull/<number>.

#include <string>
#include <string_view>

#include "error/error.hpp"

namespace korvel::change_url {

struct ChangeUrl {
  std::string host;            // lower case, without port or user information
  std::string owner;
  std::string name;
  std::string number;          // ASCII digits as written, leading zeros kept
  std::string repository_key;  // host/owner/name

  // "https://{host}/{owner}/{name}/pull/{number}".
  std::string canonical() const;
  friend bool operator==(const ChangeUrl&, const ChangeUrl&) = default;
};

// Reads a change request's address; every refusal is the same invalid-input error, which echoes
// the text without any user name or password it carries.
Result<ChangeUrl> parse(std::string_view text);

// Non-empty, not beginning with "-", only ASCII letters, digits, "-", "." and "_".
bool is_segment(std::string_view text);

// text with the user information ("user:password@") of a URL authority removed, so that a
// credential is never echoed; any other text comes back unchanged.
std::string without_user_info(std::string_view text);

}  // namespace korvel::change_url

namespace korvel {
using change_url::ChangeUrl;
}
