#pragma once
// The commit-trailer vocabulary the program records its provenance with, built from one prefix
// so that a repository's own trailers are never mistaken for the program's.

#include <string>
#include <string_view>

namespace korvel::trailers {

inline constexpr std::string_view kDefaultPrefix = "Korvel-";

struct TrailerKeys {
  std::string prefix;
  std::string incomplete_step_line;      // {P}Status: incomplete (a whole message line)
  std::string change_base_key;           // {P}Change-Base:
  std::string recovered_incomplete_key;  // {P}Recovered-Incomplete:
  std::string change_url_key;            // {P}Change-Url:
  std::string landed_commit_key;         // {P}Landed-Commit:
  std::string stack_base_key;            // {P}Stack-Base:

  // Builds the vocabulary; the prefix is not validated here.
  static TrailerKeys from_prefix(std::string_view prefix);
  // The vocabulary of "Korvel-".
  static TrailerKeys defaults();

  friend bool operator==(const TrailerKeys&, const TrailerKeys&) = default;
};

// Either the valid prefix or the refusal text, which each caller places in its own error.
struct PrefixCheck {
  bool valid;
  std::string text;
};

// Valid: non-empty, only ASCII letters, digits and "-", not beginning with "-".
PrefixCheck check_prefix(std::string_view prefix);

}  // namespace korvel::trailers
