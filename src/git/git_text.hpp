#pragma once
// Small text helpers of the git layer: Unicode trimming, UTF-8 checks, quoting, object ids and
// the line splitting that every output reader shares.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.hpp"

namespace korvel::git {

// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);
// The bytes with each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);
// The text without leading and trailing Unicode white space.
std::string_view trim_view(std::string_view text);
std::string trimmed_text(std::string_view text);
// Trailing Unicode white space removed.
std::string_view trim_end_view(std::string_view text);
// The text between double quotes with backslash escapes (\" \\ \t \r \n \0, other control
// characters as \u{hex}).
std::string debug_quoted(std::string_view text);
// 40 or 64 hexadecimal digits, either case.
bool is_object_id(std::string_view text);
// Lines split at "\n" with one "\r" before it dropped; a final piece without "\n" is a line,
// a text ending in "\n" has no empty last line.
std::vector<std::string_view> split_lines(std::string_view text);
// Pieces split at every occurrence of `sep`, empty pieces kept.
std::vector<std::string_view> split_all(std::string_view text, char sep);
// Non-empty pieces between NUL bytes.
std::vector<std::string> nul_fields(std::string_view text);
// An unsigned decimal: optional "+", then digits only, no overflow.
bool parse_u64(std::string_view text, unsigned long long& out);
// "git " + words joined with single spaces.
std::string command_label(const std::vector<std::string>& args);
// The whole file as bytes, or none when it cannot be read.
std::optional<std::string> read_text_file(const std::filesystem::path& path);
using text::join;

}  // namespace korvel::git
