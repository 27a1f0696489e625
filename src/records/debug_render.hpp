#pragma once
// One-line diagnostic renderings of records (the text whose digest keys a stored verdict):
//   record:   Name { a: 1, b: "x" }        (no members: Name)
//   wrapper:  Name(value)                   unit variant: Name
//   option:   Some(value) / None            list: [a, b]     map: {k: v} in ascending key order
//   text:     "..." with \" \\ \t \r \n \0 and other unprintable characters as \u{hex}
// Callers render members in declaration order; the result must change whenever a member does.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::records {

using RenderMembers = std::vector<std::pair<std::string_view, std::string>>;

std::string render_text(std::string_view s);
inline std::string render_bool(bool b) { return b ? "true" : "false"; }
std::string render_record(std::string_view name, const RenderMembers& members);
std::string render_wrapper(std::string_view name, std::string_view inner);
std::string render_option(const std::optional<std::string>& rendered);
std::string render_list(const std::vector<std::string>& rendered);
// Entries whose keys and values are already rendered; ordered by the keys' source text.
std::string render_map(const std::map<std::string, std::pair<std::string, std::string>>& by_key);
std::string render_text_map(const std::map<std::string, std::string>& m);  // map from text to text

// 64 lower-case hexadecimal digits of the SHA-256 of the bytes.
std::string sha256_hex_of(std::string_view bytes);

}  // namespace korvel::records
