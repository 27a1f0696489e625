/*
 * Turns an identity key into a single directory name, replacing what falls outside a small ASCII
 * set and appending an id taken from the unmodified key, then places that name under the home
 * directory.
 */
#include "workspace/run_roots.hpp"

#include "home_files/home_files.hpp"
#include "ids/ids.hpp"

namespace korvel::workspace {

namespace {

bool kept_as_is(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

}  // namespace

std::string run_root_family_name(std::string_view identity_key) {
  std::string safe;
  safe.reserve(identity_key.size() + 13);
  for (std::size_t i = 0; i < identity_key.size(); ++i) {
    const auto c = static_cast<unsigned char>(identity_key[i]);
    if (kept_as_is(c)) {
      safe.push_back(static_cast<char>(c));
      continue;
    }
    // The key "a/é" leaves this loop as "a--": the slash gives one dash, and é (0xC3 0xA9) gives
    // one for its lead byte while 0xA9 is skipped.
    safe.push_back('-');
    // A multi-byte character is one character: skip its continuation bytes.
    if (c >= 0xC0) {
      while (i + 1 < identity_key.size() && (static_cast<unsigned char>(identity_key[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  safe.push_back('-');
  safe += ids::short_id(identity_key);
  return safe;
}

Result<std::filesystem::path> run_root_family_dir(std::string_view identity_key) {
  KORVEL_TRY_ASSIGN(auto home, home_files::home_dir());
  return home / "workspaces" / run_root_family_name(identity_key);
}

}  // namespace korvel::workspace
