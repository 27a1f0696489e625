#pragma once
// Small file and text helpers of the reference readers.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::native_refs::util {

// Reads an open descriptor to its end and closes it (none for a descriptor below zero).
std::optional<std::string> read_open_file(int fd, std::size_t size_hint);
std::optional<std::string> read_whole(const std::filesystem::path& file);
bool valid_utf8(std::string_view s);
bool is_lower_hex40(std::string_view s);
// Lines split at "\n", each without "\n" or "\r\n"; a final line end gives no empty last line.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

}  // namespace korvel::native_refs::util
